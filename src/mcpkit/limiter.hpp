// The fixed-window request counter of the MCP endpoint: each key gets at most
// the limit of requests in a window that opens with its first request.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmora::mcpkit {

class limiter {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;

  /// `maxKeys` 0: the map grows with the callers of one window. Above 0 it
  /// holds at most that many keys: when a new key finds it full, ended
  /// windows go first, then the window that opened earliest.
  explicit limiter(std::size_t maxKeys = 0) : maxKeys_(maxKeys) {}

  /// Counts a request of the key and says whether it is admitted.
  bool allow(const std::string& key, time_point now, int limit, duration length);
  /// Whether the key has used up its current window, without counting.
  bool exhausted(const std::string& key, time_point now, int limit, duration length);
  /// The number of keys held.
  std::size_t size();

 private:
  struct window {
    time_point start;
    int n = 0;
  };
  void sweep(time_point now, duration length);

  std::mutex mu;
  std::unordered_map<std::string, window> hits;
  time_point clean{};
  const std::size_t maxKeys_;
};

}  // namespace velmora::mcpkit
