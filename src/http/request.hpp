// The request a handler sees: method, escaped path, query, headers, the
// remote end, values of the matched route pattern, a per-request value slot,
// and a body stream read on demand. No transport type shows through, so the
// same handlers serve sockets and in-process calls.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace velmora::http {

/// Where a request body comes from: the connection, or a text in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// Reads at most `n` bytes into `buf`, blocking until at least one byte is
  /// there; returns 0 at the end of the body. Throws BodyReadError on failure.
  virtual std::size_t readSome(char* buf, std::size_t n) = 0;
};

/// A body could not be read (the peer went away, a deadline passed, bad
/// chunk framing). The connection cannot be used further.
struct BodyReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A read went past the byte limit the handler set with `limitBody`.
struct BodyTooLarge : BodyReadError {
  BodyTooLarge() : BodyReadError("http: request body too large") {}
};

class Request {
 public:
  Request() = default;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  /// Method in capitals as sent ("GET").
  const std::string& method() const { return method_; }
  void setMethod(std::string m) { method_ = std::move(m); }

  /// The path in escaped (percent-encoded) form, without the query.
  const std::string& path() const { return path_; }
  /// The raw query after "?", without the "?".
  const std::string& rawQuery() const { return rawQuery_; }
  /// Splits a request target ("/a/b?x=1") into path and query.
  void setTarget(std::string_view target);
  /// The first value of the query parameter `name`, percent-decoded with "+"
  /// as a blank; "" when it is absent. A pair with a malformed escape counts
  /// as absent.
  std::string queryValue(std::string_view name) const;

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  /// The declared body length; empty when it is not known in advance (a
  /// chunked body). A request without any body declares 0.
  std::optional<std::uint64_t> contentLength() const { return contentLength_; }
  void setContentLength(std::optional<std::uint64_t> n) { contentLength_ = n; }

  /// The remote end of the connection: the IP address as text (IPv4 for
  /// IPv4-mapped addresses) and the port.
  const std::string& remoteIP() const { return remoteIP_; }
  std::uint16_t remotePort() const { return remotePort_; }
  void setRemote(std::string ip, std::uint16_t port) {
    remoteIP_ = std::move(ip);
    remotePort_ = port;
  }

  /// Whether the connection itself used TLS (the listener never does).
  bool tls() const { return tls_; }
  void setTLS(bool on) { tls_ = on; }

  /// The percent-decoded value of a named wildcard of the matched route
  /// pattern; empty when the pattern has no such name.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);
  void clearPathValues() { pathValues_.clear(); }

  /// The per-request value slot: values that outer layers attach for inner
  /// ones (the access wrapper attaches the authenticated caller here).
  template <class T>
  void setValue(const std::string& key, T value) {
    values_[key] = std::move(value);
  }
  /// The attached value of that key and type, or null.
  template <class T>
  const T* value(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

  /// Installs the body stream (the transport or the in-process caller does).
  void setBody(std::unique_ptr<BodySource> source) { body_ = std::move(source); }
  /// Reads at most `n` bytes of the body, blocking; 0 at its end. Throws
  /// BodyTooLarge past the limit and BodyReadError when reading fails.
  std::size_t read(char* buf, std::size_t n);
  /// Reads the rest of the body (within the limit, if one is set).
  std::string readAll();
  /// Limits what may still be read to `maxBytes` from here on: a read that
  /// would go past it fails, and the connection is closed after the answer.
  void limitBody(std::uint64_t maxBytes);
  /// Body bytes handed out so far.
  std::uint64_t bodyRead() const { return consumed_; }
  /// Whether a body read failed or hit the limit; the transport then closes
  /// the connection after the answer.
  bool bodyFailed() const { return bodyFailed_; }

 private:
  std::string method_;
  std::string path_;
  std::string rawQuery_;
  Headers headers_;
  std::optional<std::uint64_t> contentLength_ = 0;
  std::string remoteIP_;
  std::uint16_t remotePort_ = 0;
  bool tls_ = false;
  std::map<std::string, std::string, std::less<>> pathValues_;
  std::map<std::string, std::any> values_;
  std::unique_ptr<BodySource> body_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t consumed_ = 0;
  bool bodyFailed_ = false;
};

/// A body held in memory, for in-process calls and tests.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  std::size_t readSome(char* buf, std::size_t n) override;

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace velmora::http
