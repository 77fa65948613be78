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

// Beyond about the year 2255 (or before 1685) a time in milliseconds no
// longer fits the clock's nanoseconds; no token of ours carries such a time.
constexpr std::int64_t kMaxTokenMS = 9'000'000'000'000;

// The 24 characters of a token: the first 18 bytes of the HMAC in URL-safe
// Base64 without padding.
std::string tokenMAC(std::string_view key, std::string_view data) {
  return util::base64URL(std::string_view(util::hmacSHA256(key, data)).substr(0, 18));
}

// A start token: the time stamp as decimal text, ".", and its signature.
std::string signedStamp(std::string_view secret, std::string_view subject, std::string_view stamp) {
  std::string data(subject);
  data += '|';
  data += stamp;
  std::string token(stamp);
  token += '.';
  token += tokenMAC(secret, data);
  return token;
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
  return signedStamp(submitSecret(), subject, std::to_string(ms));
}

const StartError* Server::checkStart(std::string_view subject, std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return &errStartInvalid;
  const std::string_view stamp = token.substr(0, dot);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ms);
  if (ec != std::errc() || end != stamp.data() + stamp.size()) return &errStartInvalid;
  // The whole token is made again from its time and compared in full, so a
  // sign or leading zeros in the time fail like a wrong signature. It is
  // signed as decimal text: the time is not converted before it is known to
  // lie where the clock can count it.
  if (!util::constantTimeEqual(signedStamp(submitSecret(), subject, std::to_string(ms)), token)) {
    return &errStartInvalid;
  }
  if (ms > kMaxTokenMS) return &errTooFast;
  if (ms < -kMaxTokenMS) return &errStartExpired;
  // Both times lie within the clock's range, so their difference in
  // milliseconds cannot overflow; in nanoseconds it could.
  const std::int64_t nowMS =
      std::chrono::floor<std::chrono::milliseconds>(now().time_since_epoch()).count();
  const std::int64_t age = nowMS - ms;
  // Whole milliseconds below a minimum of any precision: below its ceiling.
  const std::int64_t minMS =
      std::chrono::ceil<std::chrono::milliseconds>(cfg.SubmitMinDelay).count();
  // A time in the future is too young, never invalid.
  if (age < minMS) return &errTooFast;
  if (age > std::chrono::milliseconds(kStartTokenMaxAge).count()) return &errStartExpired;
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

bool submitLimiter::allow(std::string_view key, TimePoint at, int limit) {
  const SlidingWindow::Limit l{limiterKey(key), limit};
  return hits_.admit({&l, 1}, at);
}

bool submitLimiter::full(std::string_view key, TimePoint at, int limit) {
  return hits_.count(limiterKey(key), at) >= static_cast<std::size_t>(std::max(limit, 0));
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
