// Compiling fields' own patterns, and the cache that keeps them.
#include "forms/pattern.hpp"

namespace velmora::forms {
namespace {

// Room for a dozen of the largest patterns, or thousands of everyday ones.
constexpr std::size_t kCacheBytes = std::size_t{128} << 20;

std::shared_ptr<const RE2> compile(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(kPatternMaxMem);
  return std::make_shared<const RE2>("^(?:" + pattern + ")$", o);
}

}  // namespace

std::size_t PatternCache::estimate(const std::string& pattern, const RE2& re) {
  const int instructions = re.ProgramSize();  // -1 when it did not compile
  return (instructions > 0 ? static_cast<std::size_t>(instructions) * 8 : 0) + pattern.size() +
         16 * 1024;
}

std::shared_ptr<const RE2> PatternCache::get(const std::string& pattern) {
  {
    const std::lock_guard lock(mu_);
    if (const auto it = entries_.find(pattern); it != entries_.end()) {
      uses_.splice(uses_.begin(), uses_, it->second.use);
      return it->second.re;
    }
  }
  // Compiled outside the lock, so one slow pattern does not hold up others.
  std::shared_ptr<const RE2> re = compile(pattern);
  const std::size_t size = estimate(pattern, *re);
  const std::lock_guard lock(mu_);
  if (const auto it = entries_.find(pattern); it != entries_.end()) {
    // Another thread was quicker; keep one copy.
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return it->second.re;
  }
  if (size > maxBytes_) return re;
  while (bytes_ + size > maxBytes_) {
    const auto last = entries_.find(uses_.back());
    bytes_ -= last->second.bytes;
    entries_.erase(last);
    uses_.pop_back();
  }
  uses_.push_front(pattern);
  entries_.emplace(pattern, Entry{re, size, uses_.begin()});
  bytes_ += size;
  return re;
}

std::size_t PatternCache::bytes() const {
  const std::lock_guard lock(mu_);
  return bytes_;
}

bool PatternCache::holds(const std::string& pattern) const {
  const std::lock_guard lock(mu_);
  return entries_.contains(pattern);
}

std::shared_ptr<const RE2> userPattern(const std::string& pattern) {
  static PatternCache cache(kCacheBytes);
  return cache.get(pattern);
}

}  // namespace velmora::forms
