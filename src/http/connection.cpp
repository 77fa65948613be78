#include "http/connection.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

#include "http/compress.hpp"
#include "http/respond.hpp"
#include "http/wire.hpp"
#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/wait.hpp"

namespace velmora::http {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = Connection::Clock;

namespace {

// A handler that leaves at most this much of a body unread gets it drained so
// the connection can be kept; more, and the connection closes.
constexpr std::size_t kMaxDrain = 256 * 1024;
// The body of a POST, PUT or PATCH is read up to `kReadAhead` before a worker
// is taken, so a client sending slowly holds a socket and not a thread. A body
// of unknown length (chunked) is given that much room; what does not fit, its
// handler reads as it comes.
// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;
// Buffer of a streamed body before a piece goes out.
constexpr std::size_t kStreamBuffer = 32 * 1024;
// A client that takes nothing of its answer for this long is dropped.
constexpr auto kWriteStall = 60s;
// How long an unread body may take to arrive after its answer.
constexpr auto kDrainTime = 30s;
// How long a closing connection keeps reading what the client still sends,
// so that the answer is not lost to a reset.
constexpr auto kLinger = 500ms;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Where drained and lingering bytes go. Reads into it complete on the lane
// that started them, one at a time, and nobody reads what they leave.
thread_local char discard[16384];

std::string errorText(const boost::system::error_code& ec) {
  if (ec == boost::beast::error::timeout || ec == net::error::timed_out) return "i/o timeout";
  if (ec == net::error::eof) return "unexpected EOF";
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

// The client stopped taking a streamed answer: not a fault of the server.
struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("http: connection closed") {}
};

// The streamed body of an answer, sent from the worker as it is produced.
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
    if (!wire::sendAll(fd_, parts, 3, kWriteStall)) throw ClientGone();
    buf_.clear();
  }

  // Ends the body; false when it cannot be framed correctly any more.
  bool finish() {
    flush();
    if (chunked_) {
      const std::string_view end = "0\r\n\r\n";
      return wire::sendAll(fd_, &end, 1, kWriteStall);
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

// A handler's wait for body bytes, counted apart from the running handlers.
class BodyWait {
 public:
  explicit BodyWait(WorkerPool& pool) : pool_(pool) {
    if (!pool_.beginBodyWait()) {
      throw BodyReadError("http: too many requests are waiting for their bodies");
    }
  }
  ~BodyWait() { pool_.endBodyWait(); }
  BodyWait(const BodyWait&) = delete;
  BodyWait& operator=(const BodyWait&) = delete;

 private:
  WorkerPool& pool_;
};

}  // namespace

/// The body of the request being handled, as the handler reads it on its
/// worker thread: first what the lane read ahead, then from the socket under
/// the request's deadline.
class ConnectionBody : public BodySource {
 public:
  ConnectionBody(Connection& c, int fd, Clock::time_point deadline, std::string aheadError)
      : c_(c), fd_(fd), deadline_(deadline), aheadError_(std::move(aheadError)) {}

  std::size_t readSome(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    if (c_.aheadPos_ < c_.ahead_.size()) {
      const std::size_t k = std::min(n, c_.ahead_.size() - c_.aheadPos_);
      std::memcpy(buf, c_.ahead_.data() + c_.aheadPos_, k);
      c_.aheadPos_ += k;
      if (c_.aheadPos_ == c_.ahead_.size()) c_.releaseAhead();
      return k;
    }
    if (!aheadError_.empty()) throw BodyReadError(aheadError_);
    if (c_.bodyDone_) return 0;
    if (c_.expect_ && !c_.continued_) {
      c_.continued_ = true;
      if (!wire::sendAll(fd_, &kContinue, 1, kWriteStall)) {
        throw BodyReadError("http: connection closed");
      }
    }
    for (;;) {
      std::size_t made = 0;
      if (!c_.decodeBuffered(buf, n, made)) throw BodyReadError(c_.decoder_.error());
      if (made > 0 || c_.bodyDone_) return made;
      const auto space = c_.buffer_.prepare(kReadChunk);
      char* into = static_cast<char*>(space.data());
      boost::system::error_code ec;
      // What is there already is taken without waiting.
      std::size_t got = wire::readSome(fd_, into, space.size(), Clock::now(), ec);
      if (ec == boost::beast::error::timeout) {
        // Waiting for a slow sender holds this thread but no handler slot;
        // the lane gets another thread meanwhile.
        BodyWait wait(*c_.core_.pool);
        util::Waiting waiting;
        const auto stall = Clock::now() + c_.core_.options.bodyStall;
        got = wire::readSome(fd_, into, space.size(), std::min(deadline_, stall), ec);
      }
      if (ec) throw BodyReadError(errorText(ec));
      c_.buffer_.commit(got);
    }
  }

 private:
  Connection& c_;
  int fd_;
  Clock::time_point deadline_;
  std::string aheadError_;
};

Connection::Connection(ServerCore& core, net::ip::tcp::socket socket)
    : core_(core),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      fd_(socket_.native_handle()) {
  boost::system::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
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
  // The room goes back after its pages, so that the budget never counts
  // less than what is mapped.
  releaseAhead();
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
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->core_.stopping) {
      self->closeSocket();
      return;
    }
    self->readRequest();
  });
}

void Connection::closeIfIdle() {
  // A connection still reading a header has no request running yet: like a
  // waiting one it is closed, so that a client that stops halfway through a
  // header cannot hold the stop until its header deadline. So is one that
  // drains the rest of a body already answered.
  // One whose body waits for read-ahead room has not started either.
  if (state_ == State::idle || state_ == State::header || state_ == State::parked ||
      state_ == State::draining) {
    closeSocket();
  }
}

void Connection::abortLocked() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::closeSocket() {
  if (closed_) return;
  closed_ = true;
  // A body waiting for read-ahead room waits no more; one being read ahead
  // gives its room back now, not when the last reference goes.
  if (state_ == State::parked) core_.budget->cancel(this);
  if (state_ == State::body) releaseAhead();
  {
    std::lock_guard lock(core_.mu);
    fd_ = -1;
  }
  boost::system::error_code ec;
  socket_.close(ec);
  timer_.cancel();
}

// One timer per connection watches the deadline of whatever the lane is
// waiting for. Moving the deadline later costs nothing: the timer, when it
// fires early, just waits again.
void Connection::setDeadline(Clock::time_point at) {
  deadline_ = at;
  timedOut_ = false;
  if (at < timerAt_) {
    timerAt_ = at;
    timer_.expires_at(at);
    watch();
  }
}

void Connection::watch() {
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec == net::error::operation_aborted || self->closed_) return;
    const auto deadline = self->deadline_;
    if (Clock::now() >= deadline) {
      self->timedOut_ = true;
      self->timerAt_ = Clock::time_point::max();
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
      return;
    }
    self->timerAt_ = deadline;
    self->timer_.expires_at(deadline);
    self->watch();
  });
}

void Connection::readRequest() {
  if (core_.stopping) {
    closeSocket();
    return;
  }
  state_ = State::idle;
  if (buffer_.size() > 0) {
    // The next request is already here (pipelining).
    startHeader();
    parseHeader();
    return;
  }
  buffer_.shrink_to_fit();
  // The first request's header deadline runs from the connection's start; a
  // kept-alive connection first waits up to the idle time for a new request.
  setDeadline(first_ ? requestStart_ + core_.options.headerTimeout
                     : Clock::now() + core_.options.idleTimeout);
  waitRequest();
}

// Waiting takes no buffer: it is made when bytes arrive.
void Connection::waitRequest() {
  socket_.async_wait(net::socket_base::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       if (self->closed_) return;
                       if (ec) {
                         self->closeSocket();
                         return;
                       }
                       self->startHeader();
                       self->readMore();
                     });
}

void Connection::startHeader() {
  state_ = State::header;
  if (!first_) requestStart_ = Clock::now();
  setDeadline(requestStart_ + core_.options.headerTimeout);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_.options.headerLimit));
  // Body limits are the handlers'; the parser only reads the header.
  parser_->body_limit(boost::none);
  scanned_ = 0;
}

void Connection::readMore() {
  net::mutable_buffer space;
  try {
    space = buffer_.prepare(kReadChunk);
  } catch (const std::exception&) {
    closeSocket();  // out of memory for this connection: drop it, keep the rest
    return;
  }
  socket_.async_read_some(
      space, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->onRead(ec, n);
      });
}

void Connection::onRead(const boost::system::error_code& ec, std::size_t n) {
  if (closed_) return;
  if (ec) {
    if (state_ == State::body && timedOut_) {
      // The handler decides what a body that stopped arriving means; it gets
      // what came and then the failure.
      aheadError_ = "i/o timeout";
      dispatch();
      return;
    }
    // The client closed or reset the connection, before its body was
    // complete when one was being read: nobody waits for an answer, so no
    // handler runs, and the body and its room go at once.
    closeSocket();
    return;
  }
  buffer_.commit(n);
  switch (state_) {
    case State::header:
      parseHeader();
      break;
    case State::body:
      readAhead();
      break;
    case State::draining:
      drain();
      break;
    default:
      break;
  }
}

void Connection::parseHeader() {
  const auto data = buffer_.data();
  const std::string_view in(static_cast<const char*>(data.data()), data.size());
  // A bare line feed ends lines for some parsers and not for others; a
  // request whose header has one is refused rather than guessed at.
  const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
  const auto end = in.find("\r\n\r\n", from);
  const std::size_t upto = end == std::string_view::npos ? in.size() : end + 4;
  for (std::size_t i = std::max<std::size_t>(scanned_, 0); i < upto; ++i) {
    if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) {
      refuse(400);
      return;
    }
  }
  scanned_ = upto;

  boost::system::error_code ec;
  std::size_t used = 0;
  try {
    used = parser_->put(net::const_buffer(in.data(), in.size()), ec);
  } catch (const std::length_error&) {
    refuse(431);
    return;
  } catch (const std::exception&) {
    refuse(400);
    return;
  }
  buffer_.consume(used);
  scanned_ -= std::min(scanned_, used);
  if (ec == bhttp::error::need_more) {
    if (buffer_.size() > core_.options.headerLimit) {
      refuse(431);
      return;
    }
    readMore();
    return;
  }
  if (ec == bhttp::error::header_limit) {
    refuse(431);
    return;
  }
  if (ec) {
    refuse(400);
    return;
  }
  if (!parser_->is_header_done()) {
    readMore();
    return;
  }
  beginRequest();
}

void Connection::beginRequest() {
  first_ = false;
  const auto& msg = parser_->get();
  FramingFields f;
  f.version = msg.version();
  for (const auto& field : msg) {
    switch (field.name()) {
      case bhttp::field::host:
        ++f.hostCount;
        f.host = std::string(field.value());
        break;
      case bhttp::field::transfer_encoding:
        if (f.transferEncodingCount++ > 0) f.transferEncoding += ',';
        f.transferEncoding += field.value();
        break;
      case bhttp::field::content_length:
        f.contentLength = true;
        break;
      default:
        break;
    }
  }
  if (const auto n = parser_->content_length()) f.contentLengthValue = *n;
  framing_ = decideFraming(f);
  if (framing_.refuse != 0) {
    refuse(framing_.refuse);
    return;
  }
  lengthLeft_ = framing_.kind == Framing::Kind::length ? framing_.length : 0;
  decoder_ = ChunkedDecoder(core_.options.headerLimit);
  bodyDone_ = framing_.kind == Framing::Kind::none;
  expect_ = !bodyDone_ && msg.version() >= 11 &&
            util::equalFoldASCII(msg[bhttp::field::expect], "100-continue");
  continued_ = false;
  aheadError_.clear();
  releaseAhead();
  aheadPos_ = 0;
  drained_ = 0;
  closeAfter_ = framing_.close;

  const auto method = msg.method();
  const bool readsBody =
      method == bhttp::verb::post || method == bhttp::verb::put || method == bhttp::verb::patch;
  // A body declared larger than the read-ahead is an upload: its handler
  // reads it as it comes (and may answer from its first bytes).
  const bool large = framing_.kind == Framing::Kind::length && framing_.length > kReadAhead;
  if (bodyDone_ || !readsBody || large) {
    dispatch();
    return;
  }
  // Room first: while the budget is spent, the body stays in the socket and
  // its client is slowed by flow control. Waiting for room is the server's
  // doing, so no deadline runs meanwhile.
  const std::size_t want =
      framing_.kind == Framing::Kind::length ? static_cast<std::size_t>(lengthLeft_) : kReadAhead;
  const std::size_t share = core_.budget->share(want);
  state_ = State::parked;
  deadline_ = Clock::time_point::max();
  const bool room = core_.budget->take(this, share, [self = shared_from_this(), share] {
    net::post(self->socket_.get_executor(), [self, share] {
      self->charged_ = share;
      if (self->closed_) {
        self->releaseAhead();
        return;
      }
      self->startReadAhead();
    });
  });
  if (!room) return;
  charged_ = share;
  startReadAhead();
}

void Connection::startReadAhead() {
  state_ = State::body;
  if (bodyAbandoned()) {
    closeSocket();
    return;
  }
  try {
    ahead_.reserve(charged_);
  } catch (const std::exception&) {
    releaseAhead();
    closeSocket();  // no memory for this body: drop it, keep the rest
    return;
  }
  setDeadline(bodyDeadline());
  if (expect_ && buffer_.size() == 0) {
    continued_ = true;
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                       if (self->closed_) return;
                       if (ec) {
                         self->closeSocket();
                         return;
                       }
                       self->readAhead();
                     });
    return;
  }
  readAhead();
}

void Connection::readAhead() {
  while (!bodyDone_ && ahead_.room() > 0 && buffer_.size() > 0) {
    std::size_t made = 0;
    const bool ok = decodeBuffered(ahead_.end(), ahead_.room(), made);
    ahead_.grow(made);
    if (!ok) {
      aheadError_ = decoder_.error();
      break;
    }
    if (made == 0) break;
  }
  if (bodyDone_ || ahead_.room() == 0 || !aheadError_.empty()) {
    dispatch();
    return;
  }
  // Every byte that arrives gives the client another stall's time.
  setDeadline(bodyDeadline());
  readMore();
}

bool Connection::bodyAbandoned() {
  // Only a body of known length can be seen to fall short.
  if (framing_.kind != Framing::Kind::length) return false;
  const int fd = socket_.native_handle();
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  // Reset, or closed both ways: what was not read is lost anyway.
  if ((p.revents & (POLLERR | POLLHUP)) != 0) return true;
  if ((p.revents & POLLRDHUP) == 0) return false;
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return false;
  return buffer_.size() + static_cast<std::uint64_t>(waiting) < lengthLeft_;
}

Clock::time_point Connection::bodyDeadline() const {
  return std::min(requestStart_ + core_.options.readTimeout,
                  Clock::now() + core_.options.bodyStall);
}

void Connection::releaseAhead() {
  ahead_.reset();
  aheadPos_ = 0;
  if (charged_ == 0) return;
  const std::size_t n = charged_;
  charged_ = 0;
  core_.budget->give(n);
}

bool Connection::decodeBuffered(char* out, std::size_t n, std::size_t& made) {
  made = 0;
  const auto data = buffer_.data();
  const std::string_view in(static_cast<const char*>(data.data()), data.size());
  if (bodyDone_ || in.empty()) return true;
  if (framing_.kind == Framing::Kind::length) {
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(n), in.size(), lengthLeft_}));
    std::memcpy(out, in.data(), k);
    buffer_.consume(k);
    lengthLeft_ -= k;
    made = k;
    if (lengthLeft_ == 0) bodyDone_ = true;
    return true;
  }
  std::size_t used = 0;
  const auto status = decoder_.decode(in, out, n, used, made);
  buffer_.consume(used);
  if (status == ChunkedDecoder::Status::error) return false;
  if (status == ChunkedDecoder::Status::done) bodyDone_ = true;
  return true;
}

void Connection::dispatch() {
  state_ = State::active;
  // The handler keeps its own deadlines while it has the connection.
  deadline_ = Clock::time_point::max();
  const auto& msg = parser_->get();
  const bool inPlace =
      !core_.options.quick || core_.options.quick(msg.method_string(), msg.target());
  if (inPlace && core_.pool->enter()) {
    handle();
  } else if (!inPlace && core_.pool->admit()) {
    // Until it runs, nothing else is pending on the connection but its timer,
    // whose deadline is off.
    auto& lane =
        static_cast<net::io_context&>(net::query(socket_.get_executor(), net::execution::context));
    core_.pool->defer(lane, [self = shared_from_this()] { self->handle(); });
  } else {
    parser_.reset();
    // The body read ahead has no reader now: its room goes back before the
    // refusal is written, however long the client takes to read it.
    releaseAhead();
    constexpr std::string_view body =
        "{\"error\":\"the server is busy \\u2013 please try again shortly\",\"code\":"
        "\"common.busy\"}\n";
    sendThenClose(fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Retry-After: 1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body));
  }
}

void Connection::handle() {
  // Ends the pool's count of this handler once, however the handler ends.
  struct Running {
    WorkerPool* pool;
    ~Running() { end(); }
    void end() {
      if (pool) pool->leave();
      pool = nullptr;
    }
  } running{core_.pool};
  const int fd = fd_;
  const auto& msg = parser_->get();
  const std::string_view method = msg.method_string();
  const std::string_view rawTarget = msg.target();
  const bool star = rawTarget == "*";
  const auto target = originForm(rawTarget);
  const unsigned version = msg.version();
  const bool head = method == "HEAD";
  const bool keepAlive = msg.keep_alive();

  Response res;
  Request req;
  if (!target && !(star && method == "OPTIONS")) {
    closeAfter_ = true;
    res.setStatus(400);
    res.headers().set("Content-Type", "text/plain; charset=utf-8");
    res.write("400 Bad Request");
    parser_.reset();
  } else {
    req.setMethod(std::string(method));
    req.setTarget(target.value_or("*"));
    for (const auto& f : msg) {
      req.headers().add(std::string(f.name_string()), std::string(f.value()));
    }
    switch (framing_.kind) {
      case Framing::Kind::chunked:
        req.setContentLength(std::nullopt);
        break;
      case Framing::Kind::length:
        req.setContentLength(framing_.length);
        break;
      case Framing::Kind::none:
        req.setContentLength(0);
        break;
    }
    req.setRemote(remoteIP_, remotePort_);
    req.setBody(std::make_unique<ConnectionBody>(
        *this, fd, requestStart_ + core_.options.readTimeout, aheadError_));
    parser_.reset();
    if (target) {
      serveGuarded(core_.serve, res, req);
      compressAnswer(res, req);
    }
  }

  bool close = closeAfter_ || !keepAlive || res.closesConnection() || req.bodyFailed() ||
               core_.stopping || !aheadError_.empty() ||
               util::equalFoldASCII(res.headers().get("Connection"), "close");
  releaseAhead();
  if (!close && !bodyDone_) {
    // What is left of the body is read and dropped after the answer, unless
    // the client still waits for "100 Continue" or too much is left.
    if (expect_ && !continued_) close = true;
    if (framing_.kind == Framing::Kind::length && lengthLeft_ > kMaxDrain) close = true;
  }
  closeAfter_ = close;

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
      const auto n = util::decimal<std::uint64_t>(value);
      if (!n) continue;
      declared = *n;
    }
    wire::appendField(text, name, value);
  }
  if (!res.headers().has("Date")) wire::appendField(text, "Date", wire::httpDate());
  bool chunked = false;
  if (!res.producer() && !noBody) {
    wire::appendField(text, "Content-Length", std::to_string(res.bodySize()));
  } else if (streaming && !declared) {
    if (version >= 11) {
      chunked = true;
      text += "Transfer-Encoding: chunked\r\n";
    } else {
      closeAfter_ = true;  // the end of the connection ends the body
    }
  }
  if (closeAfter_) {
    text += "Connection: close\r\n";
  } else if (version < 11) {
    text += "Connection: keep-alive\r\n";
  }
  text += "\r\n";

  if (streaming) {
    const std::string_view headText = text;
    bool ok = wire::sendAll(fd, &headText, 1, kWriteStall);
    if (ok) {
      ChunkWriter writer(fd, chunked, declared);
      try {
        res.producer()(writer);
        ok = writer.finish();
      } catch (const ClientGone&) {
        ok = false;
      } catch (const std::exception& e) {
        // The head is out; only closing tells the client.
        util::logf("http: streamed answer to {} {} failed: {}", method, req.path(), e.what());
        ok = false;
      }
    }
    running.end();
    if (ok) {
      afterAnswer();
    } else {
      closeSocket();
    }
    return;
  }
  running.end();

  // Most answers leave at once; what the socket does not take now is written
  // asynchronously, so a client that does not read holds no thread.
  Response::BodyParts parts;
  if (!head && !noBody) parts = res.bodyParts();
  parts.insert(parts.begin(), text);
  const long sent = wire::sendNow(fd, parts.data(), parts.size());
  if (sent < 0) {
    closeSocket();
    return;
  }
  std::size_t done = static_cast<std::size_t>(sent);
  std::size_t total = 0;
  for (const std::string_view p : parts) total += p.size();
  if (done == total) {
    afterAnswer();
    return;
  }
  if (done < text.size()) {
    text.erase(0, done);
    out_ = std::move(text);
    done = 0;
  } else {
    done -= text.size();
  }
  outPos_ = 0;
  outNext_ = 0;
  if (head || noBody) {
    outTail_.clear();
  } else if (res.bodyIsFixed()) {
    outTail_ = {res.body()};
  } else {
    // Taken over first and looked at again after: a short text of its own
    // moves with its part.
    outBody_ = res.takeBody();
    outTail_.clear();
    for (const BodyPiece& p : outBody_) outTail_.push_back(p.text());
  }
  skipSent(done);
  writeRest();
}

void Connection::skipSent(std::size_t n) {
  while (outNext_ < outTail_.size() && n >= outTail_[outNext_].size()) {
    n -= outTail_[outNext_].size();
    ++outNext_;
  }
  if (outNext_ < outTail_.size()) outTail_[outNext_].remove_prefix(n);
}

void Connection::writeRest() {
  state_ = State::writing;
  setDeadline(Clock::now() + kWriteStall);
  std::vector<net::const_buffer> parts;
  parts.reserve(1 + outTail_.size() - outNext_);
  parts.push_back(net::buffer(out_.data() + outPos_, out_.size() - outPos_));
  for (std::size_t i = outNext_; i < outTail_.size(); ++i) {
    parts.push_back(net::buffer(outTail_[i].data(), outTail_[i].size()));
  }
  socket_.async_write_some(
      parts, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (self->closed_) return;
        if (ec) {
          self->closeSocket();
          return;
        }
        const std::size_t inHead = std::min(n, self->out_.size() - self->outPos_);
        self->outPos_ += inHead;
        self->skipSent(n - inHead);
        if (self->outPos_ < self->out_.size() || self->outNext_ < self->outTail_.size()) {
          self->writeRest();  // progress: the stall deadline starts again
          return;
        }
        std::string().swap(self->out_);
        std::vector<BodyPiece>().swap(self->outBody_);
        std::vector<std::string_view>().swap(self->outTail_);
        self->outPos_ = 0;
        self->outNext_ = 0;
        self->afterAnswer();
      });
}

void Connection::afterAnswer() {
  if (closed_) return;
  if (closeAfter_) {
    lingerClose();
    return;
  }
  if (!bodyDone_) {
    state_ = State::draining;
    setDeadline(std::min(requestStart_ + core_.options.readTimeout, Clock::now() + kDrainTime));
    drain();
    return;
  }
  readRequest();
}

void Connection::drain() {
  while (!bodyDone_ && buffer_.size() > 0) {
    std::size_t made = 0;
    if (!decodeBuffered(discard, sizeof discard, made)) {
      lingerClose();
      return;
    }
    drained_ += made;
    if (drained_ > kMaxDrain) {
      lingerClose();
      return;
    }
  }
  if (bodyDone_) {
    readRequest();
    return;
  }
  readMore();
}

void Connection::refuse(int status) {
  parser_.reset();
  sendThenClose(fmt::format(
      "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "{0} {1}",
      status, wire::reasonPhrase(status)));
}

void Connection::sendThenClose(std::string text) {
  closeAfter_ = true;
  out_ = std::move(text);
  outPos_ = 0;
  writeRest();
}

void Connection::lingerClose() {
  state_ = State::lingering;
  boost::system::error_code ec;
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    closeSocket();
    return;
  }
  setDeadline(Clock::now() + kLinger);
  lingerRead();
}

void Connection::lingerRead() {
  socket_.async_read_some(
      net::buffer(discard),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        if (self->closed_) return;
        if (ec) {
          self->closeSocket();
          return;
        }
        self->lingerRead();
      });
}

}  // namespace velmora::http
