// The backup archive: the writer of the whole archive (`writeBackup`), its
// download (`exportBackup`), the safety copies that a restore makes first
// (`autoBackup`) and their purge (`purgeAutoBackups`). The archive streams:
// each table is read row by row, all of them in one snapshot, and each stored
// file copied piece by piece, so neither is ever held whole.
#include "server/backup/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "http/request.hpp"
#include "http/response.hpp"
#include "json/writer.hpp"
#include "server/backup/zip.hpp"
#include "server/server.hpp"
#include "store/backup.hpp"
#include "store/snapshot.hpp"
#include "store/store.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

// JSON and file contents go to the archive in pieces of about this size.
constexpr std::size_t kPiece = 64 * 1024;
// Safety copies kept after a new one is written.
constexpr std::size_t kAutoKeep = 5;
// Safety copies older than this are purged.
constexpr auto kAutoMaxAge = std::chrono::days(30);

std::tm localTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

void appendValue(std::string& out, const store::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    json::appendNumber(out, *d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    json::appendString(out, *s);
  } else {
    out += "null";
  }
}

// Writes one table entry: an array of one object per row, keys in byte
// order, one space of indent per level.
void writeTable(zipWriter& zw, store::Snapshot& snap, std::string_view table) {
  zw.begin("tables/" + std::string(table) + ".json");
  std::string buf;
  std::vector<std::size_t> order;
  bool first = true;
  snap.DumpTable(table, [&](const std::vector<std::string>& columns, const store::Row& row) {
    if (order.empty()) {
      order.resize(columns.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::sort(order.begin(), order.end(),
                [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
    }
    buf += first ? "[\n {\n" : ",\n {\n";
    first = false;
    for (std::size_t k = 0; k < order.size(); ++k) {
      buf += "  ";
      json::appendString(buf, columns[order[k]]);
      buf += ": ";
      appendValue(buf, row.value(order[k]));
      buf += k + 1 < order.size() ? ",\n" : "\n";
    }
    buf += " }";
    if (buf.size() >= kPiece) {
      zw.write(buf);
      buf.clear();
    }
  });
  buf += first ? "[]\n" : "\n]\n";
  zw.write(buf);
}

std::string settingsJSON(store::Snapshot& snap) {
  std::vector<std::pair<std::string_view, std::string>> kept;
  for (std::string_view key : store::backupSettings) {
    std::string value;
    try {
      if (auto r = snap.findRow("SELECT value FROM settings WHERE key = ?", key)) {
        value = r->get<std::string>(0);
      }
    } catch (const std::exception&) {
      // A setting that cannot be read is archived as absent.
    }
    if (!value.empty()) kept.emplace_back(key, std::move(value));
  }
  if (kept.empty()) return "{}\n";
  // The keys of `backupSettings` are listed in byte order already.
  std::string out = "{\n";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out += ' ';
    json::appendString(out, kept[i].first);
    out += ": ";
    json::appendString(out, kept[i].second);
    out += i + 1 < kept.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

[[noreturn]] void throwErrno(std::string_view what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", what, p.string()));
}

// Copies one stored file into a new entry.
void addFile(zipWriter& zw, const fs::path& path, const std::string& name) {
  const util::FileDesc f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) throwErrno("open", path);
  struct stat info {};
  if (::fstat(f.get(), &info) != 0) throwErrno("stat", path);
  zw.begin(name, info.st_size);
  std::string buf(kPiece, '\0');
  for (off_t left = info.st_size; left > 0;) {
    const ssize_t n =
        ::read(f.get(), buf.data(), static_cast<std::size_t>(std::min<off_t>(left, kPiece)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("read", path);
    }
    // A file that shrank meanwhile ends its entry where it ends now.
    if (n == 0) break;
    zw.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    left -= n;
  }
}

// Adds every regular file below `dir`, depth first and each folder's entries
// in ascending byte order of their names. Files whose name begins with "."
// stay out; such folders are entered. What cannot be listed or examined is
// passed over, so a missing folder gives nothing.
void addFolder(zipWriter& zw, const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> children;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    children.push_back(it->path());
  }
  std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const fs::path& child : children) {
    const std::string name = child.filename().native();
    const fs::file_status status = fs::symlink_status(child, ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      addFolder(zw, child, prefix + name + "/");
    } else if (fs::is_regular_file(status) && !name.starts_with('.')) {
      addFile(zw, child, prefix + name);
    }
  }
}

}  // namespace

std::string manifestJSON(const backupManifest& m) {
  std::string out = "{\n \"app\": ";
  json::appendString(out, m.App);
  out += ",\n \"version\": ";
  json::appendString(out, m.Version);
  out += ",\n \"schema\": " + std::to_string(m.Schema);
  out += ",\n \"created_at\": ";
  json::appendString(out, m.CreatedAt);
  out += ",\n \"submissions\": ";
  out += m.Submissions ? "true" : "false";
  out += "\n}\n";
  return out;
}

std::string autoBackupName(std::chrono::system_clock::time_point t) {
  const std::tm tm = localTime(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) %
                  std::chrono::seconds(1);
  return fmt::format("auto-{:04}-{:02}-{:02}-{:02}{:02}{:02}.{:03}.zip", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms.count());
}

void Server::writeBackup(const std::function<void(std::string_view)>& out, bool submissions) {
  zipWriter zw(out);
  // One read transaction over every table and the settings: rows written
  // meanwhile are either wholly in the archive or not at all, so a version
  // never comes without its form. Writers neither wait for it nor see it.
  store::Snapshot snap(Store, store::Snapshot::ForBackup{});

  backupManifest m;
  m.App = std::string(kBackupApp);
  m.Version = cfg.Version;
  try {
    m.Schema =
        snap.queryValue<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  } catch (const std::exception&) {
    // A schema that cannot be read counts as none.
  }
  m.CreatedAt =
      util::rfc3339UTC(std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count());
  m.Submissions = submissions;
  zw.begin("manifest.json");
  zw.write(manifestJSON(m));

  for (std::string_view table : store::BackupTables) writeTable(zw, snap, table);
  if (submissions) {
    for (std::string_view table : store::SubmissionTables) writeTable(zw, snap, table);
  }

  zw.begin("settings.json");
  zw.write(settingsJSON(snap));

  const fs::path data(cfg.DataDir);
  addFolder(zw, data / "fonts", "fonts/");
  addFolder(zw, data / "images", "images/");
  if (submissions) addFolder(zw, data / "files", "files/");

  zw.close();
}

void Server::exportBackup(http::Response& w, http::Request& r) {
  const bool submissions = r.queryValue("submissions") == "1";
  const std::tm tm = localTime(now());
  const std::string name =
      fmt::format("velmora-{:04}-{:02}-{:02}-{:02}{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, submissions ? "-with-submissions" : "");
  w.setStatus(200);
  w.headers().set("Content-Type", "application/zip");
  w.headers().set("Content-Disposition", fmt::format("attachment; filename=\"{}.zip\"", name));
  w.headers().set("Cache-Control", "no-store");
  w.stream([this, submissions](http::BodyWriter& body) {
    try {
      writeBackup([&](std::string_view piece) { body.write(piece); }, submissions);
    } catch (const std::exception& e) {
      // The head is out: the download simply ends where the failure met it.
      util::logf("backup: {}", e.what());
    }
  });
}

std::string Server::autoBackup() {
  const fs::path dir = fs::path(cfg.DataDir) / "backups";
  fs::create_directories(cfg.DataDir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir", dir);

  const std::string name = autoBackupName(now());
  const fs::path path = dir / name;
  // Written under a name of its own and renamed when whole, so that a crash
  // leaves no copy that looks whole and is not; the start-up removes the
  // unfinished one.
  const fs::path partial = dir / ("." + name + ".part");
  util::FileDesc f(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!f.valid()) throwErrno("create", partial);
  try {
    bool first = true;
    writeBackup(
        [&](std::string_view piece) {
          if (!util::writeAll(f.get(), piece)) throwErrno("write", partial);
          if (first && backups.onStep) backups.onStep("safety");
          first = false;
        },
        true);
    if (::fsync(f.get()) != 0) throwErrno("sync", partial);
    if (f.close() != 0) throwErrno("close", partial);
    // The exclusive creation refuses a name that exists; so does this link.
    if (::link(partial.c_str(), path.c_str()) != 0) throwErrno("create", path);
    ::unlink(partial.c_str());
    const util::FileDesc d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid() || ::fsync(d.get()) != 0) throwErrno("sync", dir);
  } catch (...) {
    f.close();
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }

  // Names sort like times, so the first ones are the oldest.
  std::vector<std::string> copies;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().native();
    if (n.starts_with("auto-")) copies.push_back(n);
  }
  std::sort(copies.begin(), copies.end());
  for (std::size_t i = 0; i + kAutoKeep < copies.size(); ++i) {
    std::error_code ignored;
    fs::remove(dir / copies[i], ignored);
  }
  return name;
}

void Server::purgeAutoBackups() {
  const fs::path dir = fs::path(cfg.DataDir) / "backups";
  const auto at = now();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!p.filename().native().starts_with("auto-")) continue;
    struct stat info {};
    if (::lstat(p.c_str(), &info) != 0) continue;
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                          std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    if (at - modified > kAutoMaxAge) {
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  }
}

}  // namespace velmora::server
