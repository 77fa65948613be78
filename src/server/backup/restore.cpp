// The restore of a backup archive: the upload lands in a temporary file, the
// archive is read and every row checked before anything changes, the stored
// files are unpacked beside the live ones, a safety copy is written, and only
// then, with every other writer held off, the database is replaced in one
// transaction and the file folders swapped (swap.cpp makes the two one step
// that survives a crash). Restores run one after the other, so that the
// database of one archive never ends up with the files of another.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/respond.hpp"
#include "http/response.hpp"
#include "server/backup/backup.hpp"
#include "server/server.hpp"
#include "store/backup.hpp"
#include "store/store.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBodyLimit = 1ULL << 30;
constexpr std::uint64_t kJSONLimit = 256ULL << 20;
constexpr std::uint64_t kFilesLimit = 8ULL << 30;
constexpr std::size_t kPiece = 64 * 1024;

http::HttpError fileMissing() {
  return http::HttpError(400, "backup.fileMissing", "no backup file");
}
http::HttpError tooLarge() {
  return http::HttpError(413, "backup.tooLarge", "the backup is too large");
}
http::HttpError invalid() {
  return http::HttpError(400, "backup.invalid", "this is not a backup of Velmora");
}
http::HttpError internal() {
  return http::HttpError(500, "common.internalError", "internal error");
}

std::string randomPart() { return util::base32Lower(util::randomBytes(10)); }

// The temporary items of one restore, removed whatever way it ends.
struct Temporaries {
  fs::path archive;
  fs::path folder;
  ~Temporaries() {
    std::error_code ignored;
    if (!archive.empty()) fs::remove(archive, ignored);
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ZipReader = std::unique_ptr<struct archive, ArchiveFree>;

// Opens the archive file for one pass over its entries; null when it is no
// ZIP archive.
ZipReader openArchive(const fs::path& path) {
  ZipReader a(archive_read_new());
  if (!a) throw std::bad_alloc();
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return nullptr;
  return a;
}

// The whole content of the current entry, or nothing when it cannot be read
// or exceeds the limit.
std::optional<std::string> readEntry(struct archive* a, std::uint64_t limit) {
  std::string out;
  char buf[kPiece];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Copies the upload of the part "file" into `path`.
void receiveUpload(http::Request& r, const fs::path& path) {
  const auto boundary = http::formDataBoundary(r.headers().get("Content-Type"));
  if (!boundary) throw fileMissing();
  http::MultipartReader mr(r, *boundary);
  try {
    for (;;) {
      if (!mr.next()) throw fileMissing();
      if (mr.part().formData && mr.part().name == "file") break;
    }
  } catch (const http::MultipartError&) {
    throw fileMissing();
  } catch (const http::BodyReadError&) {
    throw fileMissing();
  }
  const util::FileDesc fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) throw internal();
  std::string buf(kPiece, '\0');
  try {
    for (;;) {
      const std::size_t n = mr.read(buf.data(), buf.size());
      if (n == 0) break;
      if (!util::writeAll(fd.get(), {buf.data(), n})) throw tooLarge();
    }
  } catch (const http::BodyTooLarge&) {
    throw fileMissing();
  } catch (const http::MultipartError&) {
    throw tooLarge();
  } catch (const http::BodyReadError&) {
    throw tooLarge();
  }
}

// Whether the entry holds one of the tables a restore reads.
bool archivedTable(std::string_view name) {
  if (!name.starts_with("tables/") || !name.ends_with(".json")) return false;
  name.remove_prefix(7);
  name.remove_suffix(5);
  return store::isBackupTable(name);
}

std::string textOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

void Server::importBackup(http::Response& w, http::Request& r) {
  r.limitBody(kBodyLimit);
  Temporaries tmp;
  const fs::path data(cfg.DataDir);
  tmp.archive = data / (".backup-" + randomPart() + ".zip");
  receiveUpload(r, tmp.archive);

  // One pass reads every JSON entry the restore needs; the stored files are
  // copied in a second pass once the rows passed their checks.
  std::map<std::string, std::string, std::less<>> entries;
  // JSON entries that could not be read or passed 256 MiB.
  std::set<std::string, std::less<>> unreadable;
  {
    ZipReader a = openArchive(tmp.archive);
    if (!a) throw invalid();
    archive_entry* e = nullptr;
    for (;;) {
      const int rc = archive_read_next_header(a.get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw invalid();
      const char* name = archive_entry_pathname_utf8(e);
      if (name == nullptr) name = archive_entry_pathname(e);
      if (name == nullptr) continue;
      const std::string_view n(name);
      const bool wanted = n == "manifest.json" || n == "settings.json" ||
                          n == "tables/form_stats.json" || archivedTable(n);
      if (!wanted || entries.contains(n)) continue;
      auto text = readEntry(a.get(), kJSONLimit);
      if (!text) {
        unreadable.emplace(n);
        continue;
      }
      entries.emplace(std::string(n), std::move(*text));
    }
  }
  const auto entry = [&](std::string_view name) -> const std::string* {
    const auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
  };

  backupManifest m;
  {
    const std::string* text = entry("manifest.json");
    if (text == nullptr) throw invalid();
    boost::system::error_code ec;
    const auto v = boost::json::parse(*text, ec);
    if (ec || !v.is_object()) throw invalid();
    const auto& o = v.get_object();
    m.App = textOf(o, "app");
    m.Version = textOf(o, "version");
    m.CreatedAt = textOf(o, "created_at");
    if (const auto* s = o.if_contains("schema"); s != nullptr && s->is_number()) {
      m.Schema = s->to_number<std::int64_t>(ec);
    }
    if (const auto* s = o.if_contains("submissions"); s != nullptr && s->is_bool()) {
      m.Submissions = s->get_bool();
    }
    if (m.App != kBackupApp) throw invalid();
  }
  if (m.Schema > Store.SchemaVersion()) {
    throw http::HttpError(
        400, "backup.tooNew",
        fmt::format("the backup comes from a newer version ({}) – update this instance first",
                    m.Version),
        boost::json::object{{"version", m.Version}});
  }

  store::RestoreSet set;
  std::vector<std::string_view> tables(store::BackupTables.begin(), store::BackupTables.end());
  if (m.Submissions) {
    tables.insert(tables.end(), store::SubmissionTables.begin(), store::SubmissionTables.end());
  }
  for (std::string_view table : tables) {
    auto& rows = set[std::string(table)];
    const std::string name = "tables/" + std::string(table) + ".json";
    if (unreadable.contains(name)) throw invalid();
    const std::string* text = entry(name);
    if (text == nullptr) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(*text, ec);
    if (ec) throw invalid();
    if (v.is_null()) continue;
    if (!v.is_array()) throw invalid();
    for (auto& row : v.get_array()) {
      if (!row.is_object()) throw invalid();
      rows.push_back(std::move(row.get_object()));
    }
  }

  // Archives from before the per-event statistics carry daily sums.
  if (set["stat_counts"].empty()) {
    if (const std::string* text = entry("tables/form_stats.json")) {
      boost::system::error_code ec;
      const auto v = boost::json::parse(*text, ec);
      if (!ec && v.is_array()) {
        static constexpr std::pair<std::string_view, std::string_view> kOld[] = {
            {"views", "view"},
            {"starts", "start"},
            {"partials", "partial"},
            {"completes", "complete"}};
        for (const auto& old : v.get_array()) {
          if (!old.is_object()) continue;
          const auto& o = old.get_object();
          for (const auto& [column, event] : kOld) {
            const auto* n = o.if_contains(column);
            if (n == nullptr || !n->is_number()) continue;
            boost::system::error_code nec;
            const double count = n->to_number<double>(nec);
            if (nec || !(count > 0)) continue;
            boost::json::object row;
            if (const auto* f = o.if_contains("form_id")) row["form_id"] = *f;
            if (const auto* d = o.if_contains("day")) row["day"] = *d;
            row["event"] = event;
            row["n"] = *n;
            set["stat_counts"].push_back(std::move(row));
          }
        }
      }
    }
  }

  checkBackupTables(set);

  std::map<std::string, std::string> settings;
  if (const std::string* text = entry("settings.json")) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(*text, ec);
    if (!ec && v.is_object()) {
      for (std::string_view key : store::backupSettings) {
        const auto* s = v.get_object().if_contains(key);
        if (s != nullptr && s->is_string())
          settings[std::string(key)] = std::string(s->get_string());
      }
    }
  }

  const std::string id = randomPart();
  tmp.folder = restoreFolder(data, id);
  if (::mkdir(tmp.folder.c_str(), 0700) != 0) throw internal();
  unpackFiles(tmp.archive, tmp.folder, m.Submissions);

  const auto step = [this](std::string_view name) {
    if (backups.onStep) backups.onStep(name);
  };
  std::unique_lock serial(backups.restoreMu);
  // From the safety copy through the swap no other change is written: each
  // one answered before is in the safety copy, and each one after lands on
  // the restored content (or is refused, never lost).
  std::optional<store::Store::WriterHold> hold;
  try {
    hold.emplace(Store);
  } catch (const std::exception& e) {
    throw http::HttpError(500, "backup.autoFailed",
                          std::string("the current state could not be saved first: ") + e.what(),
                          boost::json::object{{"error", e.what()}});
  }
  std::string safety;
  try {
    safety = autoBackup();
  } catch (const std::exception& e) {
    throw http::HttpError(500, "backup.autoFailed",
                          std::string("the current state could not be saved first: ") + e.what(),
                          boost::json::object{{"error", e.what()}});
  }
  swapJournal journal{id, {}};
  std::vector<std::string> folders = {"fonts", "images"};
  if (m.Submissions) folders.push_back("files");
  for (const std::string& f : folders) journal.Folders.emplace_back(f, fs::exists(tmp.folder / f));
  try {
    writeSwapJournal(data, journal);
  } catch (const std::exception& e) {
    util::logf("restore: {}", e.what());
    throw internal();
  }
  step("journal");
  // The transaction writes the journal's id with the content: after a
  // crash, the start-up reads from it whether the swap is to be finished.
  settings[std::string(kSwapMarker)] = id;
  try {
    Store.RestoreBackup(set, m.Submissions, settings);
  } catch (const std::exception& e) {
    try {
      removeSwapJournal(data);
    } catch (const std::exception& je) {
      util::logf("restore: {}", je.what());
    }
    throw http::HttpError(400, "backup.restoreFailed",
                          std::string("restoring failed, nothing was changed: ") + e.what(),
                          boost::json::object{{"error", e.what()}});
  }
  step("database");
  try {
    swapFolders(data, journal, step);
    step("swapped");
    removeSwapJournal(data);
    Store.SetSetting(kSwapMarker, "");
  } catch (const std::exception& e) {
    // The journal stays, and with it the extraction folder: the next
    // start-up finishes the swap.
    util::logf("restore {}: {}", id, e.what());
    tmp.folder.clear();
  }
  hold.reset();
  serial.unlock();
  if (!m.Submissions) removeOrphanFiles();

  boost::json::object counts;
  for (const auto& [table, rows] : set) counts[table] = rows.size();
  writeJSON(w, 200,
            boost::json::object{{"ok", true},
                                {"auto_backup", safety},
                                {"submissions", m.Submissions},
                                {"counts", std::move(counts)},
                                {"from", boost::json::object{{"version", m.Version},
                                                             {"created_at", m.CreatedAt}}}});
}

void Server::unpackFiles(const fs::path& archivePath, const fs::path& folder, bool submissions) {
  ZipReader a = openArchive(archivePath);
  if (!a) throw internal();
  std::uint64_t copied = 0;
  bool first = true;
  archive_entry* e = nullptr;
  std::string buf(kPiece, '\0');
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw internal();
    const char* raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) raw = archive_entry_pathname(e);
    if (raw == nullptr) continue;
    const std::string_view name(raw);
    const auto slash = name.find('/');
    if (slash == std::string_view::npos || name.ends_with('/')) continue;
    const std::string_view top = name.substr(0, slash);
    if (top != "fonts" && top != "images" && !(submissions && top == "files")) continue;
    const std::string rest = restorePath(top, name.substr(slash + 1));
    if (rest.empty()) continue;
    const fs::path target = folder / std::string(top) / rest;
    fs::path dir = folder / std::string(top);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw internal();
    for (const fs::path& part : fs::path(rest).parent_path()) {
      dir /= part;
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw internal();
    }
    const util::FileDesc fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) throw internal();
    const std::uint64_t budget = kFilesLimit - std::min(copied, kFilesLimit) + 1;
    std::uint64_t written = 0;
    bool unreadable = false;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) {
        // Only the first read can tell an entry the reader cannot open.
        if (written == 0)
          unreadable = true;
        else
          throw internal();
        break;
      }
      if (n == 0) break;
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, budget - written));
      if (!util::writeAll(fd.get(), {buf.data(), take})) throw internal();
      written += take;
      if (written >= budget) break;
    }
    if (unreadable) {
      ::unlink(target.c_str());
      continue;
    }
    if (first && backups.onStep) backups.onStep("unpack");
    first = false;
    copied += written;
    if (copied > kFilesLimit) throw tooLarge();
  }
}

}  // namespace velmora::server
