// The memory that bodies read ahead of their handlers may take, process-wide.
// A connection takes its share before it reads; when the budget is spent it
// waits in line without reading, so its client is slowed by TCP's own flow
// control instead of being refused.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora::http {

class ReadAheadBudget {
 public:
  explicit ReadAheadBudget(std::size_t limit) : limit_(limit) {}
  ~ReadAheadBudget() { dropWaits(); }
  ReadAheadBudget(const ReadAheadBudget&) = delete;
  ReadAheadBudget& operator=(const ReadAheadBudget&) = delete;

  /// The share of a body of `want` bytes: never more than the whole budget,
  /// so that every body can be read ahead once the others are done.
  std::size_t share(std::size_t want) const { return want < limit_ ? want : limit_; }

  /// Takes `n` bytes (a `share`) when they are free and returns true.
  /// Otherwise `granted` is queued under `owner` and called, without the
  /// budget's lock, once the bytes have been taken for it.
  bool take(const void* owner, std::size_t n, std::function<void()> granted);
  /// Drops the queued wait of `owner`, if any; true when there was one.
  bool cancel(const void* owner);
  /// Gives `n` bytes back and grants the waits that now fit, oldest first.
  void give(std::size_t n);
  /// Drops every queued wait without granting it (when the transport stops).
  void dropWaits();

  /// Bytes taken now (for tests and diagnostics).
  std::size_t used() const;

 private:
  struct Wait {
    const void* owner;
    std::size_t bytes;
    std::function<void()> granted;
  };

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  std::deque<Wait> waits_;
};

}  // namespace velmora::http
