#include "http/connection.hpp"

#include <sys/socket.h>

#include <charconv>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include "http/pool.hpp"
#include "http/respond.hpp"
#include "http/wire.hpp"
#include "util/ascii.hpp"

namespace velmora::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A handler that leaves at most this much of a body unread gets it drained so
// the connection can be kept; more, and the connection closes.
constexpr std::size_t kMaxDrain = 256 * 1024;
// Buffer of a streamed body before a piece goes out.
constexpr std::size_t kStreamBuffer = 32 * 1024;
// How long a closing connection keeps reading what the client still sends,
// so that the answer is not lost to a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

std::string errorText(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == net::error::eof || ec == bhttp::error::partial_message) return "unexpected EOF";
  return ec.message();
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// The origin form of a request target ("/a?b"); empty when the target has
// another form that cannot be served.
std::optional<std::string_view> originForm(std::string_view target) {
  if (!target.empty() && target.front() == '/') return target;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithFold(target, scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const auto at = rest.find_first_of("/?");
    if (at == std::string_view::npos || rest[at] == '?') return std::nullopt;
    return rest.substr(at);
  }
  return std::nullopt;
}

class ChunkWriter : public BodyWriter {
 public:
  ChunkWriter(int fd, bool chunked, std::optional<std::uint64_t> length)
      : fd_(fd), chunked_(chunked), length_(length) {}

  void write(std::string_view data) override {
    if (length_ && written_ + data.size() > *length_) {
      throw std::runtime_error("http: wrote more than the declared Content-Length");
    }
    written_ += data.size();
    buf_.append(data);
    if (buf_.size() >= kStreamBuffer) flush();
  }

  void flush() {
    if (buf_.empty()) return;
    const std::string size = chunked_ ? fmt::format("{:x}\r\n", buf_.size()) : std::string();
    const std::string_view parts[] = {size, buf_, chunked_ ? "\r\n" : ""};
    if (!wire::sendAll(fd_, parts, 3)) throw std::runtime_error("http: connection closed");
    buf_.clear();
  }

  // Ends the body; false when it cannot be framed correctly any more.
  bool finish() {
    flush();
    if (chunked_) {
      const std::string_view end = "0\r\n\r\n";
      return wire::sendAll(fd_, &end, 1);
    }
    return !length_ || written_ == *length_;
  }

 private:
  int fd_;
  bool chunked_;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
  std::string buf_;
};

}  // namespace

/// The body of the request being handled, read from the connection in
/// blocking style on the handler's thread.
class SocketBody : public BodySource {
 public:
  SocketBody(Connection& c, Clock::time_point deadline, bool expectContinue)
      : c_(c), deadline_(deadline), expect_(expectContinue) {}

  std::size_t readSome(char* buf, std::size_t n) override {
    auto& p = *c_.parser_;
    if (p.is_done()) return 0;
    if (expect_ && !continued_) {
      continued_ = true;
      const std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!wire::sendAll(c_.fd_, &line, 1)) throw BodyReadError("http: connection closed");
    }
    wire::DeadlineReader reader(c_.fd_, deadline_);
    for (;;) {
      p.get().body().data = buf;
      p.get().body().size = n;
      p.get().body().more = true;
      boost::system::error_code ec;
      bhttp::read_some(reader, c_.buffer_, p, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = n - p.get().body().size;
      if (ec) throw BodyReadError(errorText(ec));
      if (got > 0 || p.is_done()) return got;
    }
  }

  // Reads and discards the rest of the body. False when more than kMaxDrain
  // bytes remain, reading fails, or the client still waits for "100 Continue".
  bool drain() {
    if (c_.parser_->is_done()) return true;
    if (expect_ && !continued_) return false;
    char buf[16384];
    std::size_t total = 0;
    try {
      while (total <= kMaxDrain) {
        const std::size_t n = readSome(buf, sizeof buf);
        if (n == 0) return true;
        total += n;
      }
    } catch (const BodyReadError&) {
    }
    return false;
  }

 private:
  Connection& c_;
  Clock::time_point deadline_;
  bool expect_;
  bool continued_ = false;
};

Connection::Connection(ServerCore& core, net::ip::tcp::socket socket)
    : core_(core), stream_(std::move(socket)), fd_(stream_.socket().native_handle()) {
  boost::system::error_code ec;
  const auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    remoteIP_ = addr.to_string();
    remotePort_ = ep.port();
  }
  requestStart_ = Clock::now();
}

Connection::~Connection() {
  std::lock_guard lock(core_.mu);
  core_.open.erase(this);
  core_.changed.notify_all();
}

void Connection::start() {
  {
    std::lock_guard lock(core_.mu);
    core_.open.emplace(this, weak_from_this());
  }
  // Checked after registering, so that a shutdown either sees this
  // connection or is seen by it.
  if (core_.stopping) {
    closeSocket();
    return;
  }
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
}

void Connection::closeIfIdle() {
  // A connection still reading a header has no request running yet: like a
  // waiting one it is closed, so that a client that stops halfway through a
  // header cannot hold the stop until its header deadline.
  if (state_ == State::idle || state_ == State::reading) closeSocket();
}

void Connection::abortLocked() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::closeSocket() {
  state_ = State::closing;
  {
    std::lock_guard lock(core_.mu);
    fd_ = -1;
  }
  stream_.close();
}

void Connection::readRequest() {
  if (core_.stopping) {
    closeSocket();
    return;
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_.options.headerLimit));
  parser_->body_limit(boost::none);
  state_ = State::idle;
  if (buffer_.size() > 0) {
    readHeader();
    return;
  }
  // The first request's header deadline runs from the connection's start; a
  // kept-alive connection first waits up to the idle time for a new request.
  if (first_) {
    stream_.expires_at(requestStart_ + core_.options.headerTimeout);
  } else {
    stream_.expires_after(core_.options.idleTimeout);
  }
  stream_.async_read_some(buffer_.prepare(4096),
                          beast::bind_front_handler(&Connection::onFirstBytes, shared_from_this()));
}

void Connection::onFirstBytes(const boost::system::error_code& ec, std::size_t n) {
  if (ec) {
    closeSocket();
    return;
  }
  buffer_.commit(n);
  readHeader();
}

void Connection::readHeader() {
  state_ = State::reading;
  if (!first_) requestStart_ = Clock::now();
  stream_.expires_at(requestStart_ + core_.options.headerTimeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       std::size_t) { self->onHeader(ec); });
}

void Connection::onHeader(const boost::system::error_code& ec) {
  // The stop closed the connection while the completed read was queued.
  if (state_ == State::closing) return;
  if (ec == bhttp::error::header_limit) {
    refuse(431);
    return;
  }
  if (ec) {
    const bool malformed =
        ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (malformed) {
      refuse(400);
    } else {
      closeSocket();
    }
    return;
  }
  handle();
}

void Connection::handle() {
  state_ = State::active;
  first_ = false;
  auto& msg = parser_->get();
  const std::string_view method = msg.method_string();
  const std::string_view rawTarget = msg.target();
  const bool star = rawTarget == "*";
  const auto target = originForm(rawTarget);
  if (!target && !(star && method == "OPTIONS")) {
    refuse(400);
    return;
  }
  const unsigned version = msg.version();
  const bool head = method == "HEAD";

  Request req;
  req.setMethod(std::string(method));
  req.setTarget(target.value_or("*"));
  for (const auto& f : msg) req.headers().add(std::string(f.name_string()), std::string(f.value()));
  if (parser_->chunked()) {
    req.setContentLength(std::nullopt);
  } else {
    req.setContentLength(parser_->content_length().value_or(0));
  }
  req.setRemote(remoteIP_, remotePort_);
  const bool expect =
      version >= 11 && util::equalFoldASCII(req.headers().get("Expect"), "100-continue");
  auto bodySource =
      std::make_unique<SocketBody>(*this, requestStart_ + core_.options.readTimeout, expect);
  SocketBody& body = *bodySource;
  req.setBody(std::move(bodySource));

  Response res;
  if (target) {
    WorkerPool::beginHandler();
    serveGuarded(core_.serve, res, req);
    WorkerPool::endHandler();
  }

  bool close = !msg.keep_alive() || res.closesConnection() || req.bodyFailed() || core_.stopping ||
               util::equalFoldASCII(res.headers().get("Connection"), "close");
  if (!close && !body.drain()) close = true;

  const int status = res.status();
  const bool noBody = wire::bodyless(status);
  const bool streaming = res.producer() && !head && !noBody;
  std::optional<std::uint64_t> declared;
  std::string text;
  text.reserve(256);
  text += fmt::format("HTTP/1.1 {} {}\r\n", status, wire::reasonPhrase(status));
  for (const auto& [name, value] : res.headers().entries()) {
    if (util::equalFoldASCII(name, "Connection") || util::equalFoldASCII(name, "Transfer-Encoding"))
      continue;
    if (util::equalFoldASCII(name, "Content-Length")) {
      if (!res.producer() || noBody) continue;
      std::uint64_t n = 0;
      const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (err != std::errc() || end != value.data() + value.size()) continue;
      declared = n;
    }
    wire::appendField(text, name, value);
  }
  if (!res.headers().has("Date")) wire::appendField(text, "Date", wire::httpDate());
  bool chunked = false;
  if (!res.producer() && !noBody) {
    wire::appendField(text, "Content-Length", std::to_string(res.body().size()));
  } else if (streaming && !declared) {
    if (version >= 11) {
      chunked = true;
      text += "Transfer-Encoding: chunked\r\n";
    } else {
      close = true;  // the end of the connection ends the body
    }
  }
  if (close) {
    text += "Connection: close\r\n";
  } else if (version < 11) {
    text += "Connection: keep-alive\r\n";
  }
  text += "\r\n";

  const std::string_view payload =
      (head || noBody || res.producer()) ? std::string_view() : std::string_view(res.body());
  const std::string_view parts[] = {text, payload};
  bool ok = wire::sendAll(fd_, parts, 2);
  if (ok && streaming) {
    ChunkWriter writer(fd_, chunked, declared);
    try {
      WorkerPool::beginHandler();
      res.producer()(writer);
      WorkerPool::endHandler();
      ok = writer.finish();
    } catch (const std::exception&) {
      WorkerPool::endHandler();
      ok = false;  // the head is out; only closing tells the client
    }
  }
  if (!ok) {
    closeSocket();
    return;
  }
  if (close) {
    lingerClose();
    return;
  }
  readRequest();
}

void Connection::refuse(int status) {
  state_ = State::closing;
  auto text = std::make_shared<std::string>(fmt::format(
      "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "{0} {1}",
      status, wire::reasonPhrase(status)));
  stream_.expires_never();
  net::async_write(
      stream_, net::buffer(*text),
      [self = shared_from_this(), text](const boost::system::error_code& ec, std::size_t) {
        if (ec) {
          self->closeSocket();
        } else {
          self->lingerClose();
        }
      });
}

void Connection::lingerClose() {
  state_ = State::closing;
  boost::system::error_code ec;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    closeSocket();
    return;
  }
  stream_.expires_after(kLinger);
  stream_.async_read_some(net::buffer(scratch_),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t) { self->onLinger(ec); });
}

void Connection::onLinger(const boost::system::error_code& ec) {
  if (ec) {
    closeSocket();
    return;
  }
  stream_.async_read_some(net::buffer(scratch_),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t) { self->onLinger(ec); });
}

}  // namespace velmora::http
