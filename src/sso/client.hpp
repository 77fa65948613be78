// The relying-party side of OpenID Connect: discovery with a cache, the
// authorization-code sign-in with PKCE whose state travels in a sealed,
// short-lived browser cookie, the checks that finish it, the refresh that
// re-checks a login later, the provider's sign-out address and back-channel
// logout tokens. Every outgoing request goes through the guarded client with
// a body cap and a redirect rule of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "json/record.hpp"
#include "safenet/client.hpp"
#include "sso/provider.hpp"
#include "util/gcm.hpp"

namespace velmora::sso {

/// When an operation of the client must be over: every outgoing request it
/// makes, redirects included, ends by then at the latest (and within the
/// client's time-out per request).
using Deadline = std::chrono::steady_clock::time_point;
/// No deadline but the client's time-out per request.
inline constexpr Deadline kNoDeadline = Deadline::max();
/// The deadline `limit` from now.
Deadline within(std::chrono::milliseconds limit);

/// What `New` builds a client from.
struct Options {
  /// Key material of the flow cookie: at least 32 bytes.
  std::string Key;
  /// The flow cookie's name; "sso_flow" when empty.
  std::string CookieName;
  /// The flow cookie is Secure and its name carries "__Host-".
  bool Secure = false;
  /// The guarded transport to send through; a pool of its own when null.
  std::shared_ptr<safenet::GuardedTransport> HTTPTransport;
  /// Bound of each exchange with the provider; 10 s when zero.
  std::chrono::milliseconds HTTPTimeout{0};
  /// Cap of every answer body, which is then read as if complete; 1 MiB
  /// below 1.
  std::int64_t MaxResponseBytes = 0;
  /// Lifetime of a started sign-in and of its cookie; 10 minutes when zero.
  std::chrono::seconds FlowTTL{0};
  /// How long a discovery is reused; 1 hour when zero.
  std::chrono::seconds DiscoveryTTL{0};
  /// The clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
};

/// What a provider's discovery document says that this program uses.
struct Discovery {
  /// The configured issuer (the document's must equal it).
  std::string Issuer;
  /// Empty when the document has none or an unsafe one.
  std::string EndSessionEndpoint;
  bool BackchannelLogout = false;
  std::vector<std::string> ScopesSupported;
  std::vector<std::string> GrantTypes;

  /// The provider can keep a session checkable: it offers "offline_access"
  /// or the refresh-token grant.
  bool Refresh() const;
};

constexpr auto jsonFields(const Discovery*) {
  return std::tuple{
      json::field("issuer", &Discovery::Issuer),
      json::field("end_session_endpoint", &Discovery::EndSessionEndpoint, json::omitEmpty),
      json::field("backchannel_logout_supported", &Discovery::BackchannelLogout, json::omitEmpty),
      json::field("scopes_supported", &Discovery::ScopesSupported, json::omitEmpty),
      json::field("grant_types_supported", &Discovery::GrantTypes, json::omitEmpty)};
}

/// A verified back-channel logout request.
struct LogoutEvent {
  std::string Provider;
  std::string Issuer;
  std::string Subject;
  std::string SessionID;
  /// The token's own id, the claim "jti"; empty when it has none.
  std::string TokenID;
};

/// The refusal of a refresh: the provider no longer accepts the login.
const Error& ErrRevoked();

/// The endpoints and keys of a discovered provider.
struct endpoints;
class KeySet;

/// A shared relying-party client. Safe for concurrent use.
class Client {
 public:
  /// Builds a client; a key shorter than 32 bytes is a programming error
  /// and throws std::invalid_argument.
  static std::unique_ptr<Client> New(Options o);
  ~Client();

  /// The flow cookie's final name.
  const std::string& cookieName() const { return o_.CookieName; }

  /// A fresh discovery, bypassing and refreshing the cache.
  Discovery Discover(const Provider& p, Deadline deadline = kNoDeadline);
  /// Drops the issuer from the cache.
  void Forget(std::string_view issuer);
  /// Starts a sign-in: sets the flow cookie on `w` and returns the address
  /// to send the browser to. `data` comes back from `Finish`.
  std::string Begin(http::Response& w, const Provider& p, const std::string& redirectURI,
                    const std::string& data, Deadline deadline = kNoDeadline);
  /// Finishes a sign-in at the redirect address and consumes the flow
  /// cookie. `data` is set to the flow's data once the provider's answer has
  /// been verified (also when `Check` then refuses the login); every failure
  /// throws its coded `Error`.
  Identity Finish(http::Response& w, const http::Request& r, const Provider& p, std::string& data,
                  Deadline deadline = kNoDeadline);
  /// Asks the provider for new tokens with a refresh token; returns the
  /// refresh token to keep. Throws `ErrRevoked()` when the provider refuses,
  /// and transport failures unchanged.
  std::string Refresh(const Provider& p, const std::string& refreshToken,
                      const std::string& subject, Deadline deadline = kNoDeadline);
  /// The provider's end-session address; "" when there is none.
  std::string LogoutURL(const Provider& p, const std::string& idTokenHint,
                        const std::string& postLogoutRedirect, Deadline deadline = kNoDeadline);
  /// Verifies a back-channel logout token.
  LogoutEvent VerifyLogoutToken(const Provider& p, std::string_view token,
                                Deadline deadline = kNoDeadline);

  /// The flow cookie's value for `plain`: unpadded base64url of a fresh
  /// nonce and the sealed bytes, bound to the cookie's name.
  std::string seal(std::string_view plain) const;
  /// Opens a value of `seal`; throws "invalid" when it does not open.
  std::string open(std::string_view value) const;

 private:
  struct discovered {
    std::shared_ptr<endpoints> prov;
    Discovery doc;
    std::chrono::system_clock::time_point at;
  };

  explicit Client(Options o);
  discovered discover(bool force, const Provider& p, Deadline deadline);
  safenet::Response send(safenet::Request req, Deadline deadline) const;
  boost::json::object tokenRequest(const endpoints& e, const Provider& p,
                                   std::vector<std::pair<std::string, std::string>> form,
                                   int& status, Deadline deadline) const;
  boost::json::object verifyToken(endpoints& e, const Provider& p, std::string_view token,
                                  bool checkExpiry, Deadline deadline) const;
  std::shared_ptr<const KeySet> fetchKeys(endpoints& e, Deadline deadline) const;
  std::string deleteCookie() const;
  std::int64_t nowUnix() const;

  Options o_;
  util::Gcm aead_;
  safenet::Client http_;
  std::mutex mu;
  std::map<std::string, discovered, std::less<>> cache;
};

}  // namespace velmora::sso
