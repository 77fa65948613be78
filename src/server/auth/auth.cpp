// Setup, sign-in, sign-out and the change of one's own password, with the
// session cookie and the checks of user names and passwords. Account and token
// administration is in users.cpp; the counting of failures in limiter.cpp.
#include "server/auth/auth.hpp"

#include <optional>

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "http/cookies.hpp"
#include "http/respond.hpp"
#include "server/server.hpp"
#include "store/password.hpp"
#include "store/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/fold.hpp"
#include "util/log.hpp"
#include "util/space.hpp"

namespace velmora::server {
namespace {

constexpr std::size_t kUsernameMaxBytes = 64;
constexpr std::size_t kPasswordMinBytes = 8;

// Failures within the window that block a key.
constexpr int kClientLimit = 10;
constexpr int kUserLimit = 30;
constexpr int kPasswordLimit = 10;

http::HttpError tooManyAttempts() {
  return http::HttpError(429, "auth.tooManyAttempts", "too many failed attempts, try again later");
}

// The answer of setup and sign-in: the account under "user".
struct userAnswer {
  store::User user;
};

constexpr auto jsonFields(const userAnswer*) {
  return std::tuple{json::field("user", &userAnswer::user)};
}

struct demoAnswer {
  bool demo = true;
  store::User user;
};

constexpr auto jsonFields(const demoAnswer*) {
  return std::tuple{json::field("demo", &demoAnswer::demo), json::field("user", &demoAnswer::user)};
}

// The answer of `authStatus`. Its keys stand in byte order, like those of
// any answer whose keys come and go; the account keeps its own field order.
struct statusAnswer {
  std::optional<boost::json::object> remote;
  bool setupRequired = false;
  std::optional<bool> setupTokenRequired;
  std::optional<boost::json::array> sso;
  std::optional<store::User> user;
  std::optional<std::string> version;
};

constexpr auto jsonFields(const statusAnswer*) {
  return std::tuple{
      json::field("remote", &statusAnswer::remote, json::omitEmpty),
      json::field("setup_required", &statusAnswer::setupRequired),
      json::field("setup_token_required", &statusAnswer::setupTokenRequired, json::omitEmpty),
      json::field("sso", &statusAnswer::sso, json::omitEmpty),
      json::field("user", &statusAnswer::user),
      json::field("version", &statusAnswer::version, json::omitEmpty)};
}

struct setupBody {
  std::string Username;
  std::string Password;
  std::string SetupToken;
  bool Demo = false;
};

constexpr auto jsonFields(const setupBody*) {
  return std::tuple{
      json::field("username", &setupBody::Username), json::field("password", &setupBody::Password),
      json::field("setup_token", &setupBody::SetupToken), json::field("demo", &setupBody::Demo)};
}

struct passwordBody {
  std::string Current;
  std::string New;
};

constexpr auto jsonFields(const passwordBody*) {
  return std::tuple{json::field("current", &passwordBody::Current),
                    json::field("new", &passwordBody::New)};
}

bool isNotFound(const apierr::Error& e) { return e.Code == "common.notFound"; }

}  // namespace

// ---- Shared pieces ----

void Server::setSessionCookie(http::Response& w, const http::Request& r, std::string_view token,
                              int maxAge) {
  if (maxAge < 0) {
    token = "";
    maxAge = 0;
  }
  std::string cookie =
      fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly", kSessionCookie, token, maxAge);
  if (secureRequest(r)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.headers().add("Set-Cookie", std::move(cookie));
}

void validNewPassword(std::string_view password) {
  if (password.size() < kPasswordMinBytes) {
    throw http::HttpError(400, "auth.passwordTooShort", "password must have at least 8 characters",
                          apierr::ParamMap{{"min", kPasswordMinBytes}});
  }
  if (password.size() > store::kPasswordMaxBytes) {
    throw http::HttpError(400, "auth.passwordTooLong", "password must have at most 72 bytes",
                          apierr::ParamMap{{"max", store::kPasswordMaxBytes}});
  }
}

void validCredentials(credentials& c) {
  c.Username = std::string(util::trimSpace(c.Username));
  if (c.Username.empty() || c.Username.size() > kUsernameMaxBytes) {
    throw http::HttpError(400, "user.usernameRequired", "username required (max 64 chars)",
                          apierr::ParamMap{{"max", kUsernameMaxBytes}});
  }
  validNewPassword(c.Password);
}

std::string userLimitKey(std::string_view username) {
  return "user:" + util::hexLower(util::sha256(util::toLower(util::trimSpace(username))));
}

void Server::startSession(http::Response& w, const http::Request& r, const store::User& u) {
  const std::string token = Store.CreateSession(u.ID);
  setSessionCookie(w, r, token, static_cast<int>(store::kSessionSeconds));
  http::writeJSON(w, 200, userAnswer{u});
}

// ---- Handlers ----

void Server::authStatus(http::Response& w, http::Request& r) {
  const std::int64_t count = Store.UserCount();
  statusAnswer out;
  out.setupRequired = count == 0;
  if (count > 0) {
    out.sso = ssoButtons();
  } else {
    out.setupTokenRequired = !cfg.SetupToken.empty();
  }
  const principal* p = principalFrom(r);
  if (p != nullptr && p->User) {
    out.user = *p->User;
    try {
      out.user = Store.GetUser(p->User->ID);
    } catch (const std::exception& e) {
      // The account as the session lookup gave it.
      util::logf("auth status: reading account {} failed: {}", p->User->ID, e.what());
    }
    out.version = cfg.Version;
    if (const auto rem = activeRemote(r)) {
      out.remote = boost::json::object{{"id", rem->ID}, {"name", rem->Name}, {"url", rem->URL}};
    }
  }
  http::writeJSON(w, 200, out);
}

void Server::authSetup(http::Response& w, http::Request& r) {
  setupBody body;
  http::decode(w, r, body);

  if (!cfg.SetupToken.empty()) {
    const std::string_view offered =
        body.SetupToken.empty() ? r.headers().get("X-VL-Setup-Token") : body.SetupToken;
    auto attempt = auth.limiter.reserve({{limitIP(r), kClientLimit}});
    if (!attempt) throw tooManyAttempts();
    if (!util::constantTimeEqual(offered, cfg.SetupToken)) {
      attempt->failed();
      throw http::HttpError(403, "setup.tokenInvalid",
                            "the setup token (VL_SETUP_TOKEN) is missing or wrong");
    }
  }

  credentials creds{std::move(body.Username), std::move(body.Password)};
  validCredentials(creds);

  // Held until the answer is written: two setups never both find no account.
  std::lock_guard lock(auth.setupMu);
  if (Store.UserCount() > 0) throw http::HttpError(409, "auth.setupDone", "setup already done");
  const store::User u = Store.CreateUser(creds.Username, creds.Password);
  if (!body.Demo) {
    startSession(w, r, u);
    return;
  }

  const std::string token = Store.CreateSession(u.ID);
  setSessionCookie(w, r, token, static_cast<int>(store::kSessionSeconds));
  try {
    installDemo(baseURL(r), u.ID);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    util::logf("setup: {}", text);
    http::writeCode(w, 500, "setup.demoFailed",
                    "the account was created, but the example data could not be added: " + text,
                    "error", text);
    return;
  }
  http::writeJSON(w, 200, demoAnswer{true, u});
}

void Server::authLogin(http::Response& w, http::Request& r) {
  credentials creds;
  http::decode(w, r, creds);
  const std::string_view name = util::trimSpace(creds.Username);

  // The attempt counts before the password is tried, so parallel attempts
  // cannot all slip past the limit; it is taken back on success.
  auto attempt =
      auth.limiter.reserve({{limitIP(r), kClientLimit}, {userLimitKey(name), kUserLimit}});
  if (!attempt) throw tooManyAttempts();
  store::User u;
  try {
    u = Store.CheckPassword(name, creds.Password);
  } catch (const apierr::Error& e) {
    if (!isNotFound(e)) throw;
    attempt->failed();
    throw http::HttpError(401, "auth.invalidCredentials", "invalid username or password");
  }
  // A database failure above is answered 500 and, the secret untried, the
  // attempt is taken back with `attempt`.
  attempt.reset();

  try {
    Store.PurgeSessions();
  } catch (const std::exception& e) {
    // Expired rows do no harm; the next sign-in removes them.
    util::logf("sign-in: removing expired sessions failed: {}", e.what());
  }
  startSession(w, r, u);
}

void Server::authLogout(http::Response& w, http::Request& r) {
  boost::json::object out;
  out["ok"] = true;
  if (const auto token = http::cookieValue(r, kSessionCookie)) {
    try {
      const store::SSOSession s = Store.SessionSSO(*token);
      if (!s.Provider.empty()) {
        const std::string url = ssoLogoutURL(r, s);
        if (!url.empty()) out["redirect"] = url;
      }
    } catch (const apierr::Error& e) {
      // A session that is gone already has nothing to sign out at a provider.
      if (!isNotFound(e)) util::logf("sign-out: reading the session failed: {}", e.what());
    } catch (const std::exception& e) {
      // No provider sign-out then; the local sign-out goes on.
      util::logf("sign-out: reading the session failed: {}", e.what());
    }
    try {
      Store.DeleteSession(*token);
    } catch (const std::exception& e) {
      // The cookie is cleared all the same.
      util::logf("sign-out: deleting the session failed: {}", e.what());
    }
  }
  setSessionCookie(w, r, "", -1);
  http::writeJSON(w, 200, out);
}

void Server::authPassword(http::Response& w, http::Request& r) {
  passwordBody body;
  http::decode(w, r, body);
  const principal* p = principalFrom(r);
  if (p == nullptr || !p->User) {
    throw http::HttpError(401, "auth.sessionRequired", "sign-in required");
  }
  const store::User& me = *p->User;

  auto attempt = auth.limiter.reserve({{"pw:" + std::to_string(me.ID), kPasswordLimit}});
  if (!attempt) throw tooManyAttempts();
  try {
    Store.CheckPassword(me.Username, body.Current);
  } catch (const apierr::Error& e) {
    if (!isNotFound(e)) throw;
    attempt->failed();
    throw http::HttpError(403, "auth.wrongPassword", "current password is wrong");
  }
  attempt.reset();

  validNewPassword(body.New);
  Store.SetPassword(me.ID, body.New);
  if (const auto token = http::cookieValue(r, kSessionCookie)) {
    try {
      Store.DeleteOtherSessions(me.ID, *token);
    } catch (const std::exception& e) {
      // The password is changed; the other sessions end at their expiry.
      util::logf("password change: ending the other sessions of account {} failed: {}", me.ID,
                 e.what());
    }
  }
  boost::json::object out;
  out["ok"] = true;
  http::writeJSON(w, 200, out);
}

}  // namespace velmora::server
