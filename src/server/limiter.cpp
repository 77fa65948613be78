// The reservation of login attempts on the sliding window, and the public
// endpoints' limiter (limiter.hpp).
#include "server/limiter.hpp"

#include <algorithm>

#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velmora::server {

// ---- Login attempts ----

std::optional<loginLimiter::Attempt> loginLimiter::reserve(const std::vector<Limit>& limits) {
  // One clock reading serves both the admission and the Attempt, because takeBack finds a hit by
  // the time it was recorded at.
  const TimePoint at = now();
  if (!fails.admit(limits, at)) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(limits.size());
  for (const auto& l : limits) keys.push_back(l.key);
  return Attempt(this, std::move(keys), at);
}

// The moved-from object loses its owner, so its destructor takes nothing back. Without that, the
// temporary in reserve would release the reservation as soon as it had been moved into the
// optional.
loginLimiter::Attempt::Attempt(Attempt&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), keys_(std::move(o.keys_)), at_(o.at_) {}

loginLimiter::Attempt::~Attempt() {
  if (owner_ != nullptr) owner_->fails.takeBack(keys_, at_);
}

// ---- The public endpoints' limiter ----

std::string limiterKey(std::string_view text) {
  return util::hexLower(std::string_view(util::sha256(text)).substr(0, 12));
}

bool submitLimiter::allow(std::string_view key, TimePoint at, int limit) {
  const SlidingWindow::Limit l{limiterKey(key), limit};
  return hits_.admit({&l, 1}, at);
}

void submitLimiter::takeBack(std::string_view key, TimePoint at) {
  const std::string k = limiterKey(key);
  hits_.takeBack({&k, 1}, at);
}

bool submitLimiter::full(std::string_view key, TimePoint at, int limit) {
  // A limit of zero or less becomes 0, so even a key without hits is full, and a negative number
  // never turns into a huge size_t.
  return hits_.count(limiterKey(key), at) >= static_cast<std::size_t>(std::max(limit, 0));
}

}  // namespace velmora::server
