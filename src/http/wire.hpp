// Socket I/O of the worker threads and the text of response heads. Reads
// honour a deadline; a write gives up when the client takes nothing for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::http::wire {

using Clock = std::chrono::steady_clock;

/// Reads at most `n` bytes, waiting until the deadline for at least one.
/// Returns 0 and sets `ec` (eof, timeout or the system error) on failure.
std::size_t readSome(int fd, char* buf, std::size_t n, Clock::time_point deadline,
                     boost::system::error_code& ec);

/// Writes all parts in order, waiting for the socket as needed; false when
/// the connection is gone or took nothing for `stall`.
bool sendAll(int fd, const std::string_view* parts, std::size_t count, Clock::duration stall);

/// Writes what the socket takes now of the parts in order, without waiting:
/// the bytes written, or -1 when the connection is gone.
long sendNow(int fd, const std::string_view* parts, std::size_t count);

/// The reason phrase of a status ("Not Found"); "status code N" if unknown.
std::string reasonPhrase(int status);

/// The current time as an HTTP date ("Tue, 15 Dec 2026 05:22:16 GMT").
std::string_view httpDate();

/// Whether a status never carries a body (1xx, 204, 304).
inline bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

/// Appends "Name: value\r\n", with line breaks in the value made blanks so a
/// value can never start another header.
void appendField(std::string& out, std::string_view name, std::string_view value);

}  // namespace velmora::http::wire
