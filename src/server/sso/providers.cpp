// The configured sign-in providers: the environment's list, read once at
// start, and the stored list of the setting "sso", merged on every look-up.
#include <stdexcept>

#include "json/decode.hpp"
#include "json/writer.hpp"
#include "server/server.hpp"
#include "server/sso/sso.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace velmora::server {

namespace {
constexpr std::string_view kSettingKey = "sso";
// The purpose part of the associated data of a session's refresh token.
constexpr std::string_view kRefreshLabel = "sso-refresh|";
static_assert(kRefreshLabel.size() == 12);
}  // namespace

std::vector<ssoConfig> ParseSSOEnv(std::string_view text) {
  std::vector<ssoConfig> list;
  json::decode(text, list);
  for (std::size_t i = 0; i < list.size(); ++i) {
    ssoConfig& c = list[i];
    c.Provider.Normalize();
    for (std::size_t j = 0; j < i; ++j) {
      if (list[j].Provider.ID == c.Provider.ID) {
        throw std::runtime_error("duplicate provider id " + c.Provider.ID);
      }
    }
    if (c.CreateAccounts && c.Provider.AllowedDomains.empty()) {
      throw std::runtime_error("provider " + c.Provider.ID +
                               ": create_accounts requires allowed_domains");
    }
    c.locked = true;
    // A sealed secret is bound to the instance that sealed it; the
    // environment gives secrets in the clear.
    c.SecretEnc.clear();
  }
  return list;
}

std::string ssoSecretContext(std::string_view issuer, std::string_view clientID) {
  return "sso|" + std::string(issuer) + "|" + std::string(clientID);
}

std::string ssoRefreshContext(std::string_view provider, std::string_view subject) {
  return std::string(kRefreshLabel) + std::string(provider) + "|" + std::string(subject);
}

bool Server::ssoEnvHas(std::string_view id) const {
  for (const ssoConfig& c : ssoEnv) {
    if (c.Provider.ID == id) return true;
  }
  return false;
}

std::optional<ssoConfig> findProvider(std::vector<ssoConfig> all, std::string_view id) {
  for (ssoConfig& c : all) {
    if (c.Provider.ID == id) return std::move(c);
  }
  return std::nullopt;
}

std::vector<ssoConfig> Server::ssoStored() {
  const std::string value = Store.Setting(kSettingKey);
  std::vector<ssoConfig> list;
  if (value.empty()) return list;
  json::decode(value, list);
  return list;
}

void Server::ssoSave(std::vector<ssoConfig>& list) {
  for (ssoConfig& c : list) c.ClientSecret.clear();
  Store.SetSetting(kSettingKey, json::encode(list));
}

std::vector<ssoConfig> Server::ssoAll() {
  std::vector<ssoConfig> all = ssoEnv;
  std::vector<ssoConfig> stored;
  try {
    stored = ssoStored();
  } catch (const std::exception& e) {
    // An unreadable setting hides the stored providers instead of failing
    // every sign-in; the environment's providers still work.
    util::logf("sso: settings unreadable: {}", e.what());
  }
  for (ssoConfig& c : stored) {
    if (!ssoEnvHas(c.Provider.ID)) all.push_back(std::move(c));
  }
  return all;
}

sso::Provider Server::ssoProvider(const ssoConfig& c) {
  sso::Provider p = c.Provider;
  if (c.locked) {
    p.ClientSecret = c.ClientSecret;
    return p;
  }
  p.ClientSecret =
      decryptSecret(c.SecretEnc, ssoSecretContext(c.Provider.Issuer, c.Provider.ClientID));
  return p;
}

}  // namespace velmora::server
