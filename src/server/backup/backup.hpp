// The backup archive: its manifest and the names of its safety copies. The
// export, the safety copies and their purge are methods of `Server`
// (backup.cpp); the ZIP writer is zip.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace velmora::server {

/// The product's name in every manifest; a restore refuses any other.
inline constexpr std::string_view kBackupApp = "velmora";

/// The record behind "manifest.json", fields in the archive's order.
struct backupManifest {
  std::string App;
  std::string Version;
  std::int64_t Schema = 0;
  /// UTC, RFC 3339 with whole seconds and "Z".
  std::string CreatedAt;
  bool Submissions = false;
};

constexpr auto jsonFields(const backupManifest*) {
  using json::field;
  return std::tuple{field("app", &backupManifest::App), field("version", &backupManifest::Version),
                    field("schema", &backupManifest::Schema),
                    field("created_at", &backupManifest::CreatedAt),
                    field("submissions", &backupManifest::Submissions)};
}

/// The text of "manifest.json": one-space indent and a final line feed.
std::string manifestJSON(const backupManifest& m);

/// The name of a safety copy made at `t`: "auto-" + local date, time and
/// milliseconds + ".zip", so that names sort like times.
std::string autoBackupName(std::chrono::system_clock::time_point t);

}  // namespace velmora::server
