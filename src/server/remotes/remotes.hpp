// The address rules of remote instances and the name of the cookie that
// holds the one chosen in a browser; the handlers are methods of `Server`
// (remotes.cpp).
#pragma once

#include <string>
#include <string_view>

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

}  // namespace velmora::server
