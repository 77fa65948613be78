#include "safenet/guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

namespace velmora::safenet {
namespace {

struct Network {
  std::array<std::uint8_t, 16> prefix;
  std::size_t size;  // 4 or 16 bytes
  int bits;
};

// Link-local IPv4, link-local IPv6 and a metadata service's IPv6 prefix, in
// the order they are checked.
constexpr Network kBlockedNets[] = {
    {{169, 254}, 4, 16},
    {{0xfe, 0x80}, 16, 10},
    {{0xfd, 0x00, 0x0e, 0xc2}, 16, 32},
};
// A metadata service's IPv4 address; only this one, not its neighbours.
constexpr std::array<std::uint8_t, 4> kMetadataV4 = {100, 100, 100, 200};
constexpr Network kNAT64 = {{0x00, 0x64, 0xff, 0x9b}, 16, 96};
constexpr Network kSixToFour = {{0x20, 0x02}, 16, 16};

bool contains(const Network& net, std::span<const std::uint8_t> ip) {
  if (ip.size() != net.size) return false;
  int bits = net.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net.prefix[i] & mask)) return false;
  }
  return true;
}

bool isMappedV4(std::span<const std::uint8_t> ip) {
  if (ip.size() != 16) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Dotted IPv4, IPv6 and IPv4-mapped IPv6 text; nothing for anything else.
std::optional<std::array<std::uint8_t, 16>> parseIP(std::string_view text, std::size_t& size) {
  std::array<std::uint8_t, 16> out{};
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    size = 4;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
    size = 16;
    return out;
  }
  return std::nullopt;
}

}  // namespace

AddressError::AddressError(std::string_view addr, std::string_view why)
    : std::runtime_error("address " + std::string(addr) + ": " + std::string(why)) {}

bool Blocked(std::span<const std::uint8_t> ip) {
  if (ip.empty()) return false;
  if (isMappedV4(ip)) ip = ip.subspan(12);
  if (ip.size() == 4 && std::equal(ip.begin(), ip.end(), kMetadataV4.begin())) return true;
  for (const auto& net : kBlockedNets) {
    if (contains(net, ip)) return true;
  }
  if (ip.size() != 16) return false;
  // The embedded address has 4 bytes, so each of these recurses once at most.
  if (contains(kNAT64, ip)) return Blocked(ip.subspan(12, 4));
  if (contains(kSixToFour, ip)) return Blocked(ip.subspan(2, 4));
  return false;
}

bool Blocked(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    return Blocked(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  }
  const auto bytes = ip.to_v6().to_bytes();
  return Blocked(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) throw AddressError(hostport, kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j and no ']' before k is allowed
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) throw AddressError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) throw AddressError(hostport, kMissingPort);
    if (end + 1 != i) {
      throw AddressError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) throw AddressError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    throw AddressError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    throw AddressError(hostport, "unexpected ']' in address");
  }
  return {host, hostport.substr(i + 1)};
}

void Control(std::string_view /*network*/, std::string_view address) {
  std::string_view host = splitHostPort(address).first;
  // A zone ("fe80::1%eth0") does not make a link-local address any safer.
  if (const auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  std::size_t size = 0;
  const auto ip = parseIP(host, size);
  // Dialers hand over literal addresses only; anything else has nothing to check.
  if (!ip) return;
  if (Blocked(std::span<const std::uint8_t>(ip->data(), size))) throw Refused();
}

void Control(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (Blocked(endpoint.address())) throw Refused();
}

}  // namespace velmora::safenet
