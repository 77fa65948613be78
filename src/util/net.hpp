// IP addresses, networks and address texts, as configuration and requests
// carry them: strict parsing (dotted-decimal IPv4, IPv6 without a zone), an
// IPv4-mapped IPv6 address taken as its IPv4 address, the canonical text of
// an address, one prefix match for every test of an address against a
// network, and the split of "host:port".
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace velmora::util {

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

/// The address as IPv4 when it is an IPv4-mapped IPv6 address, else itself.
boost::asio::ip::address unmapped(const boost::asio::ip::address& ip);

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

/// An address text that cannot be split into host and port. Its text is
/// "address <addr>: <why>".
class AddressError : public std::runtime_error {
 public:
  AddressError(std::string_view addr, std::string_view why);
  /// Why the text does not split ("missing port in address", …).
  const std::string& why() const { return why_; }

 private:
  std::string why_;
};

/// Splits "host:port" (an IPv6 host in square brackets, given back without
/// them) into its two parts; throws `AddressError` when the text has no port
/// or stray brackets or colons.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostport);

}  // namespace velmora::util
