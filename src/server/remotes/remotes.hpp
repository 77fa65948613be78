// The address rules of remote instances, the paths that go to the chosen
// one and the name of the cookie that holds it; the handlers are methods of
// `Server` (remotes.cpp, and forward.cpp for the forwarding).
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace velmora::server {

/// The cookie with the id of the remote instance chosen in this browser.
inline constexpr std::string_view kRemoteCookie = "vl_remote";

/// The base address of a remote instance as typed, normalised: the scheme in
/// lower case, "://", host and port as typed; path, query and fragment are
/// dropped. Without a scheme it gets "http://" for this machine or a private
/// network and "https://" otherwise. Throws 400 "remote.urlInvalid" for an
/// address without host, with user information, with another scheme, or
/// with "http" to any other host.
std::string cleanRemoteURL(std::string_view text);

/// Whether a host (with or without port, IPv6 in brackets or not) is
/// "localhost", a loopback address or an address of a private network.
bool localHost(std::string_view host);

/// Whether a request path (decoded) may be forwarded to the chosen remote
/// instance: the library files and the API, except sign-in, the remote
/// instances themselves, the manual, the public routes and single sign-on.
bool remoteEligible(std::string_view path);

/// A text as it is, any other JSON value as JSON (a version as shown).
std::string jsonText(const boost::json::value& v);

}  // namespace velmora::server
