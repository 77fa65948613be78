// Lending read connections: idle ones first, new ones up to the pool's size.
#include "store/pool.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmora::store {

ReaderPool::ReaderPool(Opener open, std::size_t size)
    : open_(std::move(open)), size_(std::max<std::size_t>(size, 1)) {}

ReaderPool::Lease ReaderPool::acquire() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !idle_.empty() || opened_ < size_; });
  if (closed_) throw std::runtime_error("store: the database is closed");
  if (!idle_.empty()) {
    // The most recently used connection, whose pages are the warmest.
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(c));
  }
  ++opened_;
  lock.unlock();
  try {
    return Lease(*this, open_());
  } catch (...) {
    lock.lock();
    --opened_;
    changed_.notify_one();
    throw;
  }
}

void ReaderPool::giveBack(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(c));
  changed_.notify_all();
}

void ReaderPool::close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return idle_.size() == opened_; });
    closing.swap(idle_);
    opened_ = 0;
  }
  // Closing a connection may wait for the disk: outside the lock.
  closing.clear();
}

}  // namespace velmora::store
