// Signing in through a provider and linking a provider's login to an
// account: the two cached clients, the start, link and callback routes, how a
// finished login finds its account, the result redirect into the admin
// application and the log line of every sign-in event.
#include <charconv>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "http/cookies.hpp"
#include "http/respond.hpp"
#include "json/writer.hpp"
#include "safenet/client.hpp"
#include "server/auth/auth.hpp"
#include "server/server.hpp"
#include "server/sso/sso.hpp"
#include "sso/client.hpp"
#include "store/store.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"

namespace velmora::server {
namespace {

// Separates the flow key of the sign-in clients from every other use of the
// instance key.
constexpr std::string_view kClientKeyLabel = "velmora sso-client key\n";
static_assert(kClientKeyLabel.size() == 23);
// Marks the flow data of a linking: "link:" and the account number. ssoStart passes empty data, so
// this prefix alone tells ssoCallback which of the two flows has come back.
constexpr std::string_view kLinkPrefix = "link:";
constexpr std::string_view kAccountFragment = "#/settings/account";
// A session that the provider can re-check lives 14 days, one that it
// cannot 12 hours.
constexpr int kRefreshSessionSeconds = 1209600;
constexpr int kPlainSessionSeconds = 43200;

sso::Error providerUnknown() {
  return sso::Error("sso.providerUnknown", "unknown or disabled provider");
}

// Percent-encodes all but letters, digits and "-._~", so a value cannot add a parameter or start
// the fragment: "a&b" becomes "a%26b".
std::string escape(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

// The result redirect: 302 to "/" with the outcome in the query, in name
// order, and the fragment.
void ssoBack(http::Response& w, std::string_view fragment, std::exception_ptr failure,
             std::string_view value) {
  std::string query;
  if (failure) {
    // An exception without a code is reported as plain sso.failed; its text does not reach the
    // browser.
    const auto e = apierr::As(failure);
    query = "sso_error=" + escape(e ? e->Code : "sso.failed");
    if (e && e->Params && !e->Params->empty()) {
      const std::string params = json::encode(*e->Params);
      // Parameters whose JSON is 600 bytes or longer are left out whole, which keeps the address
      // short; the error code still arrives.
      if (params.size() < 600) query += "&sso_params=" + escape(params);
    }
  } else if (!value.empty()) {
    query = "sso=" + escape(value);
  }
  w.setStatus(302);
  // The query has to stand before the fragment, or the browser would take it as part of the
  // fragment. "linked" with the account fragment gives "/?sso=linked#/settings/account"; with
  // neither value nor fragment the address is "/".
  w.headers().set("Location", "/" + (query.empty() ? "" : "?" + query) + std::string(fragment));
}

}  // namespace

// Makes each of the two clients on first use, under the lock, so that concurrent requests share
// one. If making it throws, the slot stays empty and the next call tries again. The reference is
// used after the lock is released, so a filled slot must not be replaced while requests run.
sso::Client& Server::ssoClient(bool secure) {
  std::lock_guard lock(ssoState.ssoMu);
  auto& slot = ssoState.ssoCl[secure ? 1 : 0];
  if (!slot) {
    sso::Options o;
    o.Key = util::sha256(std::string(kClientKeyLabel) + secrets.encKey());
    o.CookieName = "vl_sso";
    o.Secure = secure;
    o.HTTPTransport = safenet::Transport();
    o.Now = now;
    slot = sso::Client::New(std::move(o));
  }
  return *slot;
}

// Either client may hold cached data of the issuer, so both are cleared. The try stands inside the
// loop so that a failure with one does not skip the other.
void Server::ssoForget(std::string_view issuer) {
  for (const bool secure : {false, true}) {
    try {
      ssoClient(secure).Forget(issuer);
    } catch (const std::exception& e) {
      // A client that cannot be made has no cache to clear.
      util::logf("sso: {}", e.what());
    }
  }
}

// The configured address wins over the one taken from the request. Callers append a path that
// begins with "/", so the base should not end in one.
std::string Server::ssoBase(const http::Request& r) {
  return cfg.PublicURL.empty() ? baseURL(r) : cfg.PublicURL;
}

boost::json::array Server::ssoButtons() {
  boost::json::array out;
  for (const ssoConfig& c : ssoAll()) {
    if (c.Enabled)
      out.push_back(boost::json::object{{"id", c.Provider.ID}, {"label", c.Provider.Label}});
  }
  return out;
}

namespace {

// The most time the start and the finish of a sign-in may spend with the
// provider, whatever their requests.
constexpr std::chrono::seconds kBeginLimit{15};
constexpr std::chrono::seconds kFinishLimit{20};

}  // namespace

// A null provider and a disabled one give the same error. The data travels with the flow and comes
// back from Finish in ssoCallback.
std::string Server::ssoBegin(http::Response& w, const http::Request& r, const ssoConfig* c,
                             const std::string& data) {
  if (c == nullptr || !c->Enabled) throw providerUnknown();
  const sso::Provider p = ssoProvider(*c);
  sso::Client& client = ssoClient(secureRequest(r));
  try {
    // The callback path carries the provider's id, by which ssoCallback finds the configuration
    // again.
    return client.Begin(w, p, ssoBase(r) + "/api/v1/auth/sso/" + p.ID + "/callback", data,
                        sso::within(kBeginLimit));
  } catch (const std::exception& e) {
    // The full text is logged here because ssoStart passes on only a code and its parameters.
    util::logf("sso {}: {}", p.ID, e.what());
    throw;
  }
}

void Server::ssoStart(http::Response& w, http::Request& r) {
  try {
    const auto c = findProvider(ssoAll(), r.pathValue("id"));
    const std::string url = ssoBegin(w, r, c ? &*c : nullptr, "");
    w.setStatus(302);
    w.headers().set("Location", url);
  } catch (const std::exception&) {
    ssoBack(w, "", std::current_exception(), "");
  }
}

// Answers with the address as JSON instead of redirecting, and reports failures as HTTP errors,
// unlike ssoStart. It needs a principal with a user, since the account's number goes into the
// flow: account 42 gives "link:42".
void Server::ssoLinkStart(http::Response& w, http::Request& r) {
  const principal* who = principalFrom(r);
  if (who == nullptr || !who->User) {
    throw http::HttpError(401, "auth.sessionRequired", "sign-in required");
  }
  const auto c = findProvider(ssoAll(), r.pathValue("id"));
  if (!c || !c->Enabled)
    throw http::HttpError(404, "sso.providerUnknown", "unknown or disabled provider");
  std::string url;
  try {
    url = ssoBegin(w, r, &*c, std::string(kLinkPrefix) + std::to_string(who->User->ID));
  } catch (const std::exception& e) {
    if (const auto coded = apierr::As(e)) {
      throw http::HttpError(502, coded->Code, coded->Msg, coded->Params);
    }
    throw http::HttpError(502, "sso.failed", "the sign-in could not be started");
  }
  http::writeJSON(w, 200, boost::json::object{{"url", url}});
}

void Server::ssoCallback(http::Response& w, http::Request& r) {
  // Whatever happens, the browser is sent back to the admin application.
  try {
    const auto c = findProvider(ssoAll(), r.pathValue("id"));
    if (!c || !c->Enabled) throw providerUnknown();
    const sso::Provider p = ssoProvider(*c);
    sso::Client& client = ssoClient(secureRequest(r));

    // Declared outside the try so that whatever Finish stored before throwing is still readable. A
    // failed linking can then be told from a failed sign-in, which is why the prefix is tested
    // before the failure.
    std::string data;
    std::optional<sso::Identity> id;
    std::exception_ptr failure;
    try {
      id = client.Finish(w, r, p, data, sso::within(kFinishLimit));
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (data.starts_with(kLinkPrefix)) {
      return ssoLink(w, r, *c, id ? &*id : nullptr, data, failure);
    }
    if (failure) {
      logSSO(&r, "login denied", "", *c, failure);
      return ssoBack(w, "", failure, "");
    }

    store::User user;
    try {
      // The login is found by provider, issuer and subject; the email is only refreshed. Only
      // common.notFound leads to ssoFirstLogin, so another store error denies the login instead of
      // creating an account.
      try {
        auto found = Store.UserByIdentity(p.ID, p.Issuer, id->Subject);
        Store.TouchIdentity(found.second.ID, id->Email);
        user = std::move(found.first);
      } catch (const apierr::Error& e) {
        if (e.Code != "common.notFound") throw;
        user = ssoFirstLogin(r, *c, *id);
      }
    } catch (const std::exception&) {
      logSSO(&r, "login denied", id->Email, *c, std::current_exception());
      return ssoBack(w, "", std::current_exception(), "");
    }

    store::SSOSession s;
    s.Provider = p.ID;
    s.Subject = id->Subject;
    s.SID = id->SessionID;
    s.IDToken = id->IDToken;
    if (!id->RefreshToken.empty()) {
      // checkSSOSessions rebuilds this context from the session's provider and subject. If the two
      // differed, decryption would fail and the check would end the session as unreadable.
      s.Refresh = encryptSecret(id->RefreshToken, ssoRefreshContext(p.ID, id->Subject));
    }
    const int lifetime = s.Refresh.empty() ? kPlainSessionSeconds : kRefreshSessionSeconds;
    // A sign-in replaces whatever session the browser had, of any account.
    if (const auto old = http::cookieValue(r, kSessionCookie); old && !old->empty()) {
      Store.DeleteSession(*old);
    }
    const std::string token = Store.CreateSSOSession(user.ID, s, lifetime);
    try {
      // Mere housekeeping: the new session already exists, so a failure is logged and the sign-in
      // goes on to set its cookie.
      Store.PurgeSessions();
    } catch (const std::exception& e) {
      util::logf("sso {}: removing expired sessions failed: {}", p.ID, e.what());
    }
    setSessionCookie(w, r, token, lifetime);
    logSSO(&r, "login", user.Username, *c, nullptr);
    ssoBack(w, "", nullptr, "");
  } catch (const std::exception&) {
    ssoBack(w, "", std::current_exception(), "");
  }
}

store::User Server::ssoFirstLogin(const http::Request& r, const ssoConfig& c,
                                  const sso::Identity& id) {
  // An address only ever blocks a new account or names one; it never leads
  // to an existing account, which would hand that account to whoever holds
  // the address at the provider.
  bool taken = true;
  // Only common.notFound proves the address free; any other store error leaves the method before
  // an account is made.
  try {
    Store.UserByEmail(id.Email);
  } catch (const apierr::Error& e) {
    if (e.Code != "common.notFound") throw;
    taken = false;
  }
  if (taken) {
    throw sso::Error("sso.linkRequired",
                     "an account with this email address exists but is not linked to this login; "
                     "sign in with password and link it",
                     apierr::ParamMap{{"email", id.Email}, {"provider", c.Provider.Label}});
  }
  // ParseSSOEnv demands allowed domains for the environment's providers only, so the rule is
  // tested again here for stored ones.
  if (!c.CreateAccounts || c.Provider.AllowedDomains.empty()) {
    throw sso::Error("sso.noAccount", "there is no account linked to this login",
                     apierr::ParamMap{{"email", id.Email}});
  }
  store::User u = Store.CreateSSOUser(id.Email);
  logSSO(&r, "account created", u.Username, c, nullptr);
  // Account and link are two separate writes. If the second fails, the account is removed again;
  // left behind, it would hold the address and turn the next attempt into sso.linkRequired.
  try {
    Store.LinkIdentity(u.ID, c.Provider.ID, c.Provider.Issuer, id.Subject, id.Email);
  } catch (const std::exception&) {
    try {
      Store.DeleteUser(u.ID);
    } catch (const std::exception& e) {
      util::logf("sso {}: removing the unlinked account {} failed: {}", c.Provider.ID, u.ID,
                 e.what());
    }
    // The inner handler has ended by now, so this rethrows the linking error, not one from the
    // deletion.
    throw;
  }
  logSSO(&r, "linked", u.Username, c, nullptr);
  return u;
}

// The id is null when Finish failed, and is read only while no failure is set.
void Server::ssoLink(http::Response& w, const http::Request& r, const ssoConfig& c,
                     const sso::Identity* id, const std::string& data, std::exception_ptr failure) {
  // The browser's session is checked anew: the login is linked only if the user signed in now is
  // the one who started the flow. Otherwise it could end up on another account.
  const auto who = authenticate(r);
  std::int64_t account = 0;
  const std::string_view digits = std::string_view(data).substr(kLinkPrefix.size());
  // Without leading digits the account stays 0; "link:42" gives 42.
  std::from_chars(digits.data(), digits.data() + digits.size(), account);
  if (!who || !who->User || who->User->ID != account) {
    return ssoBack(w, kAccountFragment,
                   std::make_exception_ptr(apierr::Error("auth.required", "login required")), "");
  }
  const std::string& name = who->User->Username;
  if (!failure) {
    try {
      Store.LinkIdentity(account, c.Provider.ID, c.Provider.Issuer, id->Subject, id->Email);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    logSSO(&r, "link denied", name, c, failure);
    return ssoBack(w, kAccountFragment, failure, "");
  }
  logSSO(&r, "linked", name, c, nullptr);
  ssoBack(w, kAccountFragment, nullptr, "linked");
}

// Leaves out the name when empty and the client address when there is no request. The name is
// quoted because it may be an email sent by the provider, and a failure adds only its code.
void Server::logSSO(const http::Request* r, std::string_view event, std::string_view who,
                    const ssoConfig& c, std::exception_ptr failure) {
  std::string line = "sso " + c.Provider.ID + ": " + std::string(event);
  if (!who.empty()) line += " " + util::quote(who);
  if (r != nullptr) line += " from " + clientIP(*r);
  if (failure) {
    const auto e = apierr::As(failure);
    line += " (" + (e ? e->Code : std::string("sso.failed")) + ")";
  }
  util::logLine(line);
}

}  // namespace velmora::server
