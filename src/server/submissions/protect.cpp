// The submit secret, start and continue tokens, and the answer to the
// cross-origin preflight of the public routes (protect.hpp).
#include "server/submissions/protect.hpp"
#include "server/access.hpp"

#include <algorithm>

#include "http/respond.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/crypto.hpp"
#include "util/decimal.hpp"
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
  const std::optional<std::int64_t> parsed = util::decimal<std::int64_t>(stamp);
  if (!parsed) return &errStartInvalid;
  const std::int64_t ms = *parsed;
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

std::string Server::subToken(std::string_view id) { return labelledToken(kContinueLabel, id); }

std::string Server::labelledToken(std::string_view label, std::string_view id) {
  std::string data(label);
  data += id;
  return tokenMAC(submitSecret(), data);
}

// ---- Cross-origin preflight ----

void Server::publicPreflight(http::Response& w, http::Request&) {
  publicHeaders(w);
  w.setStatus(204);
}

}  // namespace velmora::server
