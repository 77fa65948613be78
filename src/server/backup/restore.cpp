// The restore of a backup archive: the upload lands in a temporary file, the
// archive is read and every row checked before anything changes, the stored
// files are unpacked beside the live ones, a safety copy is written, and only
// then, with every other writer held off, the database is replaced in one
// transaction and the file folders swapped (swap.cpp makes the two one step
// that survives a crash). Restores run one after the other, so that the
// database of one archive never ends up with the files of another.
// Table entries are never held whole: they stream out of the archive row by
// row, once to check every row and once more into the transaction, so the
// memory of a restore is that of its largest row. What a hostile archive can
// cost is bounded instead by the disk's free room, which everything it
// inflates to must fit, and by the compression ratio of each table entry.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "server/backup/rows.hpp"
#include "server/server.hpp"
#include "store/backup.hpp"
#include "store/restore.hpp"
#include "store/store.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "util/random.hpp"

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBodyLimit = 1ULL << 30;
// The manifest and the settings are small; a table entry has no limit.
constexpr std::uint64_t kSmallJSONLimit = 16ULL << 20;
constexpr std::uint64_t kFilesLimit = 8ULL << 30;
constexpr std::size_t kPiece = 64 * 1024;
// The archive is read in blocks of this size, which is also how finely the
// compressed bytes of an entry are counted.
constexpr std::size_t kReadBlock = 16 * 1024;
// Table entries of real instances shrink about ten- to thirty-fold; an entry
// that inflates more than this is made to cost time, not to be restored.
constexpr std::uint64_t kMaxRatio = 200;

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
http::HttpError noRoom(std::uint64_t room) {
  const std::uint64_t mib = room >> 20;
  return http::HttpError(
      400, "backup.noRoom",
      fmt::format(
          "the backup does not fit: unpacked it needs more than the {} MiB free on the disk", mib),
      boost::json::object{{"free_mib", mib}});
}
http::HttpError ratioTooHigh(std::string_view entry) {
  return http::HttpError(
      400, "backup.ratioTooHigh",
      fmt::format("the entry {} inflates more than {}-fold: this is not a backup of Velmora",
                  util::quote(entry), kMaxRatio),
      boost::json::object{{"entry", entry}, {"max", kMaxRatio}});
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

// The inflated bytes a restore may still produce: the disk's free room when
// it began.
struct Room {
  std::uint64_t left;
  void take(std::uint64_t n) {
    if (n > left) throw noRoom(total);
    left -= n;
  }
  std::uint64_t total;
};

// One pass over the entries of the archive file, counting the bytes read
// from the file so that an entry's compression ratio can be told while it
// inflates.
class zipPass {
 public:
  // Throws `invalid` when the file is no ZIP archive.
  explicit zipPass(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
        buf_(kReadBlock, '\0'),
        piece_(kPiece, '\0') {
    if (!fd_.valid()) throw internal();
    a_.reset(archive_read_new());
    if (!a_) throw std::bad_alloc();
    archive_read_support_format_zip_seekable(a_.get());
    archive_read_set_read_callback(a_.get(), onRead);
    archive_read_set_seek_callback(a_.get(), onSeek);
    archive_read_set_callback_data(a_.get(), this);
    if (archive_read_open1(a_.get()) != ARCHIVE_OK) throw invalid();
  }

  // Steps to the next entry; false after the last.
  bool next() {
    for (;;) {
      const int rc = archive_read_next_header(a_.get(), &e_);
      if (rc == ARCHIVE_EOF) return false;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw invalid();
      const char* name = archive_entry_pathname_utf8(e_);
      if (name == nullptr) name = archive_entry_pathname(e_);
      if (name == nullptr) continue;
      name_ = name;
      return true;
    }
  }

  const std::string& name() const { return name_; }
  // The size the archive states for the entry; 0 when it states none.
  std::uint64_t statedSize() const {
    if (!archive_entry_size_is_set(e_) || archive_entry_size(e_) < 0) return 0;
    return static_cast<std::uint64_t>(archive_entry_size(e_));
  }

  // Hands the entry's content to `f` piece by piece; false when the entry
  // cannot be read. Inflated bytes are taken from `room` when given; an
  // entry that inflates beyond `kMaxRatio` is refused.
  bool read(const std::function<void(std::string_view)>& f, Room* room) {
    const std::uint64_t start = consumed_;
    std::uint64_t out = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a_.get(), piece_.data(), piece_.size());
      if (n < 0) return false;
      if (n == 0) return true;
      out += static_cast<std::uint64_t>(n);
      if (room != nullptr) room->take(static_cast<std::uint64_t>(n));
      // The bytes read from the file so far, and one block each side for the
      // block that held the entry's head and the one read ahead.
      if (out > kMaxRatio * (consumed_ - start + 2 * kReadBlock)) throw ratioTooHigh(name_);
      f(std::string_view(piece_.data(), static_cast<std::size_t>(n)));
    }
  }

  // The whole entry, or nothing when it cannot be read or passes `limit`.
  std::optional<std::string> readSmall(std::uint64_t limit) {
    std::string out;
    bool over = false;
    const bool ok = read(
        [&](std::string_view p) {
          if (out.size() + p.size() > limit) {
            over = true;
            throw invalid();
          }
          out.append(p);
        },
        nullptr);
    if (!ok || over) return std::nullopt;
    return out;
  }

 private:
  static la_ssize_t onRead(struct archive*, void* self, const void** out) {
    auto* z = static_cast<zipPass*>(self);
    for (;;) {
      const ssize_t n = ::read(z->fd_.get(), z->buf_.data(), z->buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      z->consumed_ += static_cast<std::uint64_t>(n);
      *out = z->buf_.data();
      return n;
    }
  }
  static la_int64_t onSeek(struct archive*, void* self, la_int64_t offset, int whence) {
    auto* z = static_cast<zipPass*>(self);
    const off_t at = ::lseek(z->fd_.get(), offset, whence);
    return at < 0 ? ARCHIVE_FATAL : at;
  }

  util::FileDesc fd_;
  std::string buf_;
  ZipReader a_;
  archive_entry* e_ = nullptr;
  std::string name_;
  std::uint64_t consumed_ = 0;
  std::string piece_;
};

// Streams the rows of the current table entry to `f`; throws `invalid`
// when the entry cannot be read or is no JSON array of objects.
void eachRow(zipPass& z, Room* room, const rowSplitter::RowFunc& f) {
  rowSplitter rows(f);
  bool ok = false;
  try {
    ok = z.read([&](std::string_view piece) { rows.feed(piece); }, room);
    if (ok) rows.finish();
  } catch (const rowsBroken&) {
    throw invalid();
  }
  if (!ok) throw invalid();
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

  // Everything the archive inflates to lands on this disk: as rows in the
  // database or as files. It must fit into the room there is now.
  Room room{0, 0};
  {
    struct statvfs fsInfo {};
    if (::statvfs(data.c_str(), &fsInfo) != 0) throw internal();
    room.total = room.left = static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
  }

  // A first pass over the entries' heads reads the manifest and the
  // settings, and tests the sizes the archive states against the room.
  std::optional<std::string> manifestText, settingsText;
  {
    zipPass z(tmp.archive);
    std::uint64_t stated = 0;
    while (z.next()) {
      const std::string& n = z.name();
      if (n == "manifest.json" && !manifestText) {
        manifestText = z.readSmall(kSmallJSONLimit);
        if (!manifestText) throw invalid();
      } else if (n == "settings.json" && !settingsText) {
        settingsText = z.readSmall(kSmallJSONLimit);
        if (!settingsText) settingsText = "";
      } else {
        stated += z.statedSize();
      }
    }
    if (stated > room.left) throw noRoom(room.total);
  }

  backupManifest m;
  {
    if (!manifestText) throw invalid();
    boost::system::error_code ec;
    const auto v = boost::json::parse(*manifestText, ec);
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

  std::vector<std::string_view> tables(store::BackupTables.begin(), store::BackupTables.end());
  if (m.Submissions) {
    tables.insert(tables.end(), store::SubmissionTables.begin(), store::SubmissionTables.end());
  }
  // The table of an entry that the restore reads, or "" (the first entry of
  // each name counts; later ones of the same name are passed over).
  const auto tableOf = [&](const std::string& name,
                           std::set<std::string, std::less<>>& seen) -> std::string_view {
    std::string_view n(name);
    if (!n.starts_with("tables/") || !n.ends_with(".json")) return {};
    n.remove_prefix(7);
    n.remove_suffix(5);
    if (n != "form_stats" && std::find(tables.begin(), tables.end(), n) == tables.end()) return {};
    if (!seen.insert(name).second) return {};
    return n;
  };

  // Old statistics: archives from before the per-event counts carry daily
  // sums, which become rows of stat_counts when the archive has none.
  const auto fromOldStats = [](const boost::json::object& o,
                               const std::function<void(boost::json::object&)>& f) {
    static constexpr std::pair<std::string_view, std::string_view> kOld[] = {
        {"views", "view"}, {"starts", "start"}, {"partials", "partial"}, {"completes", "complete"}};
    for (const auto& [column, event] : kOld) {
      const auto* n = o.if_contains(column);
      if (n == nullptr || !n->is_number()) continue;
      boost::system::error_code nec;
      const double count = n->to_number<double>(nec);
      if (nec || !(count > 0)) continue;
      boost::json::object row;
      if (const auto* fid = o.if_contains("form_id")) row["form_id"] = *fid;
      if (const auto* d = o.if_contains("day")) row["day"] = *d;
      row["event"] = event;
      row["n"] = *n;
      f(row);
    }
  };

  // Then every row of every table checked, nothing kept but the counts and
  // what the themes may name.
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (std::string_view t : tables) counts[std::string(t)] = 0;
  restoreContext ctx;
  bool hasThemes = false, hasOldStats = false;
  {
    zipPass z(tmp.archive);
    std::set<std::string, std::less<>> seen;
    while (z.next()) {
      const std::string_view table = tableOf(z.name(), seen);
      if (table.empty()) continue;
      if (table == "form_stats") {
        hasOldStats = true;
        continue;
      }
      if (table == "themes") hasThemes = true;
      auto& count = counts[std::string(table)];
      eachRow(z, &room, [&](boost::json::object& row) {
        checkBackupRow(*this, table, row, ctx);
        noteBackupRow(table, row, ctx);
        ++count;
      });
    }
  }
  ctx.complete = true;
  const auto eachOf = [&](std::string_view wanted, const rowSplitter::RowFunc& f) {
    zipPass z(tmp.archive);
    std::set<std::string, std::less<>> seen;
    while (z.next()) {
      if (tableOf(z.name(), seen) == wanted) {
        eachRow(z, nullptr, f);
        return;
      }
    }
  };
  // The themes once more, now that every font and image of the archive is
  // known.
  if (hasThemes) {
    eachOf("themes", [&](boost::json::object& row) { checkBackupRow(*this, "themes", row, ctx); });
  }
  // Old statistics count only when their whole entry reads; an entry that
  // does not is passed over.
  bool useOldStats = false;
  if (hasOldStats && counts["stat_counts"] == 0) {
    std::uint64_t converted = 0;
    try {
      eachOf("form_stats", [&](boost::json::object& old) {
        fromOldStats(old, [&](boost::json::object& row) {
          checkBackupRow(*this, "stat_counts", row, ctx);
          ++converted;
        });
      });
      useOldStats = true;
      counts["stat_counts"] = converted;
    } catch (const http::HttpError& e) {
      if (e.Code != "backup.invalid") throw;
    }
  }

  std::map<std::string, std::string> settings;
  if (settingsText) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(*settingsText, ec);
    if (!ec && v.is_object()) {
      for (std::string_view key : store::backupSettings) {
        const auto* s = v.get_object().if_contains(key);
        if (s != nullptr && s->is_string())
          settings[std::string(key)] = std::string(s->get_string());
      }
    }
  }

  // The rows as the transaction reads them: straight from the archive again,
  // checked and cleaned once more on the way.
  store::RestoreSource source;
  source.keyed = [&](const store::RestoreSource::RowFunc& f) {
    zipPass z(tmp.archive);
    std::set<std::string, std::less<>> seen;
    while (z.next()) {
      const std::string_view table = tableOf(z.name(), seen);
      if (std::find(store::keyedTables.begin(), store::keyedTables.end(), table) ==
          store::keyedTables.end()) {
        continue;
      }
      eachRow(z, nullptr, [&](boost::json::object& row) { f(table, row); });
    }
  };
  source.rows = [&](const store::RestoreSource::RowFunc& f) {
    zipPass z(tmp.archive);
    std::set<std::string, std::less<>> seen;
    while (z.next()) {
      const std::string_view table = tableOf(z.name(), seen);
      if (table.empty()) continue;
      if (table == "form_stats") {
        if (!useOldStats) continue;
        eachRow(z, nullptr, [&](boost::json::object& old) {
          fromOldStats(old, [&](boost::json::object& row) {
            checkBackupRow(*this, "stat_counts", row, ctx);
            f("stat_counts", row);
          });
        });
        continue;
      }
      eachRow(z, nullptr, [&](boost::json::object& row) {
        checkBackupRow(*this, table, row, ctx);
        f(table, row);
      });
    }
  };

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
    store::RestoreBackupFrom(Store, source, m.Submissions, settings);
  } catch (const http::HttpError&) {
    throw;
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

  boost::json::object countsOut;
  for (const auto& [table, n] : counts) countsOut[table] = n;
  writeJSON(w, 200,
            boost::json::object{{"ok", true},
                                {"auto_backup", safety},
                                {"submissions", m.Submissions},
                                {"counts", std::move(countsOut)},
                                {"from", boost::json::object{{"version", m.Version},
                                                             {"created_at", m.CreatedAt}}}});
}

void Server::unpackFiles(const fs::path& archivePath, const fs::path& folder, bool submissions) {
  ZipReader a = openArchive(archivePath);
  if (!a) throw internal();
  // The files must fit into the room the disk has now.
  std::uint64_t room = 0;
  {
    struct statvfs fsInfo {};
    if (::statvfs(folder.c_str(), &fsInfo) != 0) throw internal();
    room = static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
  }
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
    if (copied > room) throw noRoom(room);
  }
}

}  // namespace velmora::server
