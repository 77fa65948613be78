// The login limiter: failed sign-in attempts per key within 15 minutes, kept
// in memory.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

namespace velmora::server {

/// Failed attempts by key. (Minimal for now; the counting comes with sign-in.)
class loginLimiter {
 public:
  explicit loginLimiter(std::function<std::chrono::system_clock::time_point()> now)
      : now_(std::move(now)) {}

 private:
  std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace velmora::server
