// Blocking steps over asynchronous Asio operations: each step starts its
// operation and runs the client's own io_context until the operation ends,
// the deadline passes or the caller cancels; in the last two cases the socket
// is closed, so nothing outlives the step.
#include "safenet/smtp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <map>
#include <sstream>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "safenet/guard.hpp"
#include "util/ascii.hpp"
#include "util/encoding.hpp"

namespace velmora::safenet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A reply line longer than this, or a reply of more lines, is not an SMTP
// server talking.
constexpr std::size_t kMaxLine = 4096;
constexpr int kMaxReplyLines = 200;

// One whole reply: the shared code, and the lines' texts joined by "\n" without their codes.
struct Reply {
  int code = 0;
  std::string text;
};

// Shifts only a to z, so the result doesn't depend on the locale and other bytes stay as they are.
// `ehlo` stores extension names through it and `extension` looks them up through it, which makes
// the match independent of case.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

SmtpReply::SmtpReply(int code, const std::string& text)
    : std::runtime_error(std::to_string(code) + " " + text), code_(code) {}

// Member order matters for destruction, which runs backwards: `tls` refers to `sock`, and `sock`
// to `io`, so each must be declared after what it uses.
struct SmtpClient::Impl {
  asio::io_context io;
  std::optional<tcp::resolver> resolver;
  tcp::socket sock{io};
  std::optional<asio::ssl::context> tlsContext;
  // Wraps `sock` by reference, so closing `sock` ends the TLS stream too. Null means plain text,
  // which is what `secure` and the read and write steps test.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::string host;
  Clock::time_point deadline;
  std::function<bool()> cancelled;
  // Received bytes not yet handed out as lines; they carry over from one reply to the next.
  std::string inbuf;
  std::string helloName;
  std::map<std::string, std::string> ext;

  // Runs one asynchronous operation to its end. `start` is given the
  // completion handler.
  template <class Start>
  std::size_t wait(Start&& start) {
    // The handler writes to these locals by reference, so this function must not return or throw
    // while the operation is still pending.
    bool done = false;
    boost::system::error_code result;
    std::size_t transferred = 0;
    // The count defaults to 0 because connecting, resolving and the handshake complete with an
    // error code alone.
    start([&](const boost::system::error_code& ec, std::size_t n = 0) {
      done = true;
      result = ec;
      transferred = n;
    });
    for (;;) {
      const auto now = Clock::now();
      auto slice = deadline - now;
      // With a callback the loop wakes at least every 100 ms to poll it; without one it sleeps for
      // all the time left.
      if (cancelled) slice = std::min<Clock::duration>(slice, std::chrono::milliseconds(100));
      if (slice > Clock::duration::zero()) {
        // An io_context that ran out of work stays stopped, and `run_for` would then return at
        // once without running the new operation.
        io.restart();
        io.run_for(slice);
      }
      // Tested before the deadline, so an operation that has finished counts even if time ran out
      // meanwhile.
      if (done) break;
      const bool late = Clock::now() >= deadline;
      if (late || (cancelled && cancelled())) {
        abort();
        // The handler still refers to this frame: let it run before leaving.
        io.restart();
        // This run has no time limit: it relies on `abort` having cancelled the pending operation,
        // whose handler then runs with an error.
        io.run();
        throw std::runtime_error(late ? "i/o timeout" : "canceled");
      }
    }
    if (result) throw std::runtime_error(result.message());
    return transferred;
  }

  // Ends whichever operation is pending: a lookup through the resolver, anything else through the
  // closed socket. The client can't be used for further steps afterwards.
  void abort() {
    boost::system::error_code ignored;
    if (resolver) resolver->cancel();
    sock.close(ignored);
  }

  // Returns as soon as some bytes are there, at most `n`. The peer closing the connection arrives
  // as an error, so `wait` throws and callers never loop on a count of 0.
  std::size_t readSome(char* buf, std::size_t n) {
    return wait([&](auto handler) {
      if (tls) {
        tls->async_read_some(asio::buffer(buf, n), handler);
      } else {
        sock.async_read_some(asio::buffer(buf, n), handler);
      }
    });
  }

  // Completes only when every byte is written. The view needs no copy because `wait` blocks until
  // the handler has run.
  void writeAll(std::string_view bytes) {
    wait([&](auto handler) {
      if (tls) {
        asio::async_write(*tls, asio::buffer(bytes.data(), bytes.size()), handler);
      } else {
        asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), handler);
      }
    });
  }

  // Serves buffered lines before it reads again: if "250-a\r\n250 b\r\n" arrives in one read, the
  // first call returns "250-a" and the second "250 b" without touching the socket.
  std::string readLine() {
    for (;;) {
      const std::size_t nl = inbuf.find('\n');
      if (nl != std::string::npos) {
        std::string line = inbuf.substr(0, nl);
        inbuf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked only before another read, so with 4096 bytes buffered one more read is allowed and
      // a line of up to 8191 bytes can still get through.
      if (inbuf.size() > kMaxLine) throw std::runtime_error("reply line too long");
      std::array<char, 4096> buf;
      const std::size_t n = readSome(buf.data(), buf.size());
      inbuf.append(buf.data(), n);
    }
  }

  // Joins continuation lines until one has no "-" after its code: "250-mx", "250-SIZE 10" and "250
  // HELP" give code 250 and the text "mx\nSIZE 10\nHELP".
  Reply readReply() {
    Reply r;
    for (int lines = 0;; ++lines) {
      if (lines == kMaxReplyLines) throw std::runtime_error("reply too long");
      const std::string line = readLine();
      int code = 0;
      const auto [end, ec] =
          std::from_chars(line.data(), line.data() + std::min<std::size_t>(3, line.size()), code);
      // All three characters must be digits of one number: "25x" stops the parse early, and "-12"
      // parses fully but falls below 100.
      if (line.size() < 3 || ec != std::errc() || end != line.data() + 3 || code < 100) {
        throw std::runtime_error("short response: " + line);
      }
      if (line.size() > 3 && line[3] != ' ' && line[3] != '-') {
        throw std::runtime_error("invalid response: " + line);
      }
      if (lines == 0) {
        r.code = code;
      } else {
        if (code != r.code) throw std::runtime_error("inconsistent reply codes: " + line);
        r.text.push_back('\n');
      }
      // The length test also keeps `append` from throwing on a bare "250", where position 4 lies
      // past the end.
      if (line.size() > 4) r.text.append(line, 4);
      if (line.size() < 4 || line[3] != '-') return r;
    }
  }

  // Sends one command line; its argument must not smuggle in another.
  Reply command(std::string_view line) {
    // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      throw std::invalid_argument("line break in an SMTP command");
    }
    std::string out(line);
    out += "\r\n";
    writeAll(out);
    return readReply();
  }

  // The default `alsoOK` of 0 can't match, since `readReply` rejects codes below 100.
  static void expect(const Reply& r, int want, int alsoOK = 0) {
    if (r.code != want && r.code != alsoOK) throw SmtpReply(r.code, r.text);
  }

  void handshake() {
    if (!tlsContext) {
      tlsContext.emplace(asio::ssl::context::tls_client);
      tlsContext->set_default_verify_paths();
      SSL_CTX_set_min_proto_version(tlsContext->native_handle(), TLS1_2_VERSION);
    }
    tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock, *tlsContext);
    SSL* ssl = tls->native_handle();
    boost::system::error_code notIP;
    // Parsing the host decides what the certificate is matched against: a name is also sent as
    // SNI, while an IP literal is compared with the certificate's IP entries and sends no SNI.
    asio::ip::make_address(host, notIP);
    if (notIP) {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    // The name or address set above only has effect with this mode, which makes a failed check
    // fail the handshake.
    tls->set_verify_mode(asio::ssl::verify_peer);
    wait([&](auto handler) {
      tls->async_handshake(asio::ssl::stream_base::client,
                           [handler](const boost::system::error_code& ec) mutable { handler(ec); });
    });
  }

  void ehlo() {
    Reply r = command("EHLO " + helloName);
    // Cleared on every greeting, so what was announced in plain text doesn't survive `startTLS`,
    // and the HELO path leaves the map empty.
    ext.clear();
    if (r.code != 250) {
      expect(command("HELO " + helloName), 250);
      return;
    }
    std::string_view text = r.text;
    // The first line names the server; each further one is an extension.
    bool first = true;
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (std::exchange(first, false)) continue;
      const std::size_t sp = line.find(' ');
      // "AUTH PLAIN LOGIN" becomes the key "AUTH" with "PLAIN LOGIN", and "8BITMIME" a key with
      // "". A repeated name keeps its last value.
      ext[upperASCII(line.substr(0, sp))] =
          sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    }
  }

  // Tries three sources in order: matching pins, the host as an IP literal, then a lookup. Any
  // matching pin replaces the others entirely. The result is never empty, which `Dial` relies on.
  std::vector<tcp::endpoint> endpoints(const SmtpOptions& o) {
    const std::string prefix = o.host + ":" + std::to_string(o.port) + ":";
    std::vector<tcp::endpoint> out;
    for (const auto& pin : o.resolve) {
      if (!pin.starts_with(prefix)) continue;
      std::string addr = pin.substr(prefix.size());
      if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') {
        addr = addr.substr(1, addr.size() - 2);
      }
      out.emplace_back(asio::ip::make_address(addr), o.port);
    }
    if (!out.empty()) return out;
    boost::system::error_code notIP;
    const auto literal = asio::ip::make_address(o.host, notIP);
    if (!notIP) return {tcp::endpoint(literal, o.port)};
    resolver.emplace(io);
    tcp::resolver::results_type results;
    try {
      wait([&](auto handler) {
        resolver->async_resolve(o.host, std::to_string(o.port),
                                [&results, handler](const boost::system::error_code& ec,
                                                    tcp::resolver::results_type r) mutable {
                                  // The results must be stored before `handler` marks the
                                  // operation done, as `wait` passes on only an error code and a
                                  // count.
                                  results = std::move(r);
                                  handler(ec);
                                });
      });
    } catch (const std::exception& e) {
      throw std::runtime_error("lookup " + o.host + ": " + e.what());
    }
    resolver.reset();
    for (const auto& entry : results) out.push_back(entry.endpoint());
    if (out.empty()) throw std::runtime_error("lookup " + o.host + ": no address");
    return out;
  }

  void connect(const tcp::endpoint& ep) {
    // Runs before a socket is opened and outside the `try` below, so `Refused` keeps its type and
    // `Dial` can tell it from a network error.
    Control(ep);
    sock.open(ep.protocol());
    sock.set_option(asio::socket_base::keep_alive(true));
    const int seconds = 30;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    std::ostringstream where;
    where << ep;
    try {
      wait([&](auto handler) { sock.async_connect(ep, handler); });
    } catch (const std::exception& e) {
      boost::system::error_code ignored;
      // `Dial` reuses this socket for the next address, and opening one that is still open would
      // fail.
      sock.close(ignored);
      throw std::runtime_error("dial tcp " + where.str() + ": " + e.what());
    }
  }
};

SmtpClient::SmtpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SmtpClient::~SmtpClient() {
  boost::system::error_code ignored;
  impl_->sock.close(ignored);
}

std::unique_ptr<SmtpClient> SmtpClient::Dial(const SmtpOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->host = options.host;
  impl->deadline = options.deadline;
  impl->cancelled = options.cancelled;
  std::exception_ptr last;
  bool connected = false;
  for (const auto& ep : impl->endpoints(options)) {
    try {
      impl->connect(ep);
      connected = true;
      break;
    } catch (const Refused&) {
      // A refusal of the guard is reported only when nothing else failed, so
      // that a real connection error is not hidden behind it.
      if (!last) last = std::current_exception();
    } catch (...) {
      last = std::current_exception();
    }
  }
  // `last` is set here, because there was at least one endpoint and each failure stored its
  // exception.
  if (!connected) std::rethrow_exception(last);
  // The handshake comes before the greeting is read, since with implicit TLS the greeting itself
  // is encrypted.
  if (options.implicitTLS) impl->handshake();
  return std::unique_ptr<SmtpClient>(new SmtpClient(std::move(impl)));
}

// Must come before `hello`; otherwise the 220 would be taken for the reply to EHLO.
void SmtpClient::greeting() { Impl::expect(impl_->readReply(), 220); }

void SmtpClient::hello(std::string_view name) {
  impl_->helloName = std::string(name);
  impl_->ehlo();
}

std::optional<std::string> SmtpClient::extension(std::string_view name) const {
  const auto it = impl_->ext.find(upperASCII(name));
  if (it == impl_->ext.end()) return std::nullopt;
  return it->second;
}

bool SmtpClient::secure() const { return impl_->tls != nullptr; }

void SmtpClient::startTLS() {
  Impl::expect(impl_->command("STARTTLS"), 220);
  // Bytes that came before the handshake would be read as if they had come
  // over TLS: a server (or someone between) must not get to plant them.
  if (!impl_->inbuf.empty()) throw std::runtime_error("data after the STARTTLS reply");
  impl_->handshake();
  impl_->ehlo();
}

void SmtpClient::authPlain(std::string_view user, std::string_view password) {
  if (!extension("AUTH")) throw std::runtime_error("server doesn't support AUTH");
  const std::string& host = impl_->host;
  if (!secure() && host != "localhost" && host != "127.0.0.1" && host != "::1") {
    throw std::runtime_error("unencrypted connection");
  }
  std::string credentials;
  credentials.push_back('\0');
  credentials.append(user);
  credentials.push_back('\0');
  credentials.append(password);
  // The form is NUL, user, NUL, password: user "a" with password "b" is sent as "AGEAYg==".
  const Reply r = impl_->command("AUTH PLAIN " + util::base64Std(credentials));
  if (r.code == 334) {
    // PLAIN sent everything at once; a challenge means the server wants
    // another exchange than ours. Cancel it.
    impl_->command("*");
    throw std::runtime_error("unexpected server challenge");
  }
  Impl::expect(r, 235);
}

// An empty `from` gives "<>", the null sender. The parameters depend on the extensions learnt by
// the latest `hello` or `startTLS`.
void SmtpClient::mail(std::string_view from) {
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (extension("8BITMIME")) line += " BODY=8BITMIME";
  if (extension("SMTPUTF8")) line += " SMTPUTF8";
  Impl::expect(impl_->command(line), 250);
}

void SmtpClient::rcpt(std::string_view to) {
  Impl::expect(impl_->command("RCPT TO:<" + std::string(to) + ">"), 250, 251);
}

void SmtpClient::data(std::string_view text) {
  Impl::expect(impl_->command("DATA"), 354);
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 8);
  bool lineStart = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Doubles a dot that opens a line, so no line of the text can be taken for the closing one:
    // "a\n.b" is sent as "a\r\n..b\r\n.\r\n".
    if (lineStart && c == '.') out.push_back('.');
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(c);
    lineStart = c == '\n';
  }
  // Closes an unfinished last line. Empty text counts as being at a line start, so only the
  // closing dot line is sent.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  impl_->writeAll(out);
  Impl::expect(impl_->readReply(), 250);
}

void SmtpClient::quit() { Impl::expect(impl_->command("QUIT"), 221); }

}  // namespace velmora::safenet
