// A tiny HTTP/1.1 server on 127.0.0.1 for the client tests: one thread per
// connection, one request per connection ("Connection: close"), answers made
// by a handler function.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmora::safenet::testing {

struct StubRequest {
  std::string method;
  std::string target;
  // A name sent twice keeps only its last value.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The name must be passed in lower case, as the keys are stored. A missing header and an empty
  // one both give ""; has() tells them apart.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

/// A complete answer with Content-Length and Connection: close.
inline std::string reply(int status, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string out = fmt::format("HTTP/1.1 {} Status\r\n", status);
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  return out + body;
}

// An acceptor thread starts a worker for each connection, and the worker reads the request,
// records it and sends the handler's answer. mu_ guards workers_ and seen_. The handler is called
// without the lock, possibly from several workers at once, so it must cope with that itself, and
// it should watch `stopping` if it waits.
class HttpStub {
 public:
  using Handler = std::function<std::string(const StubRequest&, const std::atomic<bool>& stopping)>;

  explicit HttpStub(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port stays 0 and the kernel picks a free one, which getsockname then reads
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket and port are ready for the threads that use them.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~HttpStub() {
    // The acceptor is joined first, so no worker can be added after the list is taken.
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // Moved out so that the joins run without the lock: a worker needs mu_ to record its
      // request, and joining it while holding mu_ would deadlock.
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }
  /// Every request received so far, in order.
  std::vector<StubRequest> requests() const {
    // Returns a copy made under the lock, so the caller can read it while workers go on recording.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms, so the loop soon sees stopping_; a plain blocking accept would hold
      // up the destructor.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads until `pred` holds on the buffer or the peer stops sending.
  static bool readUntil(int c, std::string& buf, const std::function<bool()>& pred) {
    char tmp[4096];
    // The buffer is tested before reading, since an earlier recv may already have brought
    // everything. Reading again would then block on a client that is itself waiting for the
    // answer.
    while (!pred()) {
      const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int c) {
    std::string buf;
    StubRequest req;
    if (readUntil(c, buf, [&] { return buf.find("\r\n\r\n") != std::string::npos; })) {
      const auto headEnd = buf.find("\r\n\r\n");
      std::string head = buf.substr(0, headEnd);
      // What is left may already hold the start of the body.
      buf.erase(0, headEnd + 4);
      std::size_t pos = head.find("\r\n");
      const std::string line = head.substr(0, pos);
      // For "PUT /echo HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from
      // 4 on.
      const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // pos stands on the line break before each header. The blank line was cut off with the body,
      // so the last header has no break after it and runs to the end.
      while (pos != std::string::npos) {
        const auto next = head.find("\r\n", pos + 2);
        const std::string h =
            head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
        const auto colon = h.find(':');
        if (colon != std::string::npos) {
          std::string name = h.substr(0, colon);
          for (auto& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string value = h.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers[name] = value;
        }
        pos = next;
      }
      if (req.has("content-length")) {
        const std::size_t n = std::stoul(req.header("content-length"));
        readUntil(c, buf, [&] { return buf.size() >= n; });
        req.body = buf.substr(0, n);
      } else if (req.header("transfer-encoding") == "chunked") {
        // Chunk sizes and data until the last, empty chunk.
        while (true) {
          readUntil(c, buf, [&] { return buf.find("\r\n") != std::string::npos; });
          const auto eol = buf.find("\r\n");
          if (eol == std::string::npos) break;
          // Sizes are hexadecimal. For "3\r\nabc\r\n" the size line goes first, then 3 + 2 bytes
          // are awaited, "abc" is kept and its line break is dropped with it.
          const std::size_t n = std::stoul(buf.substr(0, eol), nullptr, 16);
          buf.erase(0, eol + 2);
          readUntil(c, buf, [&] { return buf.size() >= n + 2; });
          if (n == 0) break;
          req.body += buf.substr(0, n);
          buf.erase(0, n + 2);
        }
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a test that has its answer is sure to find the
        // request in requests().
        seen_.push_back(req);
      }
      const std::string answer = handler_(req, stopping_);
      std::size_t sent = 0;
      while (sent < answer.size()) {
        // send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a client that
        // has already hung up, as after a timeout, into an error instead of a SIGPIPE that would
        // end the test process.
        const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<StubRequest> seen_;
};

}  // namespace velmora::safenet::testing
