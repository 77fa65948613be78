// How SSO sessions end because of their provider: the back-channel logout
// route, the sign-out address at the provider, and the background check that
// asks the provider about each session about once an hour with its refresh
// token.
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>

#include "http/path.hpp"
#include "http/respond.hpp"
#include "server/background.hpp"
#include "server/limiter.hpp"
#include "server/server.hpp"
#include "server/sso/sso.hpp"
#include "sso/client.hpp"
#include "store/store.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "workflows/context.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;

constexpr int kBackchannelLimit = 60;
// The most time one call to the provider may take, whatever its requests:
// the refresh of a session check, the sign-out address, the check of a
// logout token.
constexpr auto kRefreshLimit = 15s;
constexpr auto kLogoutURLLimit = 5s;
constexpr auto kLogoutTokenLimit = 15s;
constexpr std::uint64_t kBackchannelBody = 65536;
constexpr auto kCheckEvery = 5min;
constexpr std::int64_t kDueAfter = 3600;
constexpr int kPassLimit = 200;
// A provider outage keeps sessions this long after their last good check.
constexpr std::int64_t kKeepUnchecked = 24 * 3600;

// Writes successful checks beside the next refreshes. Checks that arrive
// while a write is on its way to the disk go together into the next one, so
// a pass waits for the disk a few times rather than once per session, and a
// rotated refresh token still reaches the disk soon after the provider
// handed it out.
class CheckWriter {
 public:
  CheckWriter(store::Store& st, std::int64_t at) : store_(st), at_(at) {}
  CheckWriter(const CheckWriter&) = delete;
  CheckWriter& operator=(const CheckWriter&) = delete;
  ~CheckWriter() { finish(); }

  void add(store::SSOCheck check, std::string provider) {
    std::unique_lock lock(mu_);
    pending_.push_back({std::move(check), std::move(provider)});
    if (writing_) return;
    writing_ = true;
    lock.unlock();
    try {
      writer_ = std::async(std::launch::async, [this] { drain(); });
    } catch (const std::system_error&) {
      drain();  // no thread to spare: written here and now
    }
  }

  /// Waits until every check handed in is written.
  void finish() noexcept {
    if (writer_.valid()) writer_.wait();
  }

 private:
  struct Pending {
    store::SSOCheck check;
    std::string provider;
  };

  void drain() {
    std::unique_lock lock(mu_);
    while (!pending_.empty()) {
      std::vector<Pending> batch = std::move(pending_);
      pending_.clear();
      lock.unlock();
      write(batch);
      lock.lock();
    }
    writing_ = false;
  }

  void write(const std::vector<Pending>& batch) {
    std::vector<store::SSOCheck> checks;
    checks.reserve(batch.size());
    for (const Pending& p : batch) checks.push_back(p.check);
    try {
      store_.MarkSSOChecked(checks, at_);
    } catch (const std::exception& e) {
      for (const Pending& p : batch) {
        util::logf("sso {}: recording a session check failed: {}", p.provider, e.what());
      }
    }
  }

  store::Store& store_;
  const std::int64_t at_;
  std::mutex mu_;
  std::vector<Pending> pending_;
  bool writing_ = false;
  std::future<void> writer_;
};

// The first value of `name` in a URL-encoded form; "" when there is none.
std::string formValue(std::string_view body, std::string_view name) {
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = http::decodeQueryComponent(pair.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return "";
    return http::decodeQueryComponent(pair.substr(eq + 1)).value_or("");
  }
  return "";
}

bool isFormBody(const http::Request& r) {
  std::string type(r.headers().get("Content-Type"));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return type == "application/x-www-form-urlencoded";
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void Server::ssoBackchannel(http::Response& w, http::Request& r) {
  // Nothing of a logout answer may be kept by a cache along the way.
  w.headers().set("Cache-Control", "no-store");
  if (!submits.allow("backchannel|" + limitIP(r), now(), kBackchannelLimit)) {
    return http::writeCode(w, 429, "sso.tooManyRequests", "too many requests");
  }
  const auto c = findProvider(ssoAll(), r.pathValue("id"));
  if (!c) return http::writeCode(w, 400, "sso.providerUnknown", "unknown provider");

  const auto invalid = [&w](std::string_view code) {
    http::writeCode(w, 400, std::string(code), "invalid logout token");
  };
  std::string token;
  if (isFormBody(r)) {
    r.limitBody(kBackchannelBody);
    try {
      token = formValue(r.readAll(), "logout_token");
    } catch (const http::BodyReadError&) {
      return invalid("sso.logoutTokenInvalid");
    }
  }
  sso::Provider p;
  sso::Client* client = nullptr;
  try {
    p = ssoProvider(*c);
    client = &ssoClient(false);
  } catch (const std::exception&) {
    return invalid("sso.logoutTokenInvalid");
  }
  if (token.empty()) return invalid("sso.logoutTokenInvalid");

  sso::LogoutEvent ev;
  try {
    ev = client->VerifyLogoutToken(p, token, sso::within(kLogoutTokenLimit));
  } catch (const std::exception& e) {
    // The reason stays here: a caller probing tokens learns only the code.
    const auto coded = apierr::As(e);
    const std::string code = coded && coded->Code == "sso.discoveryFailed"
                                 ? "sso.discoveryFailed"
                                 : "sso.logoutTokenInvalid";
    logSSO(&r, "back-channel logout rejected", "", *c,
           std::make_exception_ptr(sso::Error(code, "invalid logout token")));
    return invalid(code);
  }

  // A token ends sessions once: whoever captured it cannot end a later
  // session of that login with it again.
  const std::string once = limiterKey(
      c->Provider.ID + "|" + (ev.TokenID.empty() ? "token|" + token : "jti|" + ev.TokenID));
  const auto at = now();
  const SlidingWindow::Limit onceLimit{once, 1};
  if (!ssoState.usedLogoutTokens.admit({&onceLimit, 1}, at)) {
    logSSO(&r, "back-channel logout rejected", "", *c,
           std::make_exception_ptr(sso::Error("sso.logoutTokenInvalid", "invalid logout token")));
    return invalid("sso.logoutTokenInvalid");
  }

  std::vector<std::int64_t> accounts;
  try {
    accounts = Store.EndSSOSessions(c->Provider.ID, ev.Subject, ev.SessionID);
  } catch (const std::exception& e) {
    // The provider may send the token again.
    ssoState.usedLogoutTokens.takeBack({&once, 1}, at);
    util::logf("sso {}: back-channel logout failed: {}", c->Provider.ID, e.what());
    return http::writeCode(w, 500, "common.internalError", "internal error");
  }
  for (const std::int64_t id : accounts) {
    try {
      logSSO(&r, "back-channel logout", Store.GetUser(id).Username, *c, nullptr);
    } catch (const std::exception&) {
      // An account deleted meanwhile has no name to log.
    }
  }
  w.setStatus(200);
}

std::string Server::ssoLogoutURL(const http::Request& r, const store::SSOSession& s) {
  const auto c = findProvider(ssoAll(), s.Provider);
  if (!c || !c->LogoutAtProvider) return "";
  try {
    const sso::Provider p = ssoProvider(*c);
    return ssoClient(false).LogoutURL(p, s.IDToken, ssoBase(r) + "/", sso::within(kLogoutURLLimit));
  } catch (const std::exception& e) {
    // The local sign-out goes on without the provider's.
    util::logf("sso {}: no sign-out address: {}", c->Provider.ID, e.what());
    return "";
  }
}

void Server::SSOSessionChecker(const workflows::Context& ctx) {
  checkSSOSessions(ctx, now());
  tickerLoop(contextClock(ctx), kCheckEvery, [&] { checkSSOSessions(ctx, now()); });
}

void Server::endSSOSession(const store::SSOSession& s, std::string_view reason) {
  try {
    Store.DeleteSessionHash(s.TokenHash);
  } catch (const std::exception& e) {
    util::logf("sso {}: deleting a session failed: {}", s.Provider, e.what());
  }
  std::string who = "an account";
  try {
    who = util::quote(Store.GetUser(s.UserID).Username);
  } catch (const std::exception&) {
    // Named by the words above.
  }
  util::logf("sso {}: session of {} ended ({})", s.Provider, who, reason);
}

void Server::checkSSOSessions(const workflows::Context& ctx,
                              std::chrono::system_clock::time_point at) {
  const std::int64_t nowUnix = unixSeconds(at);
  std::vector<store::SSOSession> due;
  sso::Client* client = nullptr;
  try {
    due = Store.DueSSOSessions(nowUnix - kDueAfter, kPassLimit);
    if (due.empty()) return;
    client = &ssoClient(false);
  } catch (const std::exception&) {
    // The next pass tries again.
    return;
  }
  CheckWriter checked(Store, nowUnix);
  for (const store::SSOSession& s : due) {
    if (ctx.done()) break;
    const auto keepOrEnd = [&](const std::exception& failure) {
      if (nowUnix - s.CheckedAt < kKeepUnchecked) {
        util::logf("sso {}: session check failed (kept): {}", s.Provider, failure.what());
      } else {
        endSSOSession(s, "unchecked_too_long");
      }
    };
    // The provider is read anew for each session. A failed read of the
    // stored ones is no news about this provider: the session is treated as
    // after a failed check, never ended as if its provider were gone.
    std::optional<ssoConfig> c;
    try {
      c = findProvider(ssoEnvHas(s.Provider) ? ssoEnv : ssoStored(), s.Provider);
    } catch (const std::exception& e) {
      keepOrEnd(e);
      continue;
    }
    if (!c || !c->Enabled) {
      endSSOSession(s, "provider_removed");
      continue;
    }
    sso::Provider p;
    try {
      p = ssoProvider(*c);
    } catch (const std::exception& e) {
      keepOrEnd(e);
      continue;
    }
    const std::string context = ssoRefreshContext(s.Provider, s.Subject);
    std::string refresh;
    try {
      refresh = decryptSecret(s.Refresh, context);
    } catch (const std::exception&) {
      endSSOSession(s, "refresh_unreadable");
      continue;
    }
    try {
      const std::string next = client->Refresh(p, refresh, s.Subject, sso::within(kRefreshLimit));
      checked.add({s.TokenHash, encryptSecret(next, context)}, s.Provider);
    } catch (const sso::Error& e) {
      if (e.Code == "sso.revoked") {
        endSSOSession(s, "revoked");
      } else {
        keepOrEnd(e);
      }
    } catch (const std::exception& e) {
      keepOrEnd(e);
    }
  }
  checked.finish();
}

}  // namespace velmora::server
