#include "safenet/guard.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "util/net.hpp"

namespace velmora::safenet {
namespace {

enum class Want { Allowed, Refused, BadAddress };

// Every address goes through `Control`, which splits, strips the zone, parses
// and asks `Blocked`, so one table covers both.
TEST(Control, Table) {
  struct Case {
    std::string_view address;
    Want want;
  };
  const Case cases[] = {
      // IPv4 link-local and the single metadata address.
      {"169.254.169.254:80", Want::Refused},
      {"169.254.0.0:443", Want::Refused},
      {"169.254.255.255:1", Want::Refused},
      {"169.253.255.255:80", Want::Allowed},
      {"169.255.0.1:80", Want::Allowed},
      {"100.100.100.200:80", Want::Refused},
      {"100.100.100.201:80", Want::Allowed},
      {"100.100.100.199:80", Want::Allowed},
      {"100.64.0.1:80", Want::Allowed},
      {"100.127.255.255:80", Want::Allowed},
      // IPv6 link-local, with and without a zone, and the metadata prefix.
      {"[fe80::1]:80", Want::Refused},
      {"[fe80::1%eth0]:80", Want::Refused},
      {"[febf:ffff::1]:80", Want::Refused},
      {"[fec0::1]:80", Want::Allowed},
      {"[fd00:ec2::254]:80", Want::Refused},
      {"[fd00:ec2:ffff::1]:80", Want::Refused},
      {"[fd00:ec3::1]:80", Want::Allowed},
      // IPv4-mapped forms are reduced to IPv4 first.
      {"[::ffff:169.254.169.254]:80", Want::Refused},
      {"[::ffff:a9fe:a9fe]:80", Want::Refused},
      {"[::ffff:100.100.100.200]:80", Want::Refused},
      {"[::ffff:127.0.0.1]:80", Want::Allowed},
      // The IPv4-compatible form is refused whatever it carries; the
      // unspecified address and loopback, which share its prefix, are not.
      {"[::a9fe:a9fe]:80", Want::Refused},
      {"[::169.254.169.254]:80", Want::Refused},
      {"[::100.100.100.200]:80", Want::Refused},
      {"[::127.0.0.1]:80", Want::Refused},
      {"[::8.8.8.8]:80", Want::Refused},
      {"[::2]:80", Want::Refused},
      {"[::]:80", Want::Allowed},
      {"[::1:0:0]:80", Want::Allowed},
      // NAT64 and 6to4 carry an IPv4 address that is checked as well.
      {"[64:ff9b::a9fe:a9fe]:80", Want::Refused},
      {"[64:ff9b::169.254.1.1]:80", Want::Refused},
      {"[64:ff9b::6464:64c8]:80", Want::Refused},
      {"[64:ff9b::808:808]:80", Want::Allowed},
      // The local-use NAT64 prefix, the address where each prefix length
      // puts it (48, 56, 64, 96).
      {"[64:ff9b:1::a9fe:a9fe]:80", Want::Refused},
      {"[64:ff9b:1:a9fe:a9:fe00::]:80", Want::Refused},
      {"[64:ff9b:1:a9:fe:a9fe::]:80", Want::Refused},
      {"[64:ff9b:1:0:a9:fea9:fe00:0]:80", Want::Refused},
      {"[64:ff9b:1::6464:64c8]:80", Want::Refused},
      {"[64:ff9b:1::808:808]:80", Want::Allowed},
      // The IPv4-translated form.
      {"[::ffff:0:a9fe:a9fe]:80", Want::Refused},
      {"[::ffff:0:169.254.169.254]:80", Want::Refused},
      {"[::ffff:0:6464:64c8]:80", Want::Refused},
      {"[::ffff:0:808:808]:80", Want::Allowed},
      // Teredo: the server's address after the prefix, the client's
      // inverted at the end.
      {"[2001:0:a9fe:a9fe::1]:80", Want::Refused},
      {"[2001:0:808:808::5601:5601]:80", Want::Refused},
      {"[2001:0:808:808::9b9b:9b37]:80", Want::Refused},
      {"[2001:0:808:808::f7f7:f7f7]:80", Want::Allowed},
      {"[2001:db8:a9fe:a9fe::1]:80", Want::Allowed},
      {"[2002:a9fe:a9fe::1]:80", Want::Refused},
      {"[2002:6464:64c8::]:80", Want::Refused},
      {"[2002:808:808::1]:80", Want::Allowed},
      {"[2003:a9fe:a9fe::1]:80", Want::Allowed},
      // Loopback, private and public addresses are allowed.
      {"127.0.0.1:8080", Want::Allowed},
      {"10.0.0.1:80", Want::Allowed},
      {"172.16.0.1:80", Want::Allowed},
      {"192.168.1.1:80", Want::Allowed},
      {"[::1]:80", Want::Allowed},
      {"[fd00::1]:80", Want::Allowed},
      {"8.8.8.8:53", Want::Allowed},
      // Names are not addresses; the dialer hands over literal addresses only.
      {"metadata.internal:80", Want::Allowed},
      {"169.254.169.254.nip.io:80", Want::Allowed},
      // Texts that do not split into host and port.
      {"169.254.169.254", Want::BadAddress},
      {"fe80::1", Want::BadAddress},
      {"[fe80::1]", Want::BadAddress},
      {"[fe80::1:80", Want::BadAddress},
      {"[::1]]:80", Want::BadAddress},
      {"a[b:80", Want::BadAddress},
      {"[::1]x:80", Want::BadAddress},
      {"[::1]:80:80", Want::BadAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::optional<Want> got;
    try {
      Control("tcp", c.address);
      got = Want::Allowed;
    } catch (const Refused& e) {
      got = Want::Refused;
      EXPECT_STREQ(e.what(), "connection to link-local/metadata addresses is not allowed");
    } catch (const util::AddressError& e) {
      got = Want::BadAddress;
      EXPECT_EQ(std::string_view(e.what()).substr(0, 8), "address ");
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Control, SplittingErrorTexts) {
  struct Case {
    std::string_view address, text;
  };
  const Case cases[] = {
      {"169.254.169.254", "address 169.254.169.254: missing port in address"},
      {"[fe80::1]", "address [fe80::1]: missing port in address"},
      {"fe80::1:80", "address fe80::1:80: too many colons in address"},
      {"[fe80::1:80", "address [fe80::1:80: missing ']' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    try {
      Control("tcp", c.address);
      ADD_FAILURE() << "no error";
    } catch (const util::AddressError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

TEST(Blocked, RawAndEndpointForms) {
  EXPECT_FALSE(Blocked(std::span<const std::uint8_t>()));
  const std::uint8_t odd[] = {169, 254, 1};
  EXPECT_FALSE(Blocked(odd));
  const std::uint8_t v4[] = {169, 254, 169, 254};
  EXPECT_TRUE(Blocked(v4));
  EXPECT_TRUE(Blocked(boost::asio::ip::make_address("::ffff:169.254.169.254")));
  EXPECT_FALSE(Blocked(boost::asio::ip::make_address("127.0.0.1")));
  using boost::asio::ip::tcp;
  EXPECT_THROW(Control(tcp::endpoint(boost::asio::ip::make_address("fe80::1"), 25)), Refused);
  EXPECT_THROW(Control(tcp::endpoint(boost::asio::ip::make_address("100.100.100.200"), 587)),
               Refused);
  EXPECT_NO_THROW(Control(tcp::endpoint(boost::asio::ip::make_address("::1"), 25)));
}

}  // namespace
}  // namespace velmora::safenet
