#include "http/pool.hpp"

namespace velmora::http {

namespace {

using namespace std::chrono_literals;

// How long a handler must run before its thread counts as blocked.
constexpr auto kBlockedAfter = 10ms;
// How often the monitor looks.
constexpr auto kMonitorPeriod = 10ms;
// How long a surplus thread waits for work before it leaves.
constexpr auto kIdleExit = 30s;

thread_local std::atomic<std::int64_t>* currentBusy = nullptr;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WorkerPool::WorkerPool(boost::asio::io_context& io, unsigned base)
    : io_(io), work_(io.get_executor()), base_(base == 0 ? 1 : base) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  for (unsigned i = 0; i < base_; ++i) spawnLocked();
  monitor_ = std::thread([this] { monitor(); });
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  work_.reset();
  io_.stop();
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
}

void WorkerPool::beginHandler() {
  if (currentBusy) currentBusy->store(nowNanos(), std::memory_order_relaxed);
}

void WorkerPool::endHandler() {
  if (currentBusy) currentBusy->store(0, std::memory_order_relaxed);
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void WorkerPool::spawnLocked() {
  Slot& slot = slots_.emplace_back();
  ++alive_;
  slot.thread = std::thread([this, &slot] { runThread(&slot); });
}

void WorkerPool::runThread(Slot* slot) {
  currentBusy = &slot->busySince;
  for (;;) {
    if (io_.run_one_for(kIdleExit) != 0) continue;
    if (io_.stopped()) break;
    std::lock_guard lock(mu_);
    if (alive_ > base_) break;  // a surplus thread that found no work
  }
  std::lock_guard lock(mu_);
  --alive_;
  slot->done = true;
  wake_.notify_all();
}

void WorkerPool::monitor() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, kMonitorPeriod);
    if (stopping_) break;
    // Reap threads that left.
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
    std::size_t blocked = 0;
    for (const auto& s : slots_) {
      const std::int64_t since = s.busySince.load(std::memory_order_relaxed);
      if (since != 0 && since < limit) ++blocked;
    }
    while (alive_ - blocked < base_) spawnLocked();
  }
}

}  // namespace velmora::http
