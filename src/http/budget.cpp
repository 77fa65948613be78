#include "http/budget.hpp"

#include <vector>

namespace velmora::http {

void ReadAheadBudget::dropWaits() {
  // The queued callbacks may hold the last references to their connections,
  // whose destructors give back to this budget: let them go outside the lock.
  std::deque<Wait> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waits_);
  }
}

bool ReadAheadBudget::take(const void* owner, std::size_t n, std::function<void()> granted) {
  std::lock_guard lock(mu_);
  if (used_ + n <= limit_) {
    used_ += n;
    return true;
  }
  waits_.push_back({owner, n, std::move(granted)});
  return false;
}

bool ReadAheadBudget::cancel(const void* owner) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
      if (it->owner != owner) continue;
      dropped = std::move(it->granted);
      waits_.erase(it);
      break;
    }
  }
  return static_cast<bool>(dropped);
}

void ReadAheadBudget::give(std::size_t n) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(n, used_);
    // Oldest first; a wait that does not fit yet keeps its place, but the
    // smaller ones behind it may go, so that a short sign-in does not wait
    // for room for a long body.
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (used_ + it->bytes > limit_) {
        ++it;
        continue;
      }
      used_ += it->bytes;
      ready.push_back(std::move(it->granted));
      it = waits_.erase(it);
    }
  }
  for (auto& f : ready) f();
}

std::size_t ReadAheadBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace velmora::http
