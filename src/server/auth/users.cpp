// Account and API token administration: list, create and delete accounts, set
// another account's password, and list, create and revoke API tokens. Every
// route here is session-level; the access wrapper has checked the caller.
#include <boost/json/object.hpp>

#include "http/cookies.hpp"
#include "http/respond.hpp"
#include "server/auth/auth.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/log.hpp"
#include "util/space.hpp"

namespace velmora::server {
namespace {

struct newPasswordBody {
  std::string Password;
};

constexpr auto jsonFields(const newPasswordBody*) {
  return std::tuple{json::field("password", &newPasswordBody::Password)};
}

struct tokenBody {
  std::string Name;
  bool CanWrite = false;
  std::string Scope;
};

constexpr auto jsonFields(const tokenBody*) {
  return std::tuple{json::field("name", &tokenBody::Name),
                    json::field("can_write", &tokenBody::CanWrite),
                    json::field("scope", &tokenBody::Scope)};
}

// The answer that shows a token's secret, the only one that ever does.
struct createdToken {
  store::APIToken token;
  std::string secret;
};

constexpr auto jsonFields(const createdToken*) {
  // An object made up for this answer rather than a record of the store or
  // an engine: written like a map, its keys in byte order.
  return std::tuple{json::field("secret", &createdToken::secret),
                    json::field("token", &createdToken::token)};
}

// The account id of a signed-in caller; nothing for a token.
std::optional<std::int64_t> callerAccount(const http::Request& r) {
  const principal* p = principalFrom(r);
  if (p == nullptr || !p->User) return std::nullopt;
  return p->User->ID;
}

}  // namespace

// ---- Accounts ----

void Server::listUsers(http::Response& w, http::Request&) {
  http::writeJSON(w, 200, Store.ListUsers());
}

void Server::createUser(http::Response& w, http::Request& r) {
  credentials creds;
  http::decode(w, r, creds);
  validCredentials(creds);
  http::writeJSON(w, 201, Store.CreateUser(creds.Username, creds.Password));
}

void Server::deleteUser(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  if (callerAccount(r) == id) {
    throw http::HttpError(400, "user.deleteSelf", "you cannot delete your own account");
  }
  Store.DeleteUser(id);
  w.setStatus(204);
}

void Server::resetPassword(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  newPasswordBody body;
  http::decode(w, r, body);
  validNewPassword(body.Password);
  Store.SetPassword(id, body.Password);
  try {
    if (callerAccount(r) == id) {
      // One's own password: the other browsers are signed out, this one stays.
      if (const auto token = http::cookieValue(r, kSessionCookie)) {
        Store.DeleteOtherSessions(id, *token);
      }
    } else {
      Store.DeleteUserSessions(id);
    }
  } catch (const std::exception& e) {
    // The password is set; the sessions end at their expiry.
    util::logf("password reset: ending the sessions of account {} failed: {}", id, e.what());
  }
  w.setStatus(204);
}

// ---- API tokens ----

void Server::listTokens(http::Response& w, http::Request&) {
  http::writeJSON(w, 200, Store.ListAPITokens());
}

void Server::createToken(http::Response& w, http::Request& r) {
  tokenBody body;
  http::decode(w, r, body);
  const std::string name(util::trimSpace(body.Name));
  if (name.empty()) throw http::HttpError(400, "common.nameRequired", "name required");
  if (!store::TokenScopes.contains(body.Scope)) {
    throw http::HttpError(400, "token.scopeInvalid", "unknown token scope",
                          apierr::ParamMap{{"scope", body.Scope}});
  }
  auto created =
      Store.CreateAPIToken(name, body.CanWrite, body.Scope, callerAccount(r).value_or(0));
  http::writeJSON(w, 201, createdToken{std::move(created.token), std::move(created.secret)});
}

void Server::deleteToken(http::Response& w, http::Request& r) {
  Store.DeleteAPIToken(http::pathID(r, "id"));
  w.setStatus(204);
}

}  // namespace velmora::server
