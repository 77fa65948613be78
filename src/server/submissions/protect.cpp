// The submit secret, start and continue tokens, the rate limiter of the
// public routes and their cross-origin headers (protect.hpp).
#include "server/submissions/protect.hpp"

#include <algorithm>
#include <charconv>

#include "http/respond.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace velmora::server {
namespace {

// What a continue token signs before the submission id. Other kinds of
// capability tokens use labels of their own, so none passes for another;
// changing it invalidates every continue token issued before.
constexpr std::string_view kContinueLabel = "continue:";

// Beyond about the year 2255 a time in milliseconds no longer fits the
// clock's nanoseconds; no token of ours carries such a time.
constexpr std::int64_t kMaxTokenMS = 9'000'000'000'000;

// The 24 characters of a token: the first 18 bytes of the HMAC in URL-safe
// Base64 without padding.
std::string tokenMAC(std::string_view key, std::string_view data) {
  return util::base64URL(std::string_view(util::hmacSHA256(key, data)).substr(0, 18));
}

}  // namespace

// ---- Submit secret and tokens ----

const std::string& Server::submitSecret() {
  std::call_once(protect.secretOnce, [this] {
    std::string stored;
    try {
      stored = Store.Setting("submit_secret");
    } catch (const std::exception& e) {
      // An unreadable secret counts as none.
      util::logf("submit secret: {}", e.what());
    }
    if (!stored.empty()) {
      // A stored text that is not hexadecimal would leave an empty key, under
      // which anyone could sign; it is replaced like a missing one.
      if (auto bytes = util::decodeHex(stored); bytes && !bytes->empty()) {
        protect.secret = std::move(*bytes);
        return;
      }
    }
    std::string fresh = util::randomBytes(32);
    try {
      Store.SetSetting("submit_secret", util::hexLower(fresh));
    } catch (const std::exception& e) {
      // The tokens of this process verify until it ends; those issued after
      // the next start use whatever secret that start finds.
      util::logf("submit secret: {}", e.what());
    }
    protect.secret = std::move(fresh);
  });
  return protect.secret;
}

std::string Server::startToken(std::string_view subject, std::chrono::system_clock::time_point at) {
  const std::int64_t ms =
      std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::string stamp = std::to_string(ms);
  std::string data(subject);
  data += '|';
  data += stamp;
  return stamp + "." + tokenMAC(submitSecret(), data);
}

const StartError* Server::checkStart(std::string_view subject, std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return &errStartInvalid;
  const std::string_view stamp = token.substr(0, dot);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ms);
  if (ec != std::errc() || end != stamp.data() + stamp.size()) return &errStartInvalid;
  // The whole token is made again from its time and compared in full, so a
  // sign or leading zeros in the time fail like a wrong signature.
  const auto issued =
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
  if (!util::constantTimeEqual(startToken(subject, issued), token)) return &errStartInvalid;
  if (ms > kMaxTokenMS) return &errTooFast;
  if (ms < -kMaxTokenMS) return &errStartExpired;
  const auto age = now() - issued;
  // A time in the future is too young, never invalid.
  if (age < cfg.SubmitMinDelay) return &errTooFast;
  if (age > kStartTokenMaxAge) return &errStartExpired;
  return nullptr;
}

std::string Server::subToken(std::string_view id) {
  std::string data(kContinueLabel);
  data += id;
  return tokenMAC(submitSecret(), data);
}

// ---- Rate limiter ----

std::string limiterKey(std::string_view text) {
  return util::hexLower(std::string_view(util::sha256(text)).substr(0, 12));
}

void submitLimiter::prune(Entry& e, TimePoint cutoff) {
  // A hit exactly at the cutoff still counts.
  auto first =
      std::find_if(e.times.begin(), e.times.end(), [&](TimePoint t) { return t >= cutoff; });
  e.times.erase(e.times.begin(), first);
}

void submitLimiter::erase(Map::iterator it) {
  byAge_.erase(it->second.age);
  hits_.erase(it);
}

bool submitLimiter::allow(std::string_view key, TimePoint at, int limit) {
  const std::string hashed = limiterKey(key);
  std::lock_guard lock(mu_);
  const TimePoint cutoff = at - kWindow;
  auto it = hits_.find(hashed);
  std::size_t held = 0;
  if (it != hits_.end()) {
    prune(it->second, cutoff);
    held = it->second.times.size();
  }
  if (held >= static_cast<std::size_t>(std::max(limit, 0))) {
    // A refused hit is not recorded; a key left without hits goes at once.
    if (it != hits_.end() && held == 0) erase(it);
    return false;
  }
  if (it == hits_.end()) {
    it = hits_.try_emplace(hashed).first;
    it->second.age = byAge_.insert(byAge_.end(), &it->first);
  } else {
    byAge_.splice(byAge_.end(), byAge_, it->second.age);
  }
  it->second.times.push_back(at);

  if (hits_.size() > kSweepAbove) {
    // Keys are in the order of their newest hit, so those without a hit in
    // the window are all at the front.
    while (!byAge_.empty()) {
      auto oldest = hits_.find(*byAge_.front());
      if (oldest->second.times.back() >= cutoff) break;
      erase(oldest);
    }
  }
  while (hits_.size() > kMaxKeys) erase(hits_.find(*byAge_.front()));
  return true;
}

bool submitLimiter::full(std::string_view key, TimePoint at, int limit) {
  const std::string hashed = limiterKey(key);
  std::lock_guard lock(mu_);
  auto it = hits_.find(hashed);
  if (it == hits_.end()) return limit <= 0;
  const TimePoint cutoff = at - kWindow;
  const auto& times = it->second.times;
  const auto inWindow =
      std::count_if(times.begin(), times.end(), [&](TimePoint t) { return t >= cutoff; });
  return inWindow >= limit;
}

std::size_t submitLimiter::size() {
  std::lock_guard lock(mu_);
  return hits_.size();
}

// ---- Cross-origin headers ----

void publicHeaders(http::Response& w) {
  w.headers().set("Access-Control-Allow-Origin", "*");
  w.headers().set("Access-Control-Allow-Headers", "Content-Type");
  w.headers().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

http::Handler withPublicHeaders(std::string route, http::Handler h) {
  return [route = std::move(route), h = std::move(h)](http::Response& w, http::Request& r) {
    publicHeaders(w);
    // The outer boundary would undo the headers along with everything else
    // a failing handler set; this one keeps them.
    http::serveGuarded(h, w, r, route);
  };
}

void Server::publicPreflight(http::Response& w, http::Request&) {
  publicHeaders(w);
  w.setStatus(204);
}

}  // namespace velmora::server
