// Who is calling and how: whether a request came over HTTPS, the client's
// address and the key that rate limits count it under. The forwarding headers
// of a reverse proxy are believed only when the TCP peer is a trusted proxy.
// The trusted networks are passed in: each `Server` holds its own list
// (`trustedNets`) and answers these questions through its members of the
// same names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/request.hpp"

namespace velmora::server {

/// An IP network: an address masked to its prefix length.
struct Network {
  boost::asio::ip::address addr;
  int bits = 0;

  /// Whether the address lies in the network; an address is only compared
  /// with networks of its own family (an IPv4-mapped address counts as IPv4).
  bool contains(const boost::asio::ip::address& ip) const;
  /// "10.0.0.0/8", "::1/128".
  std::string text() const;
  friend bool operator==(const Network&, const Network&) = default;
};

/// Parses an IP address strictly: dotted-decimal IPv4 or IPv6 without a zone.
/// An IPv4-mapped IPv6 address is returned as its IPv4 address.
std::optional<boost::asio::ip::address> parseIP(std::string_view text);

/// Parses a comma-separated list of networks: a bare address is one host
/// ("/32" or "/128"), blanks around entries and empty entries are skipped,
/// each address is masked to its prefix. Throws std::invalid_argument naming
/// the first entry that fails.
std::vector<Network> parseCIDRs(std::string_view text);

/// The canonical text of an address: dotted decimal for IPv4, the compressed
/// lower-case form of RFC 5952 for IPv6.
std::string ipText(const boost::asio::ip::address& ip);

/// Whether the address is a trusted proxy: inside one of the `trusted`
/// networks, or, when there are none, in the loopback and private ranges.
bool trustedProxy(const std::optional<boost::asio::ip::address>& ip,
                  const std::vector<Network>& trusted);

/// Whether the TCP peer of the request is a trusted proxy.
bool fromPrivatePeer(const http::Request& r, const std::vector<Network>& trusted);

/// Whether the client used HTTPS: directly, or to a trusted proxy that says so
/// in X-Forwarded-Proto.
bool secureRequest(const http::Request& r, const std::vector<Network>& trusted);

/// The client's address: the peer, or from a trusted peer the X-Forwarded-For
/// chain walked from the right past the trusted proxies.
std::string clientIP(const http::Request& r, const std::vector<Network>& trusted);

/// The rate-limit key of the client: its IPv4 address, or its IPv6 /64
/// network written with "/64".
std::string limitIP(const http::Request& r, const std::vector<Network>& trusted);

}  // namespace velmora::server
