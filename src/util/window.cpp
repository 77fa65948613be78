// The sliding window with its sweep and its cap (window.hpp).
#include "util/window.hpp"

#include <algorithm>

namespace velmora::util {

SlidingWindow::SlidingWindow(std::chrono::nanoseconds window, std::size_t maxKeys,
                             std::size_t sweepAbove)
    : window_(window), maxKeys_(maxKeys), sweepAbove_(sweepAbove) {}

void SlidingWindow::refile(Entry& e) {
  // A limit of zero or less counts as 0, so such a key is limited at once. With a limit of 3, the
  // third hit makes it limited.
  const bool limited = e.times.size() >= static_cast<std::size_t>(std::max(e.limit, 0));
  Ages& to = limited ? limited_ : quiet_;
  // Splicing keeps the node, so `e.age` stays valid. The list to take it from is named by the old
  // `e.limited`, which is why the flag changes only afterwards.
  to.splice(to.end(), e.limited ? limited_ : quiet_, e.age);
  e.limited = limited;
}

// The list node goes first: the entry holds the iterator to it, and the node points to the entry's
// key.
void SlidingWindow::erase(Map::iterator it) {
  (it->second.limited ? limited_ : quiet_).erase(it->second.age);
  entries_.erase(it);
}

bool SlidingWindow::prune(Map::iterator it, TimePoint cutoff) {
  Entry& e = it->second;
  // A hit exactly at the cutoff still counts.
  const auto first =
      std::find_if(e.times.begin(), e.times.end(), [&](TimePoint t) { return t >= cutoff; });
  if (first == e.times.end()) {
    erase(it);
    return false;
  }
  if (first != e.times.begin()) {
    e.times.erase(e.times.begin(), first);
    // Fewer hits may make a limited key quiet again.
    if (e.limited) refile(e);
  }
  return true;
}

void SlidingWindow::sweep(TimePoint cutoff) {
  for (Ages* list : {&quiet_, &limited_}) {
    while (!list->empty()) {
      auto it = entries_.find(*list->front());
      if (it->second.times.back() >= cutoff) break;
      erase(it);
    }
  }
}

// Checks every key before recording under the first, so a refusal by the last key leaves no hit
// under the others. `fresh` counts the keys that hold no hit, since they need a new entry in the
// recording loop.
bool SlidingWindow::admit(std::span<const Limit> limits, TimePoint at) {
  std::lock_guard lock(mu_);
  const TimePoint cutoff = at - window_;
  std::size_t fresh = 0;
  for (const Limit& l : limits) {
    auto it = entries_.find(l.key);
    const std::size_t held =
        it != entries_.end() && prune(it, cutoff) ? it->second.times.size() : 0;
    if (held == 0) ++fresh;
    if (held < static_cast<std::size_t>(std::max(l.limit, 0))) continue;
    if (held > 0 && l.limit < it->second.limit) {
      // Asked with a lower limit than before: limited from now on.
      it->second.limit = l.limit;
      refile(it->second);
    }
    return false;
  }

  // With a cap of 3, three keys held and one new, a single quiet key must go.
  if (fresh > 0 && entries_.size() + fresh > maxKeys_) {
    sweep(cutoff);
    const auto ours = [&](const std::string* key) {
      return std::any_of(limits.begin(), limits.end(),
                         [&](const Limit& l) { return l.key == *key; });
    };
    auto next = quiet_.begin();
    while (entries_.size() + fresh > maxKeys_) {
      // The keys of this hit keep their counts.
      while (next != quiet_.end() && ours(*next)) ++next;
      if (next == quiet_.end()) return false;
      // Steps on before the erase, which frees the list node `next` stood on.
      const std::string* key = *next++;
      erase(entries_.find(*key));
    }
  }

  for (const Limit& l : limits) {
    auto [it, added] = entries_.try_emplace(l.key);
    Entry& e = it->second;
    if (added) {
      e.limit = l.limit;
      // Starts in `quiet_` to match the default `limited = false`; `refile` below takes the node
      // out of the list that flag names.
      e.age = quiet_.insert(quiet_.end(), &it->first);
    } else {
      e.limit = std::min(e.limit, l.limit);
    }
    e.times.push_back(at);
    refile(e);
  }
  if (entries_.size() > sweepAbove_) sweep(cutoff);
  return true;
}

std::size_t SlidingWindow::count(const std::string& key, TimePoint at) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  const TimePoint cutoff = at - window_;
  const auto& times = it->second.times;
  return static_cast<std::size_t>(
      std::count_if(times.begin(), times.end(), [&](TimePoint t) { return t >= cutoff; }));
}

void SlidingWindow::takeBack(std::span<const std::string> keys, TimePoint at) {
  std::lock_guard lock(mu_);
  for (const auto& k : keys) {
    auto it = entries_.find(k);
    if (it == entries_.end()) continue;  // aged out or swept meanwhile
    auto& times = it->second.times;
    // The latest hit of that time: hits of equal time are alike.
    const auto pos = std::find(times.rbegin(), times.rend(), at);
    if (pos == times.rend()) continue;
    // A reverse iterator's base is one element further on, so stepping first lands on the hit
    // found: in {1, 2, 2, 5} with `at` 2, the second 2 goes.
    times.erase(std::next(pos).base());
    if (times.empty()) {
      // An entry without hits would break `sweep`, which reads `times.back()`.
      erase(it);
    } else if (it->second.limited) {
      refile(it->second);
    }
  }
}

std::size_t SlidingWindow::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace velmora::util
