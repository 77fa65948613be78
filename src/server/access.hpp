// The access levels of wrapped routes and the authenticated caller that the
// access wrapper attaches to a request, and the wrapper of public routes that
// gives every answer the cross-origin headers. The access wrapper itself
// (`handle`, `authenticate`) is a part of `Server`, defined in access.cpp.
#pragma once

#include <optional>
#include <string>

#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/auth.hpp"

namespace velmora::server {

/// The access level of a wrapped route.
enum access : int {
  /// Everybody; a caller who authenticates is still attached.
  accessPublic = 0,
  /// Any principal: a signed-in user or any API token.
  accessRead = 1,
  /// A signed-in user, or an API token with write access.
  accessWrite = 2,
  /// A signed-in user, or an API token of scope "remote".
  accessSession = 3,
};

/// What the access wrapper must know of a route beyond its level. The route
/// table gives it when it registers the route; the pattern's text decides
/// nothing.
struct RouteFlags {
  /// A sign-in route: while the instance is headless it answers 404
  /// "system.headless" to everybody, whatever its level.
  bool signIn = false;
  /// A form listing: the only routes that a token of scope "forms" may call.
  bool formsListing = false;
};

/// The flags of the sign-in routes (the GET and POST routes under
/// "/api/v1/auth/").
inline constexpr RouteFlags kSignInRoute{.signIn = true};

/// The flags of the two form listings.
inline constexpr RouteFlags kFormsListing{.formsListing = true};

/// The authenticated caller of one request: exactly one of the two is set.
struct principal {
  /// The signed-in account, for a caller with a session cookie.
  std::optional<store::User> User;
  /// The API token used, for a caller with a bearer token.
  std::optional<store::APIToken> Token;
};

/// The principal that the access wrapper attached to the request, or null:
/// always null on routes registered without the wrapper.
const principal* principalFrom(const http::Request& r);

/// Attaches the principal to the request (the access wrapper does this).
void attachPrincipal(http::Request& r, principal p);

/// Sets the cross-origin headers of the public routes: any origin, the
/// header "Content-Type", the methods GET, POST and OPTIONS.
void publicHeaders(http::Response& w);

/// Whether a request of the browser that may change something (any method
/// but GET and HEAD) lacks the header "X-VL-CSRF", which another site's page
/// cannot send.
bool csrfMissing(const http::Request& r);

/// Wraps the handler of a public route so that every answer carries the
/// cross-origin headers, error answers included: the handler runs inside a
/// dispatch boundary of its own that starts from those headers. `route` is
/// the route's pattern, which a logged failure names.
http::Handler withPublicHeaders(std::string route, http::Handler h);

}  // namespace velmora::server
