// The worker pool of the transport: lanes of one I/O context each, normally
// run by one thread per lane, on which the handlers themselves run, so the
// common short request costs no hand-over between threads. Connections are
// spread over the lanes so that threads do not contend for one scheduler.
// Quick handlers run in place; those that may wait are deferred to run one at
// a time between rounds of the lane's network events (`defer`). Handlers
// block (store, live calls, long uploads), so a lane gets another thread at
// once when a handler says it waits (`util::Waiting`, the disk), and a
// monitor adds one to a lane whose threads have all been inside a handler for
// a while; the lane's other connections go on. The network side itself never
// blocks a thread. The handlers running at once are bounded (`enter` refuses
// beyond it), and so are the threads: at most one per running handler plus
// one per lane and one per handler waiting for its body (those waits are
// bounded apart, so that slow senders cannot use up the handlers). Threads
// beyond those inside handlers and one more leave again, idle or not. Every
// thread is joined.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::http {

class WorkerPool {
 public:
  WorkerPool(unsigned lanes, unsigned maxHandlers, unsigned maxBodyWaits = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// The I/O context of a lane; `next` hands them out in turn.
  boost::asio::io_context& lane(std::size_t i) { return lanes_[i]->io; }
  boost::asio::io_context& next();

  void start();
  /// Calls `quiet` on the monitor thread once no handler has started or run
  /// for `after` since the last handler, once per quiet spell. Set before
  /// `start`.
  void onQuiet(std::function<void()> quiet, std::chrono::steady_clock::duration after);
  /// Stops every I/O context and joins every thread; waits for handlers that
  /// are still running.
  void stop();

  /// Starts a handler on the calling pool thread: false when `maxHandlers`
  /// already run (the request is then refused as busy).
  bool enter();
  /// Counts a handler that `defer` will start: false when `maxHandlers`
  /// already run or wait (the request is then refused as busy).
  bool admit();
  /// Runs `handler`, which `admit` counted, on the lane of `io` after what the
  /// lane has ready now. A lane runs such handlers (those that may wait for
  /// the store, the disk or the network) one at a time between rounds of its
  /// network events, so a quick request on one of its connections waits for
  /// at most one of them instead of all that arrived before it.
  void defer(boost::asio::io_context& io, std::function<void()> handler);
  /// Ends the handler that `enter` started or `defer` ran.
  void leave();
  /// The running handler is about to wait for bytes of its body: while it
  /// does, it counts against the bound of such waits instead of the bound of
  /// handlers. False (and nothing changed) when that bound is reached.
  bool beginBodyWait();
  /// The wait that `beginBodyWait` began is over; the handler counts as
  /// running again.
  void endBodyWait();

  /// Threads alive now (for tests and diagnostics).
  std::size_t threads() const;

 private:
  struct Lane {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::atomic<std::size_t> alive{0};      // changed under the pool's lock
    std::atomic<std::size_t> waiting{0};    // threads inside `util::Waiting`
    std::atomic<std::size_t> inHandler{0};  // threads inside a handler
    std::mutex deferredMu;
    std::deque<std::function<void()>> deferred;
    bool scheduled = false;  // a `runDeferred` is posted
  };
  struct Slot {
    WorkerPool* pool = nullptr;
    Lane* lane = nullptr;
    std::thread thread;
    std::atomic<std::int64_t> busySince{0};  // steady nanoseconds, 0 when idle
    bool done = false;
  };

  bool spawnLocked(Lane& lane);
  static void beginWait(void* slot);
  static void endWait(void* slot);
  void scheduleDeferred(Lane& lane);
  void runDeferred(Lane& lane);
  void runThread(Slot* slot);
  // Ends the calling thread's part in its lane when the lane has more than
  // `spare` threads beyond those inside handlers; under `mu_` throughout, so
  // two threads never both leave on one count.
  bool retireIfSurplus(Slot& slot, std::size_t spare);
  void retireLocked(Slot& slot);
  void monitor();

  static thread_local Lane* currentLane_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> nextLane_{0};
  const unsigned maxHandlers_;
  const unsigned maxBodyWaits_;
  std::atomic<unsigned> handlers_{0};
  std::atomic<unsigned> bodyWaits_{0};
  std::atomic<std::uint64_t> entered_{0};  // handlers ever counted in
  std::function<void()> quiet_;
  std::chrono::steady_clock::duration quietAfter_{};
  std::size_t alive_ = 0;     // threads of all lanes
  bool spawnFailed_ = false;  // logged once until a thread starts again
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::list<Slot> slots_;  // stable addresses
  bool started_ = false;
  bool stopping_ = false;
  std::thread monitor_;
};

}  // namespace velmora::http
