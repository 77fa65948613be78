// The swap of a restore and its recovery at start-up. A restore moves the
// database and the folders of stored files from the old content to the new as
// one step: before the database changes, a journal names the extraction folder
// and the folders to swap, and the restoring transaction writes the same name
// into the settings. Each folder then moves by two renames of whole
// directories (the live one aside into the extraction folder, the new one into
// its place). After a crash at any point the start-up finds the journal: when
// the database holds its name, the transaction committed and the swap is
// finished; otherwise nothing live has changed and the journal goes. Only then
// are the temporary items of restores and safety copies removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "json/writer.hpp"
#include "server/backup/backup.hpp"
#include "store/store.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournal = ".swap.journal";
constexpr std::string_view kJournalNew = ".swap.journal.new";
// Inside the extraction folder: where the live folders are moved aside.
constexpr std::string_view kAside = "old";

[[noreturn]] void throwErrno(std::string_view what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", what, p.string()));
}

// Makes the entries of a directory (renames, new and removed names) durable.
void syncDir(const fs::path& dir) {
  const util::FileDesc fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throwErrno("open", dir);
  if (::fsync(fd.get()) != 0) throwErrno("sync", dir);
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether `name` is one of the folders a restore swaps.
bool swappedFolder(std::string_view name) {
  return name == "fonts" || name == "images" || name == "files";
}

// Whether `id` can be the random part of an extraction folder: lower-case
// base32, so that the path built from it stays inside the data directory.
bool validRestoreID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

// Moves `live` into `aside` under its own name, or under the first free one
// with a number after it (a folder created again while the swap ran).
void moveAside(const fs::path& live, const fs::path& aside, const std::string& name) {
  fs::path target = aside / name;
  for (int n = 1; present(target); ++n) target = aside / fmt::format("{}.{}", name, n);
  if (::rename(live.c_str(), target.c_str()) != 0) throwErrno("rename", live);
}

std::uint64_t sizeOf(const fs::path& p) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(p, ec))) return fs::file_size(p, ec);
  std::uint64_t total = 0;
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) total += it->file_size(fec);
  }
  return total;
}

}  // namespace

fs::path restoreFolder(const fs::path& data, std::string_view id) {
  return data / (".restore-" + std::string(id));
}

void writeSwapJournal(const fs::path& data, const swapJournal& j) {
  boost::json::array folders;
  for (const auto& [name, brings] : j.Folders) {
    folders.push_back(boost::json::object{{"name", name}, {"new", brings}});
  }
  const std::string text =
      json::encode(boost::json::object{{"restore", j.Restore}, {"folders", std::move(folders)}});
  const fs::path tmp = data / kJournalNew;
  {
    util::FileDesc fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) throwErrno("create", tmp);
    if (!util::writeAll(fd.get(), text)) throwErrno("write", tmp);
    if (::fsync(fd.get()) != 0) throwErrno("sync", tmp);
    if (fd.close() != 0) throwErrno("close", tmp);
  }
  const fs::path path = data / kJournal;
  if (::rename(tmp.c_str(), path.c_str()) != 0) throwErrno("rename", tmp);
  syncDir(data);
}

std::optional<swapJournal> readSwapJournal(const fs::path& data) {
  const fs::path path = data / kJournal;
  if (!present(path)) return std::nullopt;
  std::string text;
  {
    const util::FileDesc fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throwErrno("open", path);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throwErrno("read", path);
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > 64 * 1024) break;
    }
  }
  // The journal is written whole under another name and renamed into place,
  // so one that does not read was never ours to follow.
  boost::system::error_code ec;
  const auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object())
    throw std::runtime_error("the journal " + path.string() + " is damaged");
  swapJournal j;
  const auto& o = v.get_object();
  if (const auto* r = o.if_contains("restore"); r != nullptr && r->is_string()) {
    j.Restore = std::string(r->get_string());
  }
  if (!validRestoreID(j.Restore)) {
    throw std::runtime_error("the journal " + path.string() + " is damaged");
  }
  if (const auto* fa = o.if_contains("folders"); fa != nullptr && fa->is_array()) {
    for (const auto& f : fa->get_array()) {
      if (!f.is_object()) continue;
      const auto* name = f.get_object().if_contains("name");
      const auto* brings = f.get_object().if_contains("new");
      if (name == nullptr || !name->is_string() || !swappedFolder(name->get_string())) continue;
      j.Folders.emplace_back(std::string(name->get_string()),
                             brings != nullptr && brings->is_bool() && brings->get_bool());
    }
  }
  return j;
}

void removeSwapJournal(const fs::path& data) {
  const fs::path path = data / kJournal;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("remove", path);
  syncDir(data);
}

void swapFolders(const fs::path& data, const swapJournal& j,
                 const std::function<void(std::string_view)>& step) {
  const fs::path folder = restoreFolder(data, j.Restore);
  const fs::path aside = folder / std::string(kAside);
  if (::mkdir(aside.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir", aside);
  // Each folder is in one of three states: not begun (the new one still in
  // the extraction folder, the old one live), half done (both in the
  // extraction folder) or done (the new one live). Each rename takes it one
  // state on, so the same pass finishes a swap from wherever it stopped.
  for (const auto& [name, brings] : j.Folders) {
    const fs::path live = data / name;
    const fs::path fresh = folder / name;
    if (brings && !present(fresh)) continue;  // done
    if (present(live)) moveAside(live, aside, name);
    if (step) step("swap:" + name);
    if (brings && ::rename(fresh.c_str(), live.c_str()) != 0) throwErrno("rename", fresh);
  }
  syncDir(data);
}

void recoverRestores(store::Store& st, const fs::path& data) {
  std::string keep;  // the extraction folder of a swap that could not be finished
  try {
    const std::optional<swapJournal> j = readSwapJournal(data);
    const std::string marker = st.Setting(kSwapMarker);
    if (j) {
      if (!marker.empty() && marker == j->Restore) {
        keep = j->Restore;
        swapFolders(data, *j, {});
        keep.clear();
        util::logf("restore: finished the interrupted restore {}", j->Restore);
      } else {
        // The transaction never committed: the database and the live
        // folders are the old ones, whole.
        util::logf("restore: rolled back the interrupted restore {}", j->Restore);
      }
      removeSwapJournal(data);
    }
    if (!marker.empty()) st.SetSetting(kSwapMarker, "");
  } catch (const std::exception& e) {
    // The journal stays for the next start; so does what it names.
    util::logf("restore: recovering an interrupted restore failed: {}", e.what());
    if (keep.empty() && present(data / kJournal)) {
      try {
        if (auto j = readSwapJournal(data)) keep = j->Restore;
      } catch (const std::exception&) {
        return;  // a journal that cannot be read: leave everything as it is
      }
    }
  }
  removeLeftovers(data, keep);
}

void removeLeftovers(const fs::path& data, std::string_view keep) {
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  const auto drop = [&](const fs::path& p) {
    const std::uint64_t size = sizeOf(p);
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) {
      util::logf("start-up: removing {}: {}", p.string(), ec.message());
      return;
    }
    ++count;
    bytes += size;
  };
  const std::string kept = keep.empty() ? "" : ".restore-" + std::string(keep);
  std::error_code ec;
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().native();
    if ((n.starts_with(".backup-") && n.ends_with(".zip")) ||
        (n.starts_with(".restore-") && n != kept) || n == kJournalNew) {
      drop(it->path());
    }
  }
  // Safety copies are written under a temporary name and renamed when whole.
  for (fs::directory_iterator it(data / "backups", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().native();
    if (n.starts_with(".auto-")) drop(it->path());
  }
  if (count > 0) {
    util::logf("start-up: removed {} leftovers of interrupted backups and restores ({} bytes)",
               count, bytes);
  }
}

}  // namespace velmora::server
