// Blocking socket I/O of the worker threads and the text of response heads.
// Reads honour a deadline; writes have none (a slow reader is not cut off).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::http::wire {

using Clock = std::chrono::steady_clock;

/// Reads at most `n` bytes, waiting until the deadline for at least one.
/// Returns 0 and sets `ec` (eof, timeout or the system error) on failure.
std::size_t readSome(int fd, char* buf, std::size_t n, Clock::time_point deadline,
                     boost::system::error_code& ec);

/// Writes all parts in order. False when the connection is gone.
bool sendAll(int fd, const std::string_view* parts, std::size_t count);

/// A blocking read stream over a socket, with a deadline, in the shape the
/// HTTP parser's synchronous reads expect.
class DeadlineReader {
 public:
  DeadlineReader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return readSome(fd_, static_cast<char*>(b.data()), b.size(), deadline_, ec);
    }
    ec = {};
    return 0;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  Clock::time_point deadline_;
};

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
