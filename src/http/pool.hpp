// The threads of the transport. The network side runs on a few I/O lanes (one
// I/O context and one thread each) that never block; handlers, written in
// blocking style, run on a bounded set of worker threads fed from a bounded
// queue. A client that sends slowly or never reads its answer holds a socket,
// not a thread; when every worker is busy and the queue is full, a request is
// refused instead of growing the process without bound. Every thread is
// joined.
#pragma once

#include <condition_variable>
#include <cstddef>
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

/// The I/O lanes: each an I/O context run by one thread, so the handlers of
/// one connection never run at the same time.
class IoLanes {
 public:
  explicit IoLanes(unsigned lanes);
  ~IoLanes();
  IoLanes(const IoLanes&) = delete;
  IoLanes& operator=(const IoLanes&) = delete;

  /// The I/O context of a lane; `next` hands them out in turn.
  boost::asio::io_context& lane(std::size_t i) { return lanes_[i]->io; }
  boost::asio::io_context& next();
  std::size_t size() const { return lanes_.size(); }

  void start();
  /// Stops every context and joins its thread.
  void stop();

 private:
  struct Lane {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t next_ = 0;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
};

/// The bounded worker pool of the handlers. Threads are made on demand up to
/// `maxThreads`; beyond `keepThreads`, a thread idle for a while leaves.
class Workers {
 public:
  Workers(unsigned maxThreads, unsigned keepThreads, std::size_t queueLimit);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  /// Queues a task. False when the queue is full, the pool is stopping, or no
  /// thread could be made to run it; the caller then refuses the request.
  bool submit(std::function<void()> task);
  /// Lets the running tasks finish, drops the queued ones and joins every
  /// thread.
  void stop();

  /// Threads alive now (for tests and diagnostics).
  std::size_t threads() const;

 private:
  struct Slot {
    std::thread thread;
    bool done = false;
  };
  void run(Slot* slot);
  void reapLocked();

  const unsigned max_;
  const unsigned keep_;
  const std::size_t queueLimit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::list<Slot> slots_;  // stable addresses
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velmora::http
