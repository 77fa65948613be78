// What a sign-in provider is and which logins it accepts: the provider record
// with its cleaning and checks, the identity a finished sign-in yields, and
// the coded error of the package. The protocol itself is client.hpp; where
// providers are configured is the server's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "apierr/error.hpp"
#include "json/record.hpp"

namespace velmora::sso {

/// A coded error of single sign-on: code, English message, parameters.
class Error : public std::exception, public apierr::coded {
 public:
  Error(std::string code, std::string msg, std::optional<apierr::ParamMap> params = std::nullopt)
      : Code(std::move(code)), Msg(std::move(msg)), Params(std::move(params)) {}

  const char* what() const noexcept override { return Msg.c_str(); }
  std::string ErrorCode() const override { return Code; }
  std::optional<apierr::ParamMap> ErrorParams() const override { return Params; }

  std::string Code;
  std::string Msg;
  std::optional<apierr::ParamMap> Params;
};

/// The result of a finished sign-in.
struct Identity {
  std::string Provider;
  std::string Subject;
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
  std::string Username;
  std::vector<std::string> Groups;
  std::vector<std::string> Roles;
  std::string HostedDomain;
  std::string SessionID;
  std::string IDToken;
  std::string RefreshToken;
  /// Unix seconds.
  std::int64_t Expiry = 0;
  boost::json::object Claims;

  /// The lower-cased text after the last at sign of `Email`; "" without one.
  std::string Domain() const;
};

constexpr auto jsonFields(const Identity*) {
  return std::tuple{json::field("provider", &Identity::Provider),
                    json::field("sub", &Identity::Subject),
                    json::field("email", &Identity::Email),
                    json::field("email_verified", &Identity::EmailVerified),
                    json::field("name", &Identity::Name, json::omitEmpty),
                    json::field("preferred_username", &Identity::Username, json::omitEmpty),
                    json::field("groups", &Identity::Groups, json::omitEmpty),
                    json::field("roles", &Identity::Roles, json::omitEmpty),
                    json::field("hd", &Identity::HostedDomain, json::omitEmpty),
                    json::field("sid", &Identity::SessionID, json::omitEmpty)};
}

/// One OpenID Connect provider.
struct Provider {
  std::string ID;
  std::string Label;
  std::string Issuer;
  std::string ClientID;
  /// Filled only in memory; never read or written as JSON.
  std::string ClientSecret;
  std::vector<std::string> Scopes;
  std::vector<std::string> AllowedDomains;
  bool TrustEmail = false;
  bool EmailOptional = false;
  bool NoOfflineAccess = false;
  bool AlwaysUserInfo = false;

  /// Cleans and checks the record in place; the first failing step throws
  /// its `Error`, after the earlier steps have changed the record.
  void Normalize();
  /// Accepts or refuses a finished sign-in (throws the refusal); may empty
  /// the identity's e-mail address.
  void Check(Identity& id) const;
  /// The issuer is Google's.
  bool IsGoogle() const;
};

constexpr auto jsonFields(const Provider*) {
  return std::tuple{json::field("id", &Provider::ID),
                    json::field("label", &Provider::Label),
                    json::field("issuer", &Provider::Issuer),
                    json::field("client_id", &Provider::ClientID),
                    json::field("scopes", &Provider::Scopes, json::omitEmpty),
                    json::field("allowed_domains", &Provider::AllowedDomains, json::omitEmpty),
                    json::field("trust_email", &Provider::TrustEmail, json::omitEmpty),
                    json::field("email_optional", &Provider::EmailOptional, json::omitEmpty),
                    json::field("no_offline_access", &Provider::NoOfflineAccess, json::omitEmpty),
                    json::field("always_userinfo", &Provider::AlwaysUserInfo, json::omitEmpty)};
}

/// Google's issuer, which switches on the hosted-domain rule.
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

/// An https URL, or an http URL on a loopback host; no query, fragment or
/// user information.
bool validIssuer(std::string_view text);
/// "localhost" or a loopback IP address.
bool isLoopback(std::string_view host);

}  // namespace velmora::sso
