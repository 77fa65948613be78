// The sliding window of the login limiter, its sweep and the reservation of
// attempts.
#include "server/auth/limiter.hpp"

#include <algorithm>

namespace velmora::server {

// Two structures are kept in step: `fails` maps a key to its failure times, and `byAge` orders the
// same keys by newest failure. `reserve` checks all keys, counts the attempt and sweeps under one
// lock; the returned `Attempt` calls `release` when destroyed, unless it was kept as a failure.
// Here the list node goes first, because it is reached through the map entry.
void loginLimiter::erase(Map::iterator it) {
  byAge.erase(it->second.age);
  fails.erase(it);
}

std::size_t loginLimiter::recent(const std::string& key, TimePoint at) {
  auto it = fails.find(key);
  if (it == fails.end()) return 0;
  auto& list = it->second.times;
  const TimePoint cutoff = at - kWindow;
  // An entry exactly at the cutoff still counts.
  auto first = std::find_if(list.begin(), list.end(), [&](TimePoint t) { return t >= cutoff; });
  if (first == list.end()) {
    erase(it);
    return 0;
  }
  list.erase(list.begin(), first);
  return list.size();
}

void loginLimiter::record(const std::string& key, TimePoint at) {
  auto it = fails.find(key);
  if (it == fails.end()) {
    it = fails.emplace(key, Entry{}).first;
    // Points to the map's own key, since the parameter may not live as long.
    it->second.age = byAge.insert(byAge.end(), &it->first);
  } else {
    // Splicing moves the node itself, so the stored `age` iterator stays valid.
    byAge.splice(byAge.end(), byAge, it->second.age);
  }
  it->second.times.push_back(at);
}

void loginLimiter::sweep(TimePoint at) {
  const TimePoint cutoff = at - kWindow;
  while (!byAge.empty()) {
    auto it = fails.find(*byAge.front());
    // Once the front key is recent enough, all behind it are too, so the walk can stop.
    if (fails.size() <= kMaxKeys && it->second.times.back() >= cutoff) break;
    erase(it);
  }
}

std::optional<loginLimiter::Attempt> loginLimiter::reserve(const std::vector<Limit>& limits) {
  std::lock_guard lock(mu);
  const TimePoint at = now();
  for (const auto& l : limits) {
    // With a threshold of 10, the tenth attempt sees 9 and passes, and the eleventh is blocked. A
    // negative threshold becomes 0 and blocks at once; cast directly, it would be huge and never
    // block.
    if (recent(l.key, at) >= static_cast<std::size_t>(std::max(l.threshold, 0))) {
      return std::nullopt;
    }
  }
  std::vector<std::string> keys;
  keys.reserve(limits.size());
  for (const auto& l : limits) {
    record(l.key, at);
    keys.push_back(l.key);
  }
  sweep(at);
  return Attempt(this, std::move(keys), at);
}

void loginLimiter::release(const std::vector<std::string>& keys, TimePoint at) {
  std::lock_guard lock(mu);
  for (const auto& k : keys) {
    auto it = fails.find(k);
    if (it == fails.end()) continue;  // aged out or swept meanwhile
    auto& list = it->second.times;
    // The latest entry of that time: entries of equal time are alike.
    auto pos = std::find(list.rbegin(), list.rend(), at);
    if (pos == list.rend()) continue;
    // The base of a reverse iterator lies one past its element, hence the step.
    list.erase(std::next(pos).base());
    if (list.empty()) erase(it);
  }
}

std::size_t loginLimiter::size() {
  std::lock_guard lock(mu);
  return fails.size();
}

// The source must lose its owner: `reserve` destroys a moved-from `Attempt` while holding `mu`,
// and a release there would lock it again.
loginLimiter::Attempt::Attempt(Attempt&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), keys_(std::move(o.keys_)), at_(o.at_) {}

loginLimiter::Attempt::~Attempt() {
  if (owner_ != nullptr) owner_->release(keys_, at_);
}

}  // namespace velmora::server
