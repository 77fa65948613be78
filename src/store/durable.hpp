// Group commit. The write connection commits without waiting for the disk
// (synchronous NORMAL); each writer then waits until a sync of the WAL file
// that began after its commit has ended. Commits that queue for the write
// connection meanwhile share the next sync, so a change is on the disk before
// its caller goes on, as with a sync per commit, for a fraction of the syncs.
// Other connections may read a change before its sync has ended; nobody has
// been told of it yet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace velmora::store {

class GroupSync {
 public:
  GroupSync() = default;
  GroupSync(const GroupSync&) = delete;
  GroupSync& operator=(const GroupSync&) = delete;
  ~GroupSync();

  /// Makes `db` (the write connection, in WAL mode) commit without syncing
  /// and count its commits here. Replaces SQLite's automatic checkpoint hook
  /// with one that checkpoints as it would.
  void attach(sqlite3* db);

  /// Commits counted so far. Read it under the write connection's lock
  /// before and after a statement: a change means the statement committed.
  std::uint64_t commits() const { return commits_.load(std::memory_order_acquire); }

  /// Blocks until the sync that covers commit number `n` has ended. Throws
  /// std::system_error when that sync failed: the kernel reports a failed
  /// write-back once and may drop the pages, so a later sync that succeeds
  /// says nothing of them. Commits after a failed sync get a sync of their
  /// own.
  void waitDurable(std::uint64_t n);

  /// Syncs made so far (for tests).
  std::uint64_t syncs() const;

  /// Replaces fdatasync (for tests that make the disk fail).
  void setSyncForTesting(int (*sync)(int fd)) { sync_ = sync; }

 private:
  // Commits (from, to] whose sync failed with `error`.
  struct Failed {
    std::uint64_t from;
    std::uint64_t to;
    int error;
  };

  static int onCommit(void* self, sqlite3* db, const char* schema, int frames);
  void openLocked();
  const Failed* failedFor(std::uint64_t n) const;

  std::string walPath_;
  std::atomic<std::uint64_t> commits_{0};  // counted under the write connection's lock
  int (*sync_)(int fd) = nullptr;

  mutable std::mutex mu_;
  std::condition_variable synced_;
  std::uint64_t attempted_ = 0;  // every commit up to this one had its sync
  std::vector<Failed> failed_;   // the latest failed syncs, oldest first
  bool syncing_ = false;
  std::uint64_t syncs_ = 0;
  int fd_ = -1;
};

}  // namespace velmora::store
