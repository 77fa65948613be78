// The account side of single sign-on: an account's e-mail address, its
// SSO-only switch and its linked logins, set by an administrator for any
// account or by a signed-in user for the own; and the start-up check that
// drops links of providers that are gone or whose issuer changed.
#include <map>

#include "http/respond.hpp"
#include "server/access.hpp"
#include "server/server.hpp"
#include "server/sso/sso.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace {

struct accountBody {
  std::optional<std::string> Email;
  std::optional<bool> SSOOnly;
};

constexpr auto jsonFields(const accountBody*) {
  return std::tuple{json::field("email", &accountBody::Email),
                    json::field("sso_only", &accountBody::SSOOnly)};
}

struct emailBody {
  std::string Email;
};

constexpr auto jsonFields(const emailBody*) {
  return std::tuple{json::field("email", &emailBody::Email)};
}

// The signed-in account of the caller; a token, even of scope "remote", has
// no own account.
const store::User& signedIn(const http::Request& r) {
  const principal* p = principalFrom(r);
  if (p == nullptr || !p->User) {
    throw http::HttpError(401, "auth.sessionRequired", "sign-in required");
  }
  return *p->User;
}

template <class F>
void viaApiErr(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    apiErr(std::current_exception());
  }
}

}  // namespace

void Server::updateUser(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  accountBody body;
  http::decode(w, r, body);
  if (body.Email) viaApiErr([&] { Store.SetUserEmail(id, *body.Email); });
  if (body.SSOOnly) {
    viaApiErr([&] { Store.SetSSOOnly(id, *body.SSOOnly); });
    if (*body.SSOOnly) {
      try {
        Store.DeletePasswordSessions(id);
      } catch (const std::exception& e) {
        // Those sessions still end at their expiry.
        util::logf("accounts: ending the password sessions of account {} failed: {}", id, e.what());
      }
    }
  }
  http::writeJSON(w, 200, Store.GetUser(id));
}

void Server::authEmail(http::Response& w, http::Request& r) {
  emailBody body;
  http::decode(w, r, body);
  const std::int64_t id = signedIn(r).ID;
  viaApiErr([&] { Store.SetUserEmail(id, body.Email); });
  http::writeJSON(w, 200, Store.GetUser(id));
}

void Server::unlinkIdentity(http::Response& w, http::Request& r) {
  unlink(w, r, http::pathID(r, "id"));
}

void Server::authUnlink(http::Response& w, http::Request& r) { unlink(w, r, signedIn(r).ID); }

void Server::unlink(http::Response& w, http::Request& r, std::int64_t userID) {
  const std::int64_t linkID = http::pathID(r, "iid");
  store::UserIdentity gone;
  viaApiErr([&] { gone = Store.UnlinkIdentity(userID, linkID); });
  try {
    const store::User u = Store.GetUser(userID);
    ssoConfig c;
    c.Provider.ID = gone.Provider;
    logSSO(&r, "unlinked", u.Username, c, nullptr);
  } catch (const std::exception&) {
    // The link is gone; an account that cannot be read is not named.
  }
  w.setStatus(204);
}

void Server::reconcileSSOIdentities() {
  try {
    // The stored list is read here rather than through `ssoAll`, which
    // counts an unreadable setting as no providers: that would take every
    // stored provider's links with it.
    std::map<std::string, std::string> issuers;
    for (const ssoConfig& c : ssoEnv) issuers.emplace(c.Provider.ID, c.Provider.Issuer);
    for (const ssoConfig& c : ssoStored()) issuers.emplace(c.Provider.ID, c.Provider.Issuer);
    const std::int64_t removed = Store.ReconcileIdentities(issuers);
    if (removed > 0) {
      util::logf("sso: {} linked login(s) removed (provider deleted or issuer changed)", removed);
    }
  } catch (const std::exception& e) {
    util::logf("sso: reconciling linked logins failed: {}", e.what());
  }
}

void Server::SetSSOEnv(std::vector<ssoConfig> providers) {
  ssoEnv = std::move(providers);
  reconcileSSOIdentities();
}

}  // namespace velmora::server
