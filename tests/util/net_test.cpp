// Addresses and networks: the strict reading of configured networks and the
// canonical text of an address.
#include "util/net.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::util {
namespace {

TEST(ParseCIDRs, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string wantError;  // "" when it parses
  };
  const Case cases[] = {
      {"", {}, ""},
      {" , ,", {}, ""},
      {"10.0.0.0/8 , 192.168.1.1,, ::1", {"10.0.0.0/8", "192.168.1.1/32", "::1/128"}, ""},
      {"10.1.2.3/8", {"10.0.0.0/8"}, ""},
      {"::ffff:10.0.0.5", {"10.0.0.5/32"}, ""},
      {"2001:db8::1/32", {"2001:db8::/32"}, ""},
      {"10.0.0.0/8,10.0.0.0/8", {"10.0.0.0/8", "10.0.0.0/8"}, ""},
      {"proxy", {}, "invalid CIDR address: proxy/128"},
      {"10.0.0.0/8, 10.0.0.0/33", {}, "invalid CIDR address: 10.0.0.0/33"},
      {"fe80::1%eth0", {}, "invalid CIDR address: fe80::1%eth0/128"},
      {"10.0.0.1/", {}, "invalid CIDR address: 10.0.0.1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      std::vector<std::string> got;
      for (const auto& n : parseCIDRs(c.in)) got.push_back(n.text());
      // Reached only when nothing was thrown, so a case that expects an error fails here instead
      // of passing unnoticed.
      EXPECT_EQ(c.wantError, "");
      EXPECT_EQ(got, c.want);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.wantError);
    }
  }
}

// The longest run of zero groups becomes "::", and the first one wins a tie. In 1:0:0:2:0:0:0:3
// the run of three beats the run of two, while a single zero group stays written out.
TEST(IPText, CanonicalIPv6) {
  const std::pair<std::string, std::string> cases[] = {
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::0102:0304", "::102:304"},
      {"FE80::A", "fe80::a"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const auto a = parseIP(in);
    ASSERT_TRUE(a);
    EXPECT_EQ(ipText(*a), want);
  }
  EXPECT_FALSE(parseIP("10.0.0.01"));
  EXPECT_FALSE(parseIP("10.0.0"));
  EXPECT_FALSE(parseIP(" 10.0.0.1"));
}

// Brackets keep the colons of an IPv6 host apart from the port's and are dropped from the result.
TEST(SplitHostPort, Forms) {
  struct Case {
    std::string_view in, wantHost, wantPort;
  };
  const Case cases[] = {
      {":8085", "", "8085"},
      {"127.0.0.1:0", "127.0.0.1", "0"},
      {"[::]:8085", "::", "8085"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"example.org:", "example.org", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto [host, port] = splitHostPort(c.in);
    EXPECT_EQ(host, c.wantHost);
    EXPECT_EQ(port, c.wantPort);
  }
}

}  // namespace
}  // namespace velmora::util
