// The worker pool of the transport: threads that run the I/O context and, on
// it, the handlers themselves. Handlers block (body reads, live calls, long
// uploads), so a monitor adds a thread whenever one has been inside a handler
// for a while and too few are left to serve other connections; threads idle
// for long beyond the base number leave again. Every thread is joined.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::http {

class WorkerPool {
 public:
  /// `base` threads are kept; more are added while handlers block.
  WorkerPool(boost::asio::io_context& io, unsigned base);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void start();
  /// Stops the I/O context and joins every thread; waits for handlers that
  /// are still running.
  void stop();

  /// Marks the calling pool thread as inside a handler, and out of it again.
  /// Other threads (in-process calls) are not tracked.
  static void beginHandler();
  static void endHandler();

  /// Threads alive now (for tests and diagnostics).
  std::size_t threads() const;

 private:
  struct Slot {
    std::thread thread;
    std::atomic<std::int64_t> busySince{0};  // steady nanoseconds, 0 when idle
    std::atomic<bool> done{false};
  };

  void spawnLocked();
  void runThread(Slot* slot);
  void monitor();

  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  const unsigned base_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::list<Slot> slots_;  // stable addresses
  std::size_t alive_ = 0;
  bool stopping_ = false;
  std::thread monitor_;
  bool started_ = false;
};

}  // namespace velmora::http
