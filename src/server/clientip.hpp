// Who is calling and how: whether a request came over HTTPS, the client's
// address and the key that rate limits count it under. The forwarding headers
// of a reverse proxy are believed only when the TCP peer is a trusted proxy.
// The trusted networks are passed in: each `Server` holds its own list
// (`trustedNets`) and answers these questions through its members of the
// same names. Addresses and networks themselves are util/net.hpp's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/request.hpp"
#include "util/net.hpp"

namespace velmora::server {

/// Whether the address is a trusted proxy: inside one of the `trusted`
/// networks, or, when there are none, in the loopback and private ranges.
bool trustedProxy(const std::optional<boost::asio::ip::address>& ip,
                  const std::vector<util::Network>& trusted);

/// Whether the TCP peer of the request is a trusted proxy.
bool fromPrivatePeer(const http::Request& r, const std::vector<util::Network>& trusted);

/// Whether the client used HTTPS: directly, or to a trusted proxy that says so
/// in X-Forwarded-Proto.
bool secureRequest(const http::Request& r, const std::vector<util::Network>& trusted);

/// The client's address: the peer, or from a trusted peer the X-Forwarded-For
/// chain walked from the right past the trusted proxies.
std::string clientIP(const http::Request& r, const std::vector<util::Network>& trusted);

/// The rate-limit key of the client: its IPv4 address, or its IPv6 /64
/// network written with "/64".
std::string limitIP(const http::Request& r, const std::vector<util::Network>& trusted);

}  // namespace velmora::server
