// The backup archive: its manifest and the names of its safety copies. The
// export, the safety copies and their purge are methods of `Server`
// (backup.cpp); the ZIP writer is zip.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "http/respond.hpp"
#include "json/record.hpp"
#include "store/backup.hpp"

namespace velmora::store {
class Store;
}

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

/// The state of backups: restores run one after the other, from the safety
/// copy through the swap of the file folders, so that the database of one
/// archive never ends up beside the files of another.
struct BackupState {
  std::mutex restoreMu;
  /// Called with the name of each step of a restore as it is reached:
  /// "unpack" (after the first stored file), "safety" (after the first piece
  /// of the safety copy), "journal", "database" (after the commit),
  /// "swap:" + folder (between the two renames of that folder) and
  /// "swapped". Empty unless a test sets it, to pause there or to end the
  /// process as a crash would.
  std::function<void(std::string_view)> onStep;
};

class Server;

/// The settings key under which the restoring transaction writes the id of
/// its swap journal: when the two agree after a crash, the database holds
/// the new content and the swap is finished; otherwise it is dropped.
inline constexpr std::string_view kSwapMarker = "restore_swap";

/// The journal of a restore's swap: the random part of its extraction folder
/// and, in swap order, each folder with whether the archive brings a new one
/// (without, the live folder is moved aside and stays absent).
struct swapJournal {
  std::string Restore;
  std::vector<std::pair<std::string, bool>> Folders;
};

/// The extraction folder of the restore `id` in the data directory.
std::filesystem::path restoreFolder(const std::filesystem::path& data, std::string_view id);

/// Writes the journal durably (a whole file renamed into place, the folder
/// synced); throws on failure.
void writeSwapJournal(const std::filesystem::path& data, const swapJournal& j);

/// The journal in the data directory, if any; throws when it cannot be read
/// or names no valid restore.
std::optional<swapJournal> readSwapJournal(const std::filesystem::path& data);

/// Removes the journal durably.
void removeSwapJournal(const std::filesystem::path& data);

/// Moves each folder of the journal from the live place into the extraction
/// folder's "old" and the new one into the live place, by renames of whole
/// folders; finishes a swap that stopped anywhere. `step` (may be empty) is
/// called between the two renames of each folder. Throws on failure.
void swapFolders(const std::filesystem::path& data, const swapJournal& j,
                 const std::function<void(std::string_view)>& step);

/// At start-up, before anything is served: finishes or drops the swap of a
/// restore that a crash interrupted, then removes what interrupted restores
/// and safety copies left behind (`removeLeftovers`).
void recoverRestores(store::Store& st, const std::filesystem::path& data);

/// Removes the uploaded archives (".backup-*.zip"), extraction folders
/// (".restore-*", but the one of `keep`) and unfinished safety copies of the
/// data directory, and logs one line for what it removed. Only for a time
/// when no restore runs.
void removeLeftovers(const std::filesystem::path& data, std::string_view keep);

/// What the row checks learn from the whole archive: the font families and
/// the ids of library images, which themes may name.
struct restoreContext {
  std::set<std::string, std::less<>> families;
  std::set<std::int64_t> images;
  /// Whether every row was seen, so that themes can be tested.
  bool complete = false;
};

/// Tests one archived row of `table` with the rules and the cleaning the
/// admin API applies to the same values, and the range of every stored
/// instant; the row is left in the normal form the API stores (settings,
/// parameters, options, dates, themes). Throws `backupRowInvalid` of the row.
void checkBackupRow(Server& srv, std::string_view table, boost::json::object& row,
                    const restoreContext& ctx);

/// Adds what a row that passed brings to the context.
void noteBackupRow(std::string_view table, const boost::json::object& row, restoreContext& ctx);

/// The refusal of a row: 400 "backup.rowInvalid" whose detail and
/// parameters name the table, the row's id and the code of the validator
/// that failed ("backup.rowInvalid" for a rule of the restore's own).
http::HttpError backupRowInvalid(std::string_view table, const boost::json::object& row,
                                 const std::string& detail, const std::string& code);

/// A cell as an integer: integers as they are, other numbers truncated
/// toward zero; anything else 0.
std::int64_t rowInt(const boost::json::object& row, std::string_view column);

/// The path below its folder of a stored-file entry ("fonts", "images" or
/// "files" and the rest of its name), or "" unless the rest has exactly the
/// shape of a file the program writes there.
std::string restorePath(std::string_view top, std::string_view rest);

/// The entries of a ZIP archive held in memory, in their order: name and
/// whole content. Throws `std::runtime_error` when the bytes are no archive
/// or an entry does not read.
std::vector<std::pair<std::string, std::string>> unzipEntries(std::string_view archive);

/// A ZIP archive in memory of these entries, as the backup writes its own.
std::string zipEntries(const std::vector<std::pair<std::string, std::string>>& entries);

/// The text of "manifest.json": one-space indent and a final line feed.
std::string manifestJSON(const backupManifest& m);

/// The name of a safety copy made at `t`: "auto-" + local date, time and
/// milliseconds + ".zip", so that names sort like times.
std::string autoBackupName(std::chrono::system_clock::time_point t);

}  // namespace velmora::server
