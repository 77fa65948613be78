// How SSO sessions end because of their provider: the back-channel logout
// route, the sign-out address at the provider, and the background check that
// asks the provider about each session about once an hour with its refresh
// token.
#include <chrono>
#include <deque>
#include <future>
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
constexpr std::uint64_t kBackchannelBody = 65536;
constexpr auto kCheckEvery = 5min;
constexpr std::int64_t kDueAfter = 3600;
constexpr int kPassLimit = 200;
// A provider outage keeps sessions this long after their last good check.
constexpr std::int64_t kKeepUnchecked = 24 * 3600;
// Successful checks are written beside the next refreshes, this many at a
// time: each write waits until it is on the disk, and writes that wait
// together share one sync, where one after the other would make the pass
// wait for the disk once per session.
constexpr std::size_t kWritesInFlight = 16;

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
    ev = client->VerifyLogoutToken(p, token);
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

  std::vector<std::int64_t> accounts;
  try {
    accounts = Store.EndSSOSessions(c->Provider.ID, ev.Subject, ev.SessionID);
  } catch (const std::exception& e) {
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
    return ssoClient(false).LogoutURL(p, s.IDToken, ssoBase(r) + "/");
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
  std::deque<std::future<void>> writes;
  const auto waitWrites = [&writes](std::size_t keep) {
    while (writes.size() > keep) {
      writes.front().get();
      writes.pop_front();
    }
  };
  const auto record = [&](const store::SSOSession& s, std::string sealed) {
    auto write = [this, hash = s.TokenHash, provider = s.Provider, sealed = std::move(sealed),
                  nowUnix] {
      try {
        Store.MarkSSOChecked(hash, sealed, nowUnix);
      } catch (const std::exception& e) {
        util::logf("sso {}: recording a session check failed: {}", provider, e.what());
      }
    };
    waitWrites(kWritesInFlight - 1);
    try {
      writes.push_back(std::async(std::launch::async, write));
    } catch (const std::system_error&) {
      write();  // no thread to spare: written here and now
    }
  };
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
      const std::string next = client->Refresh(p, refresh, s.Subject);
      record(s, encryptSecret(next, context));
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
  waitWrites(0);
}

}  // namespace velmora::server
