// Client address, scheme and trusted proxies. Pure functions of the request
// and of a list of trusted networks.
#include "server/clientip.hpp"

#include "util/ascii.hpp"

namespace velmora::server {

namespace ip = boost::asio::ip;

bool trustedProxy(const std::optional<ip::address>& addr,
                  const std::vector<util::Network>& trusted) {
  if (!addr) return false;
  const ip::address a = util::unmapped(*addr);
  if (trusted.empty()) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
             (b[0] == 192 && b[1] == 168);
    }
    const auto b = a.to_v6().to_bytes();
    // Clearing the lowest bit lets both 0xFC and 0xFD match, the unique local range fc00::/7.
    return a.to_v6().is_loopback() || (b[0] & 0xFE) == 0xFC;
  }
  // A configured list replaces the built-in ranges: even loopback counts only when one of these
  // networks contains it.
  for (const util::Network& n : trusted) {
    if (n.contains(a)) return true;
  }
  return false;
}

bool fromPrivatePeer(const http::Request& r, const std::vector<util::Network>& trusted) {
  return trustedProxy(util::parseIP(r.remoteIP()), trusted);
}

bool secureRequest(const http::Request& r, const std::vector<util::Network>& trusted) {
  if (r.tls()) return true;
  if (!fromPrivatePeer(r, trusted)) return false;
  std::string_view proto = r.headers().get("X-Forwarded-Proto");
  // In a list such as "https, http" the first entry decides; without a comma, find gives npos and
  // substr keeps the whole value.
  proto = util::trimASCIISpace(proto.substr(0, proto.find(',')));
  return util::equalFoldASCII(proto, "https");
}

std::string clientIP(const http::Request& r, const std::vector<util::Network>& trusted) {
  std::string result = r.remoteIP();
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
    const auto addr = util::parseIP(util::trimASCIISpace(*it));
    // An unreadable entry ends the walk with the last address that could be read, or with the peer
    // when none could.
    if (!addr) return result;
    result = util::ipText(*addr);
    if (trusted.empty() || !trustedProxy(addr, trusted)) return result;
  }
  return result;
}

std::string limitIP(const http::Request& r, const std::vector<util::Network>& trusted) {
  const std::string c = clientIP(r, trusted);
  const auto addr = util::parseIP(c);
  if (!addr || addr->is_v4()) return c;
  auto b = addr->to_v6().to_bytes();
  // Bytes 8 to 15 are the host half, so 2001:db8:1:2:3:4:5:6 and its neighbours share the key
  // 2001:db8:1:2::/64.
  for (int i = 8; i < 16; ++i) b[i] = 0;
  return util::ipText(ip::address(ip::address_v6(b))) + "/64";
}

}  // namespace velmora::server
