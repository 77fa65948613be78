// Administering the stored sign-in providers: list, create, change, delete
// and test. Environment providers are listed but never changed here. A
// change reaches the logins and sessions that depend on the provider: a new
// issuer drops its links, a disabled provider or a new issuer or client id
// ends its sessions, and deleting it does both.
#include <algorithm>

#include "http/respond.hpp"
#include "json/writer.hpp"
#include "server/server.hpp"
#include "server/sso/sso.hpp"
#include "sso/client.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace {

constexpr std::size_t kMaxStored = 20;

struct ssoList {
  std::vector<ssoView> Providers;
  std::string RedirectBase;
};

constexpr auto jsonFields(const ssoList*) {
  return std::tuple{json::field("providers", &ssoList::Providers),
                    json::field("redirect_base", &ssoList::RedirectBase)};
}

struct testAnswer {
  bool OK = true;
  std::string Issuer;
  bool EndSession = false;
  bool Backchannel = false;
  bool Refresh = false;
};

constexpr auto jsonFields(const testAnswer*) {
  return std::tuple{json::field("ok", &testAnswer::OK), json::field("issuer", &testAnswer::Issuer),
                    json::field("end_session", &testAnswer::EndSession),
                    json::field("backchannel", &testAnswer::Backchannel),
                    json::field("refresh", &testAnswer::Refresh)};
}

http::HttpError locked() {
  return http::HttpError(
      409, "sso.providerLocked",
      "this provider is configured via VL_SSO_PROVIDERS and cannot be changed here");
}

http::HttpError notFound() { return http::HttpError(404, "common.notFound", "not found"); }

// The body of a change: only the settings; what the server keeps itself is
// not taken from it.
ssoConfig readBody(http::Response& w, http::Request& r) {
  ssoConfig c;
  http::decode(w, r, c);
  c.SecretEnc.clear();
  c.CreatedAt = 0;
  c.UpdatedAt = 0;
  c.locked = false;
  return c;
}

}  // namespace

void apiErr(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    const auto coded = apierr::As(e);
    if (!coded || coded->Code == "common.notFound") throw;
    const bool conflict = coded->Code == "user.emailTaken" || coded->Code == "sso.identityTaken" ||
                          coded->Code == "sso.providerExists";
    throw http::HttpError(conflict ? 409 : 400, coded->Code, coded->Msg, coded->Params);
  }
}

ssoView Server::ssoViewOf(const ssoConfig& c, std::string_view base) const {
  ssoView v;
  v.Provider = c.Provider;
  v.Provider.ClientSecret.clear();
  v.SecretSet = !c.SecretEnc.empty() || !c.ClientSecret.empty();
  v.CreateAccounts = c.CreateAccounts;
  v.LogoutAtProvider = c.LogoutAtProvider;
  v.Enabled = c.Enabled;
  v.Locked = c.locked;
  v.UpdatedAt = c.UpdatedAt;
  const std::string prefix = std::string(base) + "/api/v1/auth/sso/" + c.Provider.ID;
  v.RedirectURI = prefix + "/callback";
  v.BackchannelURI = prefix + "/backchannel";
  return v;
}

void Server::getSSO(http::Response& w, http::Request& r) {
  ssoList out;
  out.RedirectBase = ssoBase(r);
  for (const ssoConfig& c : ssoAll()) out.Providers.push_back(ssoViewOf(c, out.RedirectBase));
  http::writeJSON(w, 200, out);
}

void Server::saveSSOProvider(http::Response& w, http::Request& r) {
  const bool create = r.method() == "POST";
  ssoConfig c = readBody(w, r);
  if (!create) c.Provider.ID = std::string(r.pathValue("id"));
  try {
    c.Provider.Normalize();
  } catch (const std::exception&) {
    apiErr(std::current_exception());
  }
  const std::string& id = c.Provider.ID;
  if (ssoEnvHas(id)) throw locked();
  if (c.CreateAccounts && c.Provider.AllowedDomains.empty()) {
    throw http::HttpError(400, "sso.domainsRequired", "creating accounts requires allowed domains");
  }

  std::lock_guard lock(ssoState.ssoSaveMu);
  std::vector<ssoConfig> list = ssoStored();
  const auto it = std::find_if(list.begin(), list.end(),
                               [&id](const ssoConfig& s) { return s.Provider.ID == id; });
  std::optional<ssoConfig> before;
  if (create) {
    if (it != list.end()) {
      throw http::HttpError(409, "sso.providerExists", "a provider with this id already exists",
                            apierr::ParamMap{{"id", id}});
    }
    if (list.size() >= kMaxStored) {
      throw http::HttpError(400, "sso.tooMany", "at most 20 providers",
                            apierr::ParamMap{{"max", static_cast<std::int64_t>(kMaxStored)}});
    }
  } else {
    if (it == list.end()) throw notFound();
    before = *it;
  }

  const std::int64_t at = Store.now();
  c.CreatedAt = before ? before->CreatedAt : at;
  c.UpdatedAt = at;
  const bool sameClient = before && before->Provider.Issuer == c.Provider.Issuer &&
                          before->Provider.ClientID == c.Provider.ClientID;
  if (!c.ClientSecret.empty()) {
    try {
      c.SecretEnc =
          encryptSecret(c.ClientSecret, ssoSecretContext(c.Provider.Issuer, c.Provider.ClientID));
    } catch (const std::exception&) {
      apiErr(std::current_exception());
    }
  } else if (sameClient) {
    c.SecretEnc = before->SecretEnc;
  }
  // A sealed secret opens only for the issuer and client id it was sealed
  // for; in every other case the provider is left without one.
  c.ClientSecret.clear();
  if (create) {
    list.push_back(c);
  } else {
    *it = c;
  }
  ssoSave(list);

  // The list is written; only now do the logins and sessions follow it.
  ssoForget(c.Provider.Issuer);
  if (before) {
    if (before->Provider.Issuer != c.Provider.Issuer) {
      const std::int64_t removed = Store.DeleteIdentitiesOf(id);
      if (removed > 0) {
        util::logf("sso {}: issuer changed, {} linked login(s) removed", id, removed);
      }
    }
    if (!c.Enabled || !sameClient) {
      const auto accounts = Store.EndSSOSessions(id, "", "");
      if (!accounts.empty()) {
        util::logf("sso {}: provider changed or disabled, sessions of {} account(s) ended", id,
                   accounts.size());
      }
    }
  }
  http::writeJSON(w, create ? 201 : 200, ssoViewOf(c, ssoBase(r)));
}

void Server::deleteSSOProvider(http::Response& w, http::Request& r) {
  const std::string id(r.pathValue("id"));
  if (ssoEnvHas(id)) throw locked();

  std::lock_guard lock(ssoState.ssoSaveMu);
  std::vector<ssoConfig> list = ssoStored();
  const auto gone = std::erase_if(list, [&id](const ssoConfig& s) { return s.Provider.ID == id; });
  if (gone == 0) throw notFound();
  ssoSave(list);

  try {
    Store.EndSSOSessions(id, "", "");
  } catch (const std::exception& e) {
    // The links go below all the same, and a session without its link
    // fails its next check.
    util::logf("sso {}: ending the sessions failed: {}", id, e.what());
  }
  const std::int64_t removed = Store.DeleteIdentitiesOf(id);
  util::logf("sso {}: provider deleted, {} linked login(s) removed", id, removed);
  w.setStatus(204);
}

void Server::testSSOProvider(http::Response& w, http::Request& r) {
  ssoConfig c = readBody(w, r);
  if (c.Provider.Issuer.empty() && !c.Provider.ID.empty()) {
    for (ssoConfig& known : ssoAll()) {
      if (known.Provider.ID == c.Provider.ID) {
        c = std::move(known);
        break;
      }
    }
  }
  // An unsaved provider with only an issuer can be tested too.
  for (std::string* text : {&c.Provider.ID, &c.Provider.Label, &c.Provider.ClientID}) {
    if (text->empty()) *text = "test";
  }
  sso::Discovery d;
  try {
    c.Provider.Normalize();
    sso::Client& client = ssoClient(false);
    try {
      // The test of a provider waits for its discovery 15 seconds at most.
      d = client.Discover(c.Provider, sso::within(std::chrono::seconds(15)));
    } catch (const std::exception& e) {
      const auto coded = apierr::As(e);
      if (!coded) throw http::HttpError(502, "sso.discoveryFailed", "discovery failed");
      throw http::HttpError(502, coded->Code, coded->Msg, coded->Params);
    }
  } catch (const std::exception&) {
    apiErr(std::current_exception());
  }
  testAnswer out;
  out.Issuer = c.Provider.Issuer;
  out.EndSession = !d.EndSessionEndpoint.empty();
  out.Backchannel = d.BackchannelLogout;
  out.Refresh = d.Refresh();
  http::writeJSON(w, 200, out);
}

}  // namespace velmora::server
