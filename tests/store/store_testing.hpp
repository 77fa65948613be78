// Helpers of the store tests: a temporary directory that goes away with the
// test, and databases left at an older schema version, as an older release
// would have left them.
#pragma once

#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>

#include "store/migrations.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace velmora::store::testing {

/// A fresh directory under the system's temp directory, removed afterwards.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("velmora-store-" + util::hexLower(util::randomBytes(8)))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// A raw connection to a database file, outside the store.
inline SQLite::Database openRaw(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA foreign_keys = ON");
  return db;
}

/// Makes the database at `path` stand at `version` by running only the first
/// `version` scripts, as an older release did.
inline void buildAtVersion(const std::string& path, int version) {
  auto db = openRaw(path);
  db.exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
  for (int i = 0; i < version; ++i) db.exec(std::string(migrations[i]));
  db.exec("INSERT INTO schema_version (version) VALUES (" + std::to_string(version) + ")");
}

/// The version recorded in the file, read without the store.
inline int versionOf(const std::string& path) {
  auto db = openRaw(path);
  return db.execAndGet("SELECT COALESCE(MAX(version), 0) FROM schema_version").getInt();
}

}  // namespace velmora::store::testing
