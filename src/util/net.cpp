// Parsing and writing of IP addresses and networks, and the split of
// "host:port".
#include "util/net.hpp"

#include <arpa/inet.h>

#include <array>

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace velmora::util {

namespace ip = boost::asio::ip;

namespace {

// Compares the first `bits` bits, whole bytes first. Both arrays must hold at least that many
// bits; 12 bits compare one byte and then the upper four bits of the next.
bool prefixMatch(const unsigned char* a, const unsigned char* b, int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // With a full-length prefix `i` is now one past the last byte, so this return also keeps the
  // masked compare inside the arrays.
  if (bits == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

// Parses strictly, keeping an IPv4-mapped address in its IPv6 form.
std::optional<ip::address> parseRaw(std::string_view text) {
  const std::string s(text);
  // The colon picks the family, as dotted IPv4 never has one. inet_pton then accepts only a
  // complete address, without blanks or a prefix length.
  if (s.find(':') == std::string::npos) {
    ip::address_v4::bytes_type b4;
    if (inet_pton(AF_INET, s.c_str(), b4.data()) != 1) return std::nullopt;
    return ip::address(ip::address_v4(b4));
  }
  ip::address_v6::bytes_type b6;
  if (inet_pton(AF_INET6, s.c_str(), b6.data()) != 1) return std::nullopt;
  return ip::address(ip::address_v6(b6));
}

ip::address maskTo(const ip::address& a, int bits) {
  auto clear = [](auto bytes, int keep) {
    for (std::size_t i = 0; i < bytes.size(); ++i, keep -= 8) {
      if (keep >= 8) continue;
      // `keep` goes negative after the prefix ends, so those bytes are set to 0 without a shift,
      // whose count would otherwise grow past 8.
      bytes[i] = keep <= 0 ? 0 : static_cast<unsigned char>(bytes[i] & (0xFF << (8 - keep)));
    }
    return bytes;
  };
  if (a.is_v4()) return ip::address_v4(clear(a.to_v4().to_bytes(), bits));
  return ip::address_v6(clear(a.to_v6().to_bytes(), bits));
}

}  // namespace

ip::address unmapped(const ip::address& a) {
  // The test must come first: the v4_mapped conversion throws for any other IPv6 address.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::optional<ip::address> parseIP(std::string_view text) {
  auto a = parseRaw(text);
  if (!a) return std::nullopt;
  return unmapped(*a);
}

std::vector<Network> parseCIDRs(std::string_view text) {
  std::vector<Network> out;
  std::string_view rest = text;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trimASCIISpace(rest.substr(0, comma));
    if (!piece.empty()) {
      std::string entry(piece);
      if (entry.find('/') == std::string::npos) {
        const auto a = parseIP(entry);
        // A bare mapped address is rewritten as IPv4 text so that "/32" fits it. A text that does
        // not parse gets "/128" and fails below, so the error message shows it with that suffix.
        if (a && a->is_v4()) {
          entry = ipText(*a) + "/32";
        } else {
          entry += "/128";
        }
      }
      const auto slash = entry.find('/');
      // parseRaw, not parseIP: the prefix length of a mapped address counts over 128 bits and must
      // be checked against 128 before the address is converted.
      const auto addr = parseRaw(std::string_view(entry).substr(0, slash));
      const std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      int bits = -1;
      // At most three digits, so stoi cannot overflow, and no leading zero: "/08" is refused, "/0"
      // is allowed. A second slash fails the digit test.
      if (!bitsText.empty() && bitsText.size() <= 3 &&
          bitsText.find_first_not_of("0123456789") == std::string_view::npos &&
          !(bitsText.size() > 1 && bitsText[0] == '0')) {
        bits = std::stoi(std::string(bitsText));
      }
      if (!addr || bits < 0 || bits > (addr->is_v4() ? 32 : 128)) {
        throw std::invalid_argument("invalid CIDR address: " + entry);
      }
      Network n{*addr, bits};
      if (addr->is_v6() && addr->to_v6().is_v4_mapped() && bits >= 96) {
        n = Network{unmapped(*addr), bits - 96};
      }
      // Masked last, with the final family and length, so equal networks compare equal however
      // their host bits were written.
      n.addr = maskTo(n.addr, n.bits);
      out.push_back(n);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string ipText(const ip::address& addr) {
  const ip::address a = unmapped(addr);
  if (a.is_v4()) return a.to_v4().to_string();
  const auto b = a.to_v6().to_bytes();
  std::array<unsigned, 8> words{};
  for (int i = 0; i < 8; ++i) words[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  // The longest run of two or more zero words is written "::" (the first
  // of equal runs).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // Strictly longer, so the first of equal runs stays. A single zero word is written as "0".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Stops on the run's last word, and the loop's own step moves past it. For 2001:db8::1 the
      // run is words 2 to 6, so word 7 comes next.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

bool Network::contains(const ip::address& addr) const {
  const ip::address a = unmapped(addr);
  const ip::address& n = this->addr;
  // The network's own address is not unmapped here; parseCIDRs has already done that where the
  // prefix allows it.
  if (a.is_v4() != n.is_v4()) return false;
  if (a.is_v4()) {
    const auto x = a.to_v4().to_bytes(), y = n.to_v4().to_bytes();
    return prefixMatch(x.data(), y.data(), bits);
  }
  const auto x = a.to_v6().to_bytes(), y = n.to_v6().to_bytes();
  return prefixMatch(x.data(), y.data(), bits);
}

std::string Network::text() const { return ipText(addr) + "/" + std::to_string(bits); }

AddressError::AddressError(std::string_view addr, std::string_view why)
    : std::runtime_error("address " + std::string(addr) + ": " + std::string(why)), why_(why) {}

std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon is the candidate for the port. An empty text has none and throws here, before
  // front() is called.
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) throw AddressError(hostport, kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j and no ']' before k is allowed
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) throw AddressError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) throw AddressError(hostport, kMissingPort);
    // The port's colon must follow the bracket directly: "[::1]:80:90" has too many colons,
    // "[::1]x:80" has no port.
    if (end + 1 != i) {
      throw AddressError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // The bracket searches below start past the accepted pair, so a second bracket of either kind
    // is still found.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 host without brackets ends here: "::1" would split into ":" and "1", but the host
    // part still holds a colon.
    if (host.find(':') != std::string_view::npos) throw AddressError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    throw AddressError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    throw AddressError(hostport, "unexpected ']' in address");
  }
  // Both parts are views into the argument and must not outlive its text. Either may be empty, and
  // the port is not checked to be a number.
  return {host, hostport.substr(i + 1)};
}

}  // namespace velmora::util
