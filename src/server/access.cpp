// Authentication and the per-route access wrapper: who calls (bearer token or
// session cookie), and the checks every wrapped route gets before its handler
// runs, in a fixed order: cross-site header, headless rule, the "forms" token
// scope, the route's level.
#include "server/access.hpp"

#include "http/cookies.hpp"
#include "http/respond.hpp"
#include "server/auth/auth.hpp"
#include "server/server.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace velmora::server {

namespace {

// The key under which the principal travels in the request's value slot.
const std::string ctxKey = "velmora.server.principal";

constexpr std::string_view kBearer = "Bearer ";

// Whether a failed lookup of a token or session only found none. Anything
// else (a database that cannot be read) is no reason to treat the caller as
// anonymous: it reaches the boundary and answers 500.
bool unknownCaller(const std::exception& e) { return apierr::hasCode(e, store::ErrNotFound.Code); }

}  // namespace

const principal* principalFrom(const http::Request& r) { return r.value<principal>(ctxKey); }

void attachPrincipal(http::Request& r, principal p) { r.setValue(ctxKey, std::move(p)); }

std::optional<principal> Server::authenticate(const http::Request& r) {
  // Only an unknown token or session means "nobody". A failing database is a
  // failure of the request, not a signed-out caller: it goes on as itself.
  const auto auth = r.headers().find("Authorization");
  if (auth && auth->starts_with(kBearer)) {
    // A bearer token decides alone: an unknown one never falls back to the
    // session cookie.
    try {
      return principal{std::nullopt, Store.LookupAPIToken(auth->substr(kBearer.size()))};
    } catch (const std::exception& e) {
      if (!unknownCaller(e)) throw;
      return std::nullopt;
    }
  }
  if (headless()) return std::nullopt;
  const auto cookie = http::cookieValue(r, kSessionCookie);
  if (!cookie) return std::nullopt;
  try {
    return principal{Store.SessionUser(*cookie), std::nullopt};
  } catch (const std::exception& e) {
    if (!unknownCaller(e)) throw;
    return std::nullopt;
  }
}

void Server::handle(std::string pattern, access level, Method m, RouteFlags flags) {
  handle(
      std::move(pattern), level,
      [this, m](http::Response& w, http::Request& r) { (this->*m)(w, r); }, flags);
}

void Server::handle(std::string pattern, access level, http::Handler h, RouteFlags flags) {
  auto wrapper = [this, level, flags, h = std::move(h)](http::Response& w, http::Request& r) {
    std::optional<principal> p = authenticate(r);
    const bool isUser = p && p->User;
    const store::APIToken* token = p && p->Token ? &*p->Token : nullptr;
    if (p) {
      attachPrincipal(r, *p);
      if (isUser) adminBase.store(baseURL(r));
    }

    if (isUser && csrfMissing(r)) {
      http::writeCode(w, 403, "auth.csrfMissing", "missing X-VL-CSRF header", "header",
                      "X-VL-CSRF");
      return;
    }
    const bool remoteToken = token != nullptr && token->Scope == "remote";
    if (headless() && (flags.signIn || (level == accessSession && !remoteToken))) {
      http::writeCode(w, 404, "system.headless", "not available");
      return;
    }
    if (token != nullptr && token->Scope == "forms" && !flags.formsListing) {
      http::writeCode(w, 403, "auth.tokenScope", "this token may only list the forms");
      return;
    }
    switch (level) {
      case accessPublic:
        break;
      case accessRead:
        if (!p) {
          http::writeCode(w, 401, "auth.required", "authentication required");
          return;
        }
        break;
      case accessWrite:
        if (!p) {
          http::writeCode(w, 401, "auth.required", "authentication required");
          return;
        }
        if (token != nullptr && !token->CanWrite) {
          http::writeCode(w, 403, "auth.tokenReadOnly", "token is read-only");
          return;
        }
        break;
      case accessSession:
        if (!isUser && !remoteToken) {
          http::writeCode(w, 401, "auth.sessionRequired", "sign-in required");
          return;
        }
        break;
    }
    h(w, r);
  };
  mux.handle(pattern, std::move(wrapper));
}

// ---- Cross-origin headers ----

bool csrfMissing(const http::Request& r) {
  return r.method() != "GET" && r.method() != "HEAD" && r.headers().get("X-VL-CSRF").empty();
}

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

}  // namespace velmora::server
