// The outbound connection guard: which addresses the instance never connects
// to (link-local networks and cloud metadata services), and the hook that
// every dialer runs before it connects. The guarded HTTP clients built on it
// live in client.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::safenet {

/// The text of every refused connection.
inline constexpr std::string_view kRefusedText =
    "connection to link-local/metadata addresses is not allowed";

/// A connection refused by the guard. Its text is always `kRefusedText`.
class Refused : public std::runtime_error {
 public:
  Refused() : std::runtime_error(std::string(kRefusedText)) {}
};

/// Whether an address (0, 4 or 16 bytes in network order) is forbidden. An
/// empty address is not; IPv4-mapped IPv6 addresses count as IPv4, the IPv4
/// address inside a NAT64 or 6to4 address is checked as well, and the
/// IPv4-compatible form (::/96 other than :: and ::1) is always refused.
bool Blocked(std::span<const std::uint8_t> ip);
bool Blocked(const boost::asio::ip::address& ip);

/// The hook a dialer runs for every address it is about to connect to:
/// `address` is "host:port" ("[v6]:port" for IPv6). Returns when the
/// connection may proceed; throws `Refused` for a blocked address and
/// `util::AddressError` for a text without a port. `network` is not used.
void Control(std::string_view network, std::string_view address);

/// The same check for dialers that hold a resolved endpoint (the SMTP client).
void Control(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace velmora::safenet
