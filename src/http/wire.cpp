/*
 * Moves bytes over a connected socket and builds small text pieces of a response head. Reads and
 * writes pass MSG_DONTWAIT, so they never block whatever the descriptor's mode, and waiting
 * happens in poll. sendAll and sendNow both drive Gather, which keeps the unsent rest across
 * partial writes. They differ in what a full socket means: sendAll waits for room, sendNow returns
 * the count so far.
 */
#include "http/wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include "http/static.hpp"

namespace velmora::http::wire {

std::size_t readSome(int fd, char* buf, std::size_t n, Clock::time_point deadline,
                     boost::system::error_code& ec) {
  ec = {};
  for (;;) {
    const ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<std::size_t>(r);
    if (r == 0) {
      // On a stream socket 0 means the peer closed its side; `n` must be above 0, since an empty
      // read also gives 0.
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    // The clock is checked only after recv found nothing, so bytes already queued are returned
    // even when the deadline has passed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ec = boost::beast::error::timeout;
      return 0;
    }
    pollfd p{fd, POLLIN, 0};
    // The cast above rounds down, so 1 ms is added to keep poll from waking just before the
    // deadline: 2.7 ms left counts as 2 and waits 3. The cap keeps the value within int; a longer
    // wait goes round the loop again.
    const int timeout = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
}

namespace {

// The parts of a gathered write that are still to go: the non-empty parts in
// order, the front one cut by what the socket has taken of it.
class Gather {
 public:
  Gather(const std::string_view* parts, std::size_t count) {
    iov_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Only pointers are kept, so the callers' bytes must outlive the Gather.
      if (!parts[i].empty()) iov_.push_back({const_cast<char*>(parts[i].data()), parts[i].size()});
    }
  }

  bool done() const { return first_ == iov_.size(); }

  /// Writes what the socket takes now of the rest, at most `IOV_MAX` parts.
  ssize_t send(int fd) {
    msghdr msg{};
    msg.msg_iov = iov_.data() + first_;
    msg.msg_iovlen = std::min<std::size_t>(iov_.size() - first_, IOV_MAX);
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the process.
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  /// Drops `n` sent bytes from the front.
  void sent(std::size_t n) {
    // With parts of 5 and 10 bytes and `n` = 8, the first is dropped and the second moves on by 3,
    // leaving 7.
    while (first_ < iov_.size() && n >= iov_[first_].iov_len) {
      n -= iov_[first_].iov_len;
      ++first_;
    }
    if (first_ < iov_.size()) {
      iov_[first_].iov_base = static_cast<char*>(iov_[first_].iov_base) + n;
      iov_[first_].iov_len -= n;
    }
  }

 private:
  boost::container::small_vector<iovec, 4> iov_;
  std::size_t first_ = 0;
};

}  // namespace

bool sendAll(int fd, const std::string_view* parts, std::size_t count, Clock::duration stall) {
  const int stallMs =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(stall).count());
  Gather g(parts, count);
  while (!g.done()) {
    const ssize_t r = g.send(fd);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      // Each wait gets the full stall time, so a slow client that keeps taking bytes is not cut
      // off.
      const int ready = ::poll(&p, 1, stallMs);
      if (ready < 0 && errno != EINTR) return false;
      if (ready == 0) return false;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      continue;
    }
    g.sent(static_cast<std::size_t>(r));
  }
  return true;
}

long sendNow(int fd, const std::string_view* parts, std::size_t count) {
  Gather g(parts, count);
  std::size_t done = 0;
  while (!g.done()) {
    const ssize_t r = g.send(fd);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -1;
    }
    done += static_cast<std::size_t>(r);
    g.sent(static_cast<std::size_t>(r));
  }
  return static_cast<long>(done);
}

std::string reasonPhrase(int status) {
  const auto text =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text.empty() || text == "<unknown-status>") return fmt::format("status code {}", status);
  return std::string(text);
}

std::string_view httpDate() {
  // The text is rebuilt at most once a second per thread. The returned view points into it, so it
  // must be used before a later call on the same thread can rewrite it.
  thread_local std::time_t cachedAt = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    text = formatHTTPDate(now);
    cachedAt = now;
  }
  return text;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  for (const char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

}  // namespace velmora::http::wire
