// The request front: the security headers of every answer, chosen by path,
// and the content security policy of the admin application.
#pragma once

#include <string>
#include <string_view>

#include "assets/tree.hpp"

namespace velmora::server {

/// The policy of hosted form pages and booking pages ("/f/", "/b/").
inline constexpr std::string_view kFormPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src * data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'self'";

/// The policy of date-finding pages ("/p/").
inline constexpr std::string_view kPollPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

/// Matches each attribute-less inline script of the admin page.
inline constexpr std::string_view inlineScriptPattern = "(?s)<script>(.*?)</script>";

/// The admin policy: its script sources are 'self' and the SHA-256 hash of
/// every attribute-less inline script of the tree's "index.html".
std::string buildCSP(const assets::Tree* adminFS);

/// Whether a request is answered without the store, the disk or the network
/// (the health check, the admin's static assets), so that the transport may
/// run it in place ahead of requests that wait for those.
bool QuickRequest(std::string_view method, std::string_view target);

}  // namespace velmora::server
