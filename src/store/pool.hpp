// The read connections of the store: a small pool, opened as needed, from
// which each read outside a transaction borrows one connection for the length
// of one statement. Writes and transactions never use it (store.hpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "store/db.hpp"

namespace velmora::store {

class ReaderPool {
 public:
  /// Opens one more read connection; called outside the pool's lock.
  using Opener = std::function<std::unique_ptr<Connection>()>;

  /// A pool of at most `size` connections (at least one), none open yet.
  ReaderPool(Opener open, std::size_t size);
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  /// A borrowed connection, handed back when the lease ends.
  class Lease {
   public:
    Lease(ReaderPool& pool, std::unique_ptr<Connection> c) : pool_(&pool), c_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (c_) pool_->giveBack(std::move(c_));
    }
    Connection& operator*() const { return *c_; }
    Connection* operator->() const { return c_.get(); }

   private:
    ReaderPool* pool_;
    std::unique_ptr<Connection> c_;
  };

  /// An idle connection, a newly opened one while the pool is below its size,
  /// or else the first one handed back. Throws once the pool is closed, and
  /// the opener's error when a new connection cannot be opened.
  Lease acquire();

  /// Closes every connection, waiting for those lent out; later `acquire`
  /// calls throw. Closing twice is harmless.
  void close();

 private:
  void giveBack(std::unique_ptr<Connection> c);

  Opener open_;
  const std::size_t size_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t opened_ = 0;  // idle, lent out or being opened
  bool closed_ = false;
};

}  // namespace velmora::store
