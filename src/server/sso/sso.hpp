// The server's side of single sign-on: the configured providers (from the
// environment and from the setting "sso"), how they are merged and how a
// provider's client secret is sealed. The protocol lives in the `sso`
// component.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "server/limiter.hpp"
#include "sso/client.hpp"
#include "sso/provider.hpp"

namespace velmora::server {

/// A configured provider.
struct ssoConfig {
  sso::Provider Provider;
  /// The client secret sealed under the instance key.
  std::string SecretEnc;
  /// The plain client secret, input only: given by the environment or an
  /// admin request, never stored.
  std::string ClientSecret;
  /// A first sign-in without a linked account creates an SSO-only account.
  bool CreateAccounts = false;
  /// Signing out also continues to the provider's end-session endpoint.
  bool LogoutAtProvider = false;
  /// The provider offers a button and accepts sign-ins.
  bool Enabled = false;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  /// Given by the environment, so the API cannot change it.
  bool locked = false;
};

constexpr auto jsonFields(const ssoConfig*) {
  return std::tuple{json::embed(&ssoConfig::Provider),
                    json::field("secret_enc", &ssoConfig::SecretEnc, json::omitEmpty),
                    json::field("client_secret", &ssoConfig::ClientSecret, json::omitEmpty),
                    json::field("create_accounts", &ssoConfig::CreateAccounts),
                    json::field("logout_at_provider", &ssoConfig::LogoutAtProvider),
                    json::field("enabled", &ssoConfig::Enabled),
                    json::field("created_at", &ssoConfig::CreatedAt, json::omitEmpty),
                    json::field("updated_at", &ssoConfig::UpdatedAt, json::omitEmpty)};
}

/// The provider of `id` among `all`, or nothing.
std::optional<ssoConfig> findProvider(std::vector<ssoConfig> all, std::string_view id);

/// A configured provider as administrators see it: never a secret.
struct ssoView {
  sso::Provider Provider;
  bool SecretSet = false;
  bool CreateAccounts = false;
  bool LogoutAtProvider = false;
  bool Enabled = false;
  bool Locked = false;
  std::string RedirectURI;
  std::string BackchannelURI;
  std::int64_t UpdatedAt = 0;
};

constexpr auto jsonFields(const ssoView*) {
  return std::tuple{json::embed(&ssoView::Provider),
                    json::field("secret_set", &ssoView::SecretSet),
                    json::field("create_accounts", &ssoView::CreateAccounts),
                    json::field("logout_at_provider", &ssoView::LogoutAtProvider),
                    json::field("enabled", &ssoView::Enabled),
                    json::field("locked", &ssoView::Locked),
                    json::field("redirect_uri", &ssoView::RedirectURI),
                    json::field("backchannel_uri", &ssoView::BackchannelURI),
                    json::field("updated_at", &ssoView::UpdatedAt, json::omitEmpty)};
}

/// The state of single sign-on, held by `Server` as `ssoState`.
struct SSOState {
  /// Held by the writers of the stored providers from reading the list to
  /// the answer, so two changes run one after the other. Taken before
  /// `ssoMu`, never after it.
  std::mutex ssoSaveMu;
  /// Guards the two client slots; held only while a missing client is made.
  std::mutex ssoMu;
  /// The sign-in clients: slot 0 for plain HTTP, slot 1 for HTTPS. Each is
  /// made at first use and kept.
  std::array<std::unique_ptr<sso::Client>, 2> ssoCl;
  /// The logout tokens accepted while they could still be accepted again: a
  /// token is taken up to 10 minutes after it was issued and 2 minutes
  /// before, so 13 minutes cover its whole life. Keyed by provider and the
  /// token's id (or the token itself when it has none); limit 1.
  SlidingWindow usedLogoutTokens{std::chrono::minutes(13), 100000, 20000};
};

/// Reads the providers of VL_SSO_PROVIDERS: a JSON list of providers with
/// their plain secrets, each normalised, ids unique, marked locked. Throws
/// the first failure with its reason.
std::vector<ssoConfig> ParseSSOEnv(std::string_view text);

/// The associated data under which a provider's client secret is sealed: a
/// sealed secret opens only for the issuer and client id it was given for.
std::string ssoSecretContext(std::string_view issuer, std::string_view clientID);

/// The error answer of the provider and account routes: a coded failure
/// other than "common.notFound" is thrown again with 409 for a taken address,
/// login or provider id and 400 for every other code; anything else goes on
/// to the boundary unchanged (404, or 500 for an uncoded failure).
[[noreturn]] void apiErr(std::exception_ptr failure);

/// The associated data under which a session's refresh token is sealed: it
/// opens only for the provider and login it was issued to.
std::string ssoRefreshContext(std::string_view provider, std::string_view subject);

}  // namespace velmora::server
