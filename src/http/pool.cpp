#include "http/pool.hpp"

#include <chrono>
#include <system_error>

#include "util/log.hpp"

namespace velmora::http {

namespace {

// How long a thread beyond the kept ones waits for work before it leaves.
constexpr auto kIdleExit = std::chrono::seconds(30);

}  // namespace

IoLanes::IoLanes(unsigned lanes) {
  if (lanes == 0) lanes = 1;
  for (unsigned i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
}

IoLanes::~IoLanes() { stop(); }

boost::asio::io_context& IoLanes::next() {
  std::lock_guard lock(mu_);
  return lanes_[next_++ % lanes_.size()]->io;
}

void IoLanes::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  for (auto& lane : lanes_) {
    lane->thread = std::thread([io = &lane->io] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          // A completion handler threw: log it and keep the lane running, so
          // one connection's fault does not stop the others.
          util::logf("http: {}", e.what());
        }
      }
    });
  }
}

void IoLanes::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->io.stop();
  }
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

Workers::Workers(unsigned maxThreads, unsigned keepThreads, std::size_t queueLimit)
    : max_(std::max(1u, maxThreads)),
      keep_(std::min(keepThreads, std::max(1u, maxThreads))),
      queueLimit_(queueLimit) {}

Workers::~Workers() { stop(); }

bool Workers::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= queueLimit_) return false;
  queue_.push_back(std::move(task));
  if (idle_ > queue_.size() - 1) {
    wake_.notify_one();
    return true;
  }
  if (alive_ < max_) {
    reapLocked();
    Slot& slot = slots_.emplace_back();
    try {
      slot.thread = std::thread([this, &slot] { run(&slot); });
      ++alive_;
    } catch (const std::system_error& e) {
      // The system refused a thread: the task waits for a running one, or is
      // refused when there is none.
      slots_.pop_back();
      util::logf("http: cannot start a worker thread: {}", e.what());
      if (alive_ == 0) {
        queue_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void Workers::run(Slot* slot) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = wake_.wait_for(lock, kIdleExit, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!got) {
      if (alive_ > keep_) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      util::logf("http: worker task failed: {}", e.what());
    } catch (...) {
      util::logLine("http: worker task failed");
    }
    task = nullptr;  // released outside the lock
    lock.lock();
  }
  --alive_;
  slot->done = true;
}

void Workers::reapLocked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->done) {
      it->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void Workers::stop() {
  std::deque<std::function<void()>> dropped;
  std::list<Slot> slots;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
  }
  dropped.clear();
  {
    std::lock_guard lock(mu_);
    slots.swap(slots_);
  }
  for (auto& s : slots) {
    if (s.thread.joinable()) s.thread.join();
  }
}

std::size_t Workers::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

}  // namespace velmora::http
