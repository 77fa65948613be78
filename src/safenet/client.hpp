// Guarded outbound HTTP on libcurl: every connection passes `Control` after
// name resolution (redirect hops included), no proxy is ever used, only http
// and https are spoken, and a client's time-out bounds the whole exchange.
// The shared clients of the server (`flowClient`, `connClient`,
// `remoteClient`) are in clients.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.hpp"

namespace velmora::safenet {

/// One header line. Response header names are canonical ("Content-Type").
struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

/// Pulls the next piece of a streamed request body into `buf` (at most `size`
/// bytes) and returns how many bytes it wrote; 0 ends the body. Throwing aborts
/// the request and the exception reaches the caller unchanged.
using BodySource = std::function<std::size_t(char* buf, std::size_t size)>;

/// An outbound request.
struct Request {
  std::string method = "GET";
  /// An absolute http or https address.
  std::string url;
  /// Sent as given, except Host, Content-Length and Transfer-Encoding, which
  /// the client writes itself.
  Headers headers;
  /// The whole body; POST, PUT and PATCH without one send an empty body.
  std::optional<std::string> body;
  /// A streamed body instead of `body`, of `contentLength` bytes when known
  /// (otherwise sent chunked). A streamed body cannot be sent twice, so a 307
  /// or 308 redirect of such a request is handed back as the response.
  BodySource bodySource;
  std::optional<std::uint64_t> contentLength;
  /// The response body is cut after this many bytes (0: no cap); the response
  /// then says `truncated`, and the rest is never read.
  std::size_t maxBody = 0;
  /// Polled while the exchange runs; true abandons it (the caller went away).
  std::function<bool()> cancelled;
  /// The caller's own deadline: the exchange, redirects included, times out
  /// then when that comes before the client's time-out.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  /// Fixed name-to-address mappings used instead of name lookup, for every
  /// hop of this request: "host:port:address" ("metadata.test:8080:127.0.0.1",
  /// an IPv6 address in brackets). The guard checks a pinned address like any
  /// other. Such a request runs on a connection of its own, so a mapping never
  /// outlives it. Useful to reach a local server under a chosen name in tests.
  std::vector<std::string> resolve;
};

/// The final answer: status, headers in the order received, body.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  /// More body arrived than `Request::maxBody`.
  bool truncated = false;
  /// The address that gave this answer, after any redirects.
  std::string url;

  /// The first value of a header (names compare without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  /// Every value of a header, in order.
  std::vector<std::string> values(std::string_view name) const;
};

/// Why an exchange failed.
enum class Failure {
  InvalidRequest,    // bad method, address, scheme or header
  Refused,           // every address was refused by the guard
  Timeout,           // the client's time-out passed
  TooManyRedirects,  // an 11th redirect
  Canceled,          // `Request::cancelled` said so
  Network,           // name lookup, connect, TLS, protocol and other failures
};

/// A failed exchange: `<METHOD> "<url>": <detail>` (the password of the address
/// hidden). For `Failure::Refused` the text ends in `kRefusedText` and the
/// `Refused` error is the cause.
class RequestError : public apierr::Wrapped {
 public:
  RequestError(Failure failure, std::string text, std::vector<std::exception_ptr> causes = {})
      : apierr::Wrapped(std::move(text), std::move(causes)), failure_(failure) {}
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
};

/// Redirect rule of a client.
enum class RedirectRule {
  /// Follow at most 10 redirects in a row; the credentials (Authorization,
  /// Cookie) go along only to the first host or its subdomains.
  Follow,
  /// Stop at the first redirect and hand it back as the response.
  NoRedirect,
};
/// The rule of clients that must see redirects themselves (remote instances).
inline constexpr RedirectRule noRedirect = RedirectRule::NoRedirect;

struct CurlHandle;

/// A pool of guarded connections that several clients may share. Safe for
/// concurrent use: each request takes an idle easy handle (with the
/// connections it keeps open) or makes a new one, and gives it back afterwards.
class GuardedTransport {
 public:
  GuardedTransport();
  ~GuardedTransport();
  GuardedTransport(const GuardedTransport&) = delete;
  GuardedTransport& operator=(const GuardedTransport&) = delete;

 private:
  friend class Client;
  std::unique_ptr<CurlHandle> take();
  void give(std::unique_ptr<CurlHandle> h);

  std::mutex mu_;
  std::vector<std::unique_ptr<CurlHandle>> idle_;
};

/// A new guarded transport with a pool of its own.
std::shared_ptr<GuardedTransport> Transport();

/// An HTTP client on a guarded transport. Const and safe for concurrent use.
class Client {
 public:
  /// Clients built on the same transport share its pool, which lives as long as
  /// the longest-lived of them; hence the shared ownership.
  Client(std::shared_ptr<GuardedTransport> transport, std::chrono::milliseconds timeout,
         RedirectRule redirects = RedirectRule::Follow);

  /// Sends the request and reads the whole answer (up to `maxBody`). Any status
  /// is an answer; failures throw `RequestError`.
  Response send(const Request& req) const;

  /// Sends the request and streams the answer: `onHead` gets the final status
  /// and headers (empty body) before any body bytes reach `onData`; `onData`
  /// returns false to stop reading without an error. An exception from either
  /// callback aborts the exchange and reaches the caller unchanged. `maxBody`
  /// does not apply.
  void stream(const Request& req, const std::function<void(const Response&)>& onHead,
              const std::function<bool(std::string_view)>& onData) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  RedirectRule redirects() const { return redirects_; }

 private:
  std::shared_ptr<GuardedTransport> transport_;
  std::chrono::milliseconds timeout_;
  RedirectRule redirects_;
};

/// The canonical form of a header name: first letter and every letter after a
/// hyphen upper-case, the rest lower-case ("content-type" → "Content-Type").
/// Names with characters outside the token set are returned unchanged.
std::string canonicalHeaderName(std::string_view name);

}  // namespace velmora::safenet
