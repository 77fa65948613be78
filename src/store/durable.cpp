#include "store/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>

#include <sqlite3.h>

#include "util/wait.hpp"

namespace velmora::store {
namespace {

// SQLite's own threshold for the automatic checkpoint, in WAL pages.
constexpr int kCheckpointFrames = 1000;

// Failed syncs remembered for the writers still waiting on them.
constexpr std::size_t kFailedKept = 64;

void syncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

GroupSync::~GroupSync() {
  if (fd_ >= 0) ::close(fd_);
}

void GroupSync::attach(sqlite3* db) {
  walPath_ = sqlite3_filename_wal(sqlite3_db_filename(db, "main"));
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_wal_hook(db, &GroupSync::onCommit, this);
}

int GroupSync::onCommit(void* self, sqlite3* db, const char* schema, int frames) {
  static_cast<GroupSync*>(self)->commits_.fetch_add(1, std::memory_order_release);
  // The hook takes the place of the automatic checkpoint, so it checkpoints
  // as that would: passively, once the log has grown past the threshold.
  // With synchronous NORMAL a checkpoint syncs the log before it copies it.
  if (frames >= kCheckpointFrames)
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void GroupSync::openLocked() {
  if (fd_ >= 0) {
    // The log is only removed when its last connection closes; were it
    // removed and made anew, syncing the old file would sync nothing.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_nlink > 0) return;
    ::close(fd_);
    fd_ = -1;
  }
  fd_ = ::open(walPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "store: opening " + walPath_);
  // A new log file must also be found after a crash: its name is in the
  // directory, which is synced once.
  syncDirectoryOf(walPath_);
}

void GroupSync::waitDurable(std::uint64_t n) {
  // Waits for the disk, as the leader of a sync or behind one.
  const util::Waiting waiting;
  std::unique_lock lock(mu_);
  while (attempted_ < n) {
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    // This caller syncs for everyone: every commit counted by now has
    // written its pages to the log, so the one sync covers them all.
    syncing_ = true;
    int err = 0;
    std::uint64_t upTo = 0;
    try {
      openLocked();
      upTo = commits();
      const int fd = fd_;
      lock.unlock();
      if ((sync_ != nullptr ? sync_(fd) : ::fdatasync(fd)) != 0) err = errno;
      lock.lock();
    } catch (...) {
      syncing_ = false;
      synced_.notify_all();
      throw;
    }
    syncing_ = false;
    ++syncs_;
    if (err != 0) {
      // Adjoining failures are one range; a waiter is never so late that it
      // needs more than the latest few.
      if (!failed_.empty() && failed_.back().to == attempted_ && failed_.back().error == err) {
        failed_.back().to = upTo;
      } else {
        failed_.push_back({attempted_, upTo, err});
        if (failed_.size() > kFailedKept) failed_.erase(failed_.begin());
      }
    }
    attempted_ = upTo;
    synced_.notify_all();
  }
  if (const Failed* f = failedFor(n))
    throw std::system_error(f->error, std::generic_category(), "store: syncing " + walPath_);
}

const GroupSync::Failed* GroupSync::failedFor(std::uint64_t n) const {
  for (const Failed& f : failed_) {
    if (n > f.from && n <= f.to) return &f;
  }
  return nullptr;
}

std::uint64_t GroupSync::syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

}  // namespace velmora::store
