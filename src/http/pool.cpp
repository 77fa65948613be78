#include "http/pool.hpp"

#include <stdexcept>
#include <system_error>

#include <boost/asio/post.hpp>

#include "util/log.hpp"
#include "util/wait.hpp"

namespace velmora::http {

namespace {

using namespace std::chrono_literals;

// How long a handler must run before its thread counts as blocked.
constexpr auto kBlockedAfter = 10ms;
// How often the monitor looks.
constexpr auto kMonitorPeriod = 10ms;
// How long a surplus thread waits for work before it leaves.
constexpr auto kIdleExit = 30s;

// A surplus thread leaves once the lane has had more than one thread beyond
// those inside handlers for this long without a pause.
constexpr auto kSurplusExit = 1s;

thread_local std::atomic<std::int64_t>* currentBusy = nullptr;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

thread_local WorkerPool::Lane* WorkerPool::currentLane_ = nullptr;

WorkerPool::WorkerPool(unsigned lanes, unsigned maxHandlers, unsigned maxBodyWaits)
    : maxHandlers_(std::max(1u, maxHandlers)), maxBodyWaits_(maxBodyWaits) {
  if (lanes == 0) lanes = 1;
  for (unsigned i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
}

WorkerPool::~WorkerPool() { stop(); }

boost::asio::io_context& WorkerPool::next() {
  return lanes_[nextLane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]->io;
}

void WorkerPool::onQuiet(std::function<void()> quiet, std::chrono::steady_clock::duration after) {
  std::lock_guard lock(mu_);
  quiet_ = std::move(quiet);
  quietAfter_ = after;
}

void WorkerPool::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  for (auto& lane : lanes_) {
    if (!spawnLocked(*lane)) throw std::runtime_error("http: cannot start the transport's threads");
  }
  monitor_ = std::thread([this] { monitor(); });
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->io.stop();
  }
  wake_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  std::list<Slot> slots;
  {
    std::lock_guard lock(mu_);
    slots.swap(slots_);
  }
  for (auto& s : slots) {
    if (s.thread.joinable()) s.thread.join();
  }
  // Handlers deferred but never run let go of their connections.
  for (auto& lane : lanes_) {
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(lane->deferredMu);
      left.swap(lane->deferred);
    }
  }
}

bool WorkerPool::enter() {
  if (handlers_.fetch_add(1, std::memory_order_relaxed) >= maxHandlers_) {
    handlers_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  entered_.fetch_add(1, std::memory_order_relaxed);
  if (currentBusy) currentBusy->store(nowNanos(), std::memory_order_relaxed);
  if (currentLane_) currentLane_->inHandler.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool WorkerPool::admit() {
  if (handlers_.fetch_add(1, std::memory_order_relaxed) >= maxHandlers_) {
    handlers_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  entered_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void WorkerPool::defer(boost::asio::io_context& io, std::function<void()> handler) {
  Lane* lane = nullptr;
  for (auto& l : lanes_) {
    if (&l->io == &io) lane = l.get();
  }
  if (lane == nullptr) throw std::logic_error("http: defer on a context that is no lane");
  std::lock_guard lock(lane->deferredMu);
  lane->deferred.push_back(std::move(handler));
  if (!lane->scheduled) {
    lane->scheduled = true;
    boost::asio::post(io, [this, lane] { runDeferred(*lane); });
  }
}

void WorkerPool::scheduleDeferred(Lane& lane) {
  // Two steps: the lane collects its network events in an operation queued
  // behind this one, and those that arrive while the current handler runs
  // are queued after that; the next handler goes behind them.
  boost::asio::post(
      lane.io, [this, l = &lane] { boost::asio::post(l->io, [this, l] { runDeferred(*l); }); });
}

void WorkerPool::runDeferred(Lane& lane) {
  std::function<void()> handler;
  {
    std::lock_guard lock(lane.deferredMu);
    handler = std::move(lane.deferred.front());
    lane.deferred.pop_front();
    // Scheduled before this handler runs, so that when it blocks, the
    // thread the monitor adds to the lane takes the queue on.
    lane.scheduled = !lane.deferred.empty();
    if (lane.scheduled) scheduleDeferred(lane);
  }
  if (currentBusy) currentBusy->store(nowNanos(), std::memory_order_relaxed);
  if (currentLane_) currentLane_->inHandler.fetch_add(1, std::memory_order_relaxed);
  handler();
}

void WorkerPool::leave() {
  if (currentBusy) currentBusy->store(0, std::memory_order_relaxed);
  if (currentLane_) currentLane_->inHandler.fetch_sub(1, std::memory_order_relaxed);
  handlers_.fetch_sub(1, std::memory_order_relaxed);
}

bool WorkerPool::beginBodyWait() {
  if (bodyWaits_.fetch_add(1, std::memory_order_relaxed) >= maxBodyWaits_) {
    bodyWaits_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  handlers_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void WorkerPool::endBodyWait() {
  // Back among the handlers even when they are at their bound: the request
  // was admitted once, and its bytes are here.
  handlers_.fetch_add(1, std::memory_order_relaxed);
  bodyWaits_.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& lane : lanes_) n += lane->alive;
  return n;
}

bool WorkerPool::spawnLocked(Lane& lane) {
  // One thread per running or body-waiting handler and one per lane is all
  // that is ever needed; threads that have not yet left after a burst count
  // too.
  if (alive_ >= maxHandlers_ + maxBodyWaits_ + lanes_.size()) return false;
  Slot& slot = slots_.emplace_back();
  slot.pool = this;
  slot.lane = &lane;
  try {
    slot.thread = std::thread([this, &slot] { runThread(&slot); });
  } catch (const std::system_error& e) {
    slots_.pop_back();
    if (!spawnFailed_) util::logf("http: cannot start a thread: {}", e.what());
    spawnFailed_ = true;
    return false;
  }
  spawnFailed_ = false;
  ++lane.alive;
  ++alive_;
  return true;
}

void WorkerPool::beginWait(void* p) {
  auto* slot = static_cast<Slot*>(p);
  Lane& lane = *slot->lane;
  // A handler that waits (for the disk, say) keeps its thread from the
  // lane's other connections for a while too short for the monitor to see:
  // the lane gets another thread at once unless one is free.
  const std::size_t waiting = lane.waiting.fetch_add(1) + 1;
  if (lane.alive.load() > waiting) return;
  WorkerPool& pool = *slot->pool;
  std::lock_guard lock(pool.mu_);
  if (!pool.stopping_ && lane.alive.load() <= lane.waiting.load()) pool.spawnLocked(lane);
}

void WorkerPool::endWait(void* p) { static_cast<Slot*>(p)->lane->waiting.fetch_sub(1); }

void WorkerPool::runThread(Slot* slot) {
  currentBusy = &slot->busySince;
  currentLane_ = slot->lane;
  util::setWaitHooks({&WorkerPool::beginWait, &WorkerPool::endWait, slot});
  Lane& lane = *slot->lane;
  auto& io = lane.io;
  std::int64_t surplusSince = 0;
  for (;;) {
    std::size_t ran = 0;
    try {
      ran = io.run_one_for(kIdleExit);
    } catch (const std::exception& e) {
      // A completion handler threw: log it and keep the thread, so one
      // connection's fault does not stop the others.
      util::logf("http: {}", e.what());
      continue;
    }
    if (ran != 0) {
      // Threads added while handlers waited share the lane's work with the
      // one it needs, so none of them is ever idle long; more than one
      // beyond those inside handlers is a surplus, and one thread of it
      // leaves once that has lasted.
      const std::size_t needed = lane.inHandler.load(std::memory_order_relaxed) + 1;
      if (lane.alive.load(std::memory_order_relaxed) <= needed + 1) {
        surplusSince = 0;
        continue;
      }
      const std::int64_t now = nowNanos();
      if (surplusSince == 0) surplusSince = now;
      if (now - surplusSince < std::chrono::nanoseconds(kSurplusExit).count()) continue;
      if (retireIfSurplus(*slot, 2)) return;
      surplusSince = 0;
      continue;
    }
    if (io.stopped()) break;
    // A surplus thread that found no work leaves, as long as the lane keeps
    // another one that is not inside a handler.
    if (retireIfSurplus(*slot, 1)) return;
  }
  std::lock_guard lock(mu_);
  retireLocked(*slot);
}

bool WorkerPool::retireIfSurplus(Slot& slot, std::size_t spare) {
  std::lock_guard lock(mu_);
  if (slot.lane->alive <= slot.lane->inHandler.load(std::memory_order_relaxed) + spare)
    return false;
  retireLocked(slot);
  return true;
}

void WorkerPool::retireLocked(Slot& slot) {
  --slot.lane->alive;
  --alive_;
  slot.done = true;
}

void WorkerPool::monitor() {
  // A quiet spell begins when the count of handlers stops moving with none
  // running; it is reported once, and the next handler ends it.
  std::uint64_t seen = entered_.load(std::memory_order_relaxed);
  std::uint64_t reported = seen;
  auto movedAt = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, kMonitorPeriod);
    if (stopping_) break;
    if (quiet_) {
      const auto now = std::chrono::steady_clock::now();
      const std::uint64_t entered = entered_.load(std::memory_order_relaxed);
      if (entered != seen || handlers_.load(std::memory_order_relaxed) != 0 ||
          bodyWaits_.load(std::memory_order_relaxed) != 0) {
        seen = entered;
        movedAt = now;
      } else if (reported != seen && now - movedAt >= quietAfter_) {
        reported = seen;
        lock.unlock();
        quiet_();
        lock.lock();
        if (stopping_) break;
      }
    }
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->done) {
        it->thread.join();
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    const std::int64_t limit =
        nowNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(kBlockedAfter).count();
    for (auto& lane : lanes_) {
      std::size_t blocked = 0;
      for (const auto& s : slots_) {
        if (s.lane != lane.get() || s.done) continue;
        const std::int64_t since = s.busySince.load(std::memory_order_relaxed);
        if (since != 0 && since < limit) ++blocked;
      }
      // Each lane keeps one thread free to serve its other connections.
      if (lane->alive <= blocked) spawnLocked(*lane);
    }
  }
}

}  // namespace velmora::http
