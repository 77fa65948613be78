// Helpers of the store tests: a temporary directory that goes away with the
// test, a store of its own on a fresh file, records to store, and databases left at an older schema
// version, as an older release would have left them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/migrations.hpp"
#include "store/store.hpp"
#include "store/submissions.hpp"
#include "store/values.hpp"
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

/// A store on a fresh database file, for tests that need nothing else.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store = Store::Open(dir.file("velmora.db")); }

  TempDir dir;
  std::unique_ptr<Store> store;
};

/// A submission of the form with a new id, empty answers and meta data, not
/// stored yet.
inline Submission newSubmission(std::int64_t formID, std::string status = "complete") {
  Submission s;
  s.ID = NewID("s_");
  s.FormID = formID;
  s.Version = 1;
  s.Status = std::move(status);
  s.Data.text = "{}";
  s.Meta.text = "{}";
  return s;
}

/// The row of an uploaded file.
inline SubmissionFile fileRow(std::string id, std::string key, std::string name,
                              std::int64_t size) {
  SubmissionFile f;
  f.ID = std::move(id);
  f.FieldKey = std::move(key);
  f.Name = std::move(name);
  f.Size = size;
  return f;
}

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

/// The results of a date finding as the kept sums give them: "voters" → the
/// number of votes, "<date id>|<answer>" → its count.
inline std::map<std::string, std::int64_t> keptResults(Store& s, std::int64_t pollID) {
  const PollResults r = s.PollSums(pollID);
  std::map<std::string, std::int64_t> out{{"voters", r.Voters}};
  for (const PollSum& sum : r.Sums) out[sum.Slot + "|" + sum.Answer] = sum.N;
  return out;
}

/// The same counted afresh from every vote: answers that are no JSON object
/// or hold a value other than a text count as none; only "yes" and "maybe"
/// count.
inline std::map<std::string, std::int64_t> recountedResults(Store& s, std::int64_t pollID) {
  const std::vector<PollVote> votes = s.ListPollVotes(pollID);
  std::map<std::string, std::int64_t> out{{"voters", static_cast<std::int64_t>(votes.size())}};
  for (const PollVote& v : votes) {
    boost::system::error_code ec;
    const boost::json::value a = boost::json::parse(v.Answers.text, ec);
    if (ec || !a.is_object()) continue;
    const auto& o = a.get_object();
    if (std::any_of(o.begin(), o.end(), [](const auto& kv) { return !kv.value().is_string(); })) {
      continue;
    }
    for (const auto& kv : o) {
      const std::string answer(kv.value().get_string());
      if (answer == "yes" || answer == "maybe") ++out[std::string(kv.key()) + "|" + answer];
    }
  }
  return out;
}

}  // namespace velmora::store::testing
