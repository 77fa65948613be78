// Client address, scheme and rate-limit keys: the forwarding headers count
// only from trusted peers; IPv6 clients share a key per /64.
#include <gtest/gtest.h>

#include <optional>

#include "http/inprocess.hpp"
#include "server/clientip.hpp"

namespace velmora::server {
namespace {

// The peer is handed over as plain text instead of coming from a socket, so a case can claim an
// address such as 198.51.100.1. The headers stay a list of pairs, so one name may occur twice,
// which the case with two header lines needs.
http::Request request(std::string peer, std::vector<std::pair<std::string, std::string>> headers) {
  http::Call c;
  c.remoteIP = std::move(peer);
  c.remotePort = 4711;
  c.headers = std::move(headers);
  return http::makeRequest(std::move(c));
}

TEST(ClientIP, Table) {
  struct Case {
    std::string name;
    std::string trusted;  // VL_TRUSTED_PROXIES
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wantClient;
    // Differs from wantClient for plain IPv6 addresses alone: 2001:db8:1:2:aaaa::1 keeps its first
    // four groups and becomes 2001:db8:1:2::/64. IPv4, IPv4-mapped and zoned addresses are their
    // own key.
    std::string wantKey;
  };
  const Case cases[] = {
      {"one hop from a private peer",
       "",
       "10.0.0.5",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7",
       "203.0.113.7"},
      {"only the rightmost entry without configured proxies",
       "",
       "10.0.0.5",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7"}},
       "203.0.113.7",
       "203.0.113.7"},
      {"configured proxies are skipped from the right",
       "10.0.0.0/8",
       "10.0.0.5",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7, 10.0.0.9"}},
       "203.0.113.7",
       "203.0.113.7"},
      {"all trusted: the leftmost",
       "10.0.0.0/8",
       "10.0.0.5",
       {{"X-Forwarded-For", "10.0.0.8, 10.0.0.9"}},
       "10.0.0.8",
       "10.0.0.8"},
      {"no address ends the walk",
       "10.0.0.0/8",
       "10.0.0.5",
       {{"X-Forwarded-For", "junk, 10.0.0.9"}},
       "10.0.0.9",
       "10.0.0.9"},
      {"empty last entry: the peer",
       "",
       "10.0.0.5",
       {{"X-Forwarded-For", "203.0.113.7,"}},
       "10.0.0.5",
       "10.0.0.5"},
      {"two header lines are one list",
       "",
       "10.0.0.5",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7",
       "203.0.113.7"},
      {"a public peer is not believed",
       "",
       "198.51.100.1",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "198.51.100.1",
       "198.51.100.1"},
      {"with configured proxies loopback is not trusted",
       "10.0.0.0/8",
       "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "127.0.0.1",
       "127.0.0.1"},
      {"IPv6 peer keyed per /64",
       "",
       "2001:db8:1:2:aaaa::1",
       {},
       "2001:db8:1:2:aaaa::1",
       "2001:db8:1:2::/64"},
      {"forwarded IPv6 in canonical form",
       "",
       "::1",
       {{"X-Forwarded-For", "2001:DB8:0:0:0:0:0:1"}},
       "2001:db8::1",
       "2001:db8::/64"},
      {"mapped peer trusted as IPv4, returned as received",
       "",
       "::ffff:10.0.0.5",
       {},
       "::ffff:10.0.0.5",
       "::ffff:10.0.0.5"},
      {"mapped forwarded entry becomes IPv4",
       "",
       "10.0.0.5",
       {{"X-Forwarded-For", "::ffff:203.0.113.7"}},
       "203.0.113.7",
       "203.0.113.7"},
      {"a zone is no address",
       "",
       "fe80::1%eth0",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "fe80::1%eth0",
       "fe80::1%eth0"},
      {"unique local IPv6 is private",
       "",
       "fd00::1",
       {{"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9",
       "203.0.113.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<util::Network> trusted = util::parseCIDRs(c.trusted);
    const auto r = request(c.peer, c.headers);
    // Both calls get the same request and the same networks, so the key has to follow the
    // forwarded client and not the peer that passed it on.
    EXPECT_EQ(clientIP(r, trusted), c.wantClient);
    EXPECT_EQ(limitIP(r, trusted), c.wantKey);
  }
}

TEST(SecureRequest, Table) {
  struct Case {
    std::string name;
    std::string peer;
    // No value means that the header is left out altogether, which is a different request from one
    // with an empty header.
    std::optional<std::string> proto;
    bool want;
  };
  const Case cases[] = {
      {"https from a trusted peer", "10.0.0.5", "https", true},
      {"capitals", "10.0.0.5", "HTTPS", true},
      {"blanks", "10.0.0.5", "  https  ", true},
      {"first value only", "10.0.0.5", "http, https", false},
      {"first of a list", "10.0.0.5", "https,http", true},
      {"no header", "10.0.0.5", std::nullopt, false},
      {"public peer", "198.51.100.1", "https", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (c.proto) h.push_back({"X-Forwarded-Proto", *c.proto});
    EXPECT_EQ(secureRequest(request(c.peer, h), {}), c.want);
  }
  // A request that came in over TLS itself counts as secure even from a public peer and without a
  // header, so the peer check must not come before this one.
  auto tls = request("198.51.100.1", {});
  tls.setTLS(true);
  EXPECT_TRUE(secureRequest(tls, {}));
}

}  // namespace
}  // namespace velmora::server
