/*
 * The public methods each take the mutex, which sweep leaves to its caller; allow sweeps once more
 * than length has passed since the last sweep, and again when a new key meets a full map.
 */
#include "mcpkit/limiter.hpp"

#include <algorithm>

namespace velmora::mcpkit {

void limiter::sweep(time_point now, duration length) {
  std::erase_if(hits, [&](const auto& kv) { return now - kv.second.start >= length; });
  clean = now;
}

bool limiter::allow(const std::string& key, time_point now, int limit, duration length) {
  std::lock_guard lock(mu);
  if (now - clean > length) sweep(now, length);
  auto it = hits.find(key);
  if (it == hits.end() && maxKeys_ > 0 && hits.size() >= maxKeys_) {
    sweep(now, length);
    if (hits.size() >= maxKeys_) {
      hits.erase(std::min_element(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
        return a.second.start < b.second.start;
      }));
    }
  }
  if (it == hits.end()) it = hits.emplace(key, window{now, 0}).first;
  window& w = it->second;
  // A window ends exactly length after it opened: with length 600 s, a request at 599 s still
  // counts in it and one at 600 s opens a new one.
  if (now - w.start >= length) w = {now, 0};
  if (w.n >= limit) return false;
  ++w.n;
  return true;
}

bool limiter::exhausted(const std::string& key, time_point now, int limit, duration length) {
  std::lock_guard lock(mu);
  const auto it = hits.find(key);
  return it != hits.end() && now - it->second.start < length && it->second.n >= limit;
}

std::size_t limiter::size() {
  std::lock_guard lock(mu);
  return hits.size();
}

}  // namespace velmora::mcpkit
