// The networks the guard refuses and the check of an address against them.
// Parsing and prefix matching are util/net.hpp's.
#include "safenet/guard.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "util/net.hpp"

namespace velmora::safenet {
namespace {

namespace ip = boost::asio::ip;

// Link-local IPv4, link-local IPv6 and a metadata service's IPv6 prefix.
const std::vector<util::Network>& blockedNets() {
  static const std::vector<util::Network> nets =
      util::parseCIDRs("169.254.0.0/16, fe80::/10, fd00:ec2::/32");
  return nets;
}

// A metadata service's IPv4 address; only this one, not its neighbours.
const ip::address& metadataV4() {
  static const ip::address a = ip::make_address("100.100.100.200");
  return a;
}

// IPv6 prefixes that carry an IPv4 address inside: NAT64's well-known
// prefix (in the last four bytes) and its local-use prefix (where the length
// its operator chose puts it), 6to4 (in the four bytes after the prefix) and
// Teredo (the server's address after the prefix, the client's inverted in
// the last four bytes).
const util::Network& nat64() {
  static const util::Network n = util::parseCIDRs("64:ff9b::/96").front();
  return n;
}
const util::Network& localNat64() {
  static const util::Network n = util::parseCIDRs("64:ff9b:1::/48").front();
  return n;
}
const util::Network& sixToFour() {
  static const util::Network n = util::parseCIDRs("2002::/16").front();
  return n;
}
const util::Network& teredo() {
  static const util::Network n = util::parseCIDRs("2001::/32").front();
  return n;
}

ip::address embeddedV4(const ip::address_v6::bytes_type& b, std::size_t at) {
  return ip::address_v4(ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

// The IPv4 address of bytes at four places, each byte inverted when `flip`
// is 0xFF.
ip::address v4At(const ip::address_v6::bytes_type& b, std::array<std::size_t, 4> at,
                 std::uint8_t flip = 0) {
  return ip::address_v4(ip::address_v4::bytes_type{
      static_cast<std::uint8_t>(b[at[0]] ^ flip), static_cast<std::uint8_t>(b[at[1]] ^ flip),
      static_cast<std::uint8_t>(b[at[2]] ^ flip), static_cast<std::uint8_t>(b[at[3]] ^ flip)});
}

// The IPv4-translated form: ::ffff:0:0:0/96.
bool translated(const ip::address_v6::bytes_type& b) {
  return std::all_of(b.begin(), b.begin() + 8, [](std::uint8_t x) { return x == 0; }) &&
         b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0;
}

}  // namespace

bool Blocked(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) {
    ip::address_v4::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return Blocked(ip::address(ip::address_v4(b)));
  }
  if (bytes.size() == 16) {
    ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return Blocked(ip::address(ip::address_v6(b)));
  }
  return false;
}

bool Blocked(const ip::address& addr) {
  const ip::address a = util::unmapped(addr);
  if (a == metadataV4()) return true;
  for (const util::Network& net : blockedNets()) {
    if (net.contains(a)) return true;
  }
  if (!a.is_v6()) return false;
  const auto b = a.to_v6().to_bytes();
  // The IPv4-compatible form (::/96 but for :: and ::1) is deprecated and
  // has no use today but to carry an IPv4 address past these rules: some
  // stacks and tunnels still route it as that IPv4 address.
  if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; }) &&
      !a.to_v6().is_unspecified() && !a.to_v6().is_loopback()) {
    return true;
  }
  // The embedded address is IPv4, so each of these recurses once at most.
  if (translated(b)) return Blocked(embeddedV4(b, 12));
  if (nat64().contains(a)) return Blocked(embeddedV4(b, 12));
  if (localNat64().contains(a)) {
    // The places of the address for the prefix lengths 48, 56, 64 and 96;
    // the byte after the first 64 bits is never a part of it.
    for (const std::array<std::size_t, 4>& at : {std::array<std::size_t, 4>{6, 7, 9, 10},
                                                 {7, 9, 10, 11},
                                                 {9, 10, 11, 12},
                                                 {12, 13, 14, 15}}) {
      if (Blocked(v4At(b, at))) return true;
    }
    return false;
  }
  if (sixToFour().contains(a)) return Blocked(embeddedV4(b, 2));
  if (teredo().contains(a)) {
    return Blocked(embeddedV4(b, 4)) || Blocked(v4At(b, {12, 13, 14, 15}, 0xFF));
  }
  return false;
}

void Control(std::string_view /*network*/, std::string_view address) {
  std::string_view host = util::splitHostPort(address).first;
  // A zone ("fe80::1%eth0") does not make a link-local address any safer.
  if (const auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  const auto ip = util::parseIP(host);
  // Dialers hand over literal addresses only; anything else has nothing to check.
  if (!ip) return;
  if (Blocked(*ip)) throw Refused();
}

void Control(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (Blocked(endpoint.address())) throw Refused();
}

}  // namespace velmora::safenet
