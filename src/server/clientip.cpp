// Client address, scheme and trusted proxies. Pure functions of the request
// and of a list of trusted networks.
#include "server/clientip.hpp"

#include <arpa/inet.h>

#include <array>

#include <fmt/format.h>

#include "util/ascii.hpp"
namespace velmora::server {

namespace ip = boost::asio::ip;

namespace {

// The address as IPv4 when it is an IPv4-mapped IPv6 address.
ip::address unmap(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool prefixMatch(const unsigned char* a, const unsigned char* b, int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (bits == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The host of a "host:port" peer address, or the whole text when it carries
// no port.
std::string peerHost(const http::Request& r) {
  // The transport gives the address and the port apart; the IPv6 host comes
  // without its brackets.
  return r.remoteIP();
}

}  // namespace

namespace {

// Parses strictly, keeping an IPv4-mapped address in its IPv6 form.
std::optional<ip::address> parseRaw(std::string_view text) {
  const std::string s(text);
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
      bytes[i] = keep <= 0 ? 0 : static_cast<unsigned char>(bytes[i] & (0xFF << (8 - keep)));
    }
    return bytes;
  };
  if (a.is_v4()) return ip::address_v4(clear(a.to_v4().to_bytes(), bits));
  return ip::address_v6(clear(a.to_v6().to_bytes(), bits));
}

}  // namespace

std::optional<ip::address> parseIP(std::string_view text) {
  auto a = parseRaw(text);
  if (!a) return std::nullopt;
  return unmap(*a);
}

std::vector<Network> parseCIDRs(std::string_view text) {
  std::vector<Network> out;
  std::string_view rest = text;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      std::string entry(piece);
      if (entry.find('/') == std::string::npos) {
        const auto a = parseIP(entry);
        if (a && a->is_v4()) {
          entry = ipText(*a) + "/32";
        } else {
          entry += "/128";
        }
      }
      const auto slash = entry.find('/');
      const auto addr = parseRaw(std::string_view(entry).substr(0, slash));
      const std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      int bits = -1;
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
        n = Network{unmap(*addr), bits - 96};
      }
      n.addr = maskTo(n.addr, n.bits);
      out.push_back(n);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string ipText(const ip::address& addr) {
  const ip::address a = unmap(addr);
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
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

bool Network::contains(const ip::address& addr) const {
  const ip::address a = unmap(addr);
  const ip::address& n = this->addr;
  if (a.is_v4() != n.is_v4()) return false;
  if (a.is_v4()) {
    const auto x = a.to_v4().to_bytes(), y = n.to_v4().to_bytes();
    return prefixMatch(x.data(), y.data(), bits);
  }
  const auto x = a.to_v6().to_bytes(), y = n.to_v6().to_bytes();
  return prefixMatch(x.data(), y.data(), bits);
}

std::string Network::text() const { return ipText(addr) + "/" + std::to_string(bits); }

bool trustedProxy(const std::optional<ip::address>& addr, const std::vector<Network>& trusted) {
  if (!addr) return false;
  const ip::address a = unmap(*addr);
  if (trusted.empty()) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
             (b[0] == 192 && b[1] == 168);
    }
    const auto b = a.to_v6().to_bytes();
    return a.to_v6().is_loopback() || (b[0] & 0xFE) == 0xFC;
  }
  for (const Network& n : trusted) {
    if (n.contains(a)) return true;
  }
  return false;
}

bool fromPrivatePeer(const http::Request& r, const std::vector<Network>& trusted) {
  return trustedProxy(parseIP(peerHost(r)), trusted);
}

bool secureRequest(const http::Request& r, const std::vector<Network>& trusted) {
  if (r.tls()) return true;
  if (!fromPrivatePeer(r, trusted)) return false;
  std::string_view proto = r.headers().get("X-Forwarded-Proto");
  proto = trim(proto.substr(0, proto.find(',')));
  return util::equalFoldASCII(proto, "https");
}

std::string clientIP(const http::Request& r, const std::vector<Network>& trusted) {
  std::string result = peerHost(r);
  if (!fromPrivatePeer(r, trusted)) return result;
  std::string joined;
  bool first = true;
  for (std::string_view v : r.headers().values("X-Forwarded-For")) {
    if (!first) joined += ',';
    joined += v;
    first = false;
  }
  if (joined.empty()) return result;
  std::vector<std::string_view> pieces;
  std::string_view rest = joined;
  for (;;) {
    const auto comma = rest.find(',');
    pieces.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    const auto addr = parseIP(trim(*it));
    if (!addr) return result;
    result = ipText(*addr);
    if (trusted.empty() || !trustedProxy(addr, trusted)) return result;
  }
  return result;
}

std::string limitIP(const http::Request& r, const std::vector<Network>& trusted) {
  const std::string c = clientIP(r, trusted);
  const auto addr = parseIP(c);
  if (!addr || addr->is_v4()) return c;
  auto b = addr->to_v6().to_bytes();
  for (int i = 8; i < 16; ++i) b[i] = 0;
  return ipText(ip::address(ip::address_v6(b))) + "/64";
}

}  // namespace velmora::server
