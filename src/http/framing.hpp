// How a request's body is framed on the wire, decided from its header, and
// the decoder that turns the framed bytes into body bytes. Strict where a
// lenient reading would let two parties disagree about where a request ends
// (request smuggling): a transfer coding other than a final "chunked", both
// framings at once, a bare line feed in the chunk framing, an oversized
// trailer — each is an error, never a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::http {

/// The framing of one request body, or why the header cannot be served.
struct Framing {
  enum class Kind { none, length, chunked };
  Kind kind = Kind::none;
  std::uint64_t length = 0;  // for Kind::length
  /// 0 when the header can be served; otherwise the status to refuse it with
  /// (400, or 501 for a transfer coding this server does not implement).
  int refuse = 0;
  /// Whether the connection must close after this request whatever its
  /// answer (an HTTP/1.0 request with a transfer coding).
  bool close = false;
};

/// The header fields that decide framing and routing, collected while the
/// header is read.
struct FramingFields {
  int hostCount = 0;
  std::string host;
  int transferEncodingCount = 0;
  std::string transferEncoding;  // every Transfer-Encoding line, joined by ","
  bool contentLength = false;
  std::uint64_t contentLengthValue = 0;  // as the header parser read it
  unsigned version = 11;                 // 10 or 11
};

/// Decides the framing of a request from its header fields. A request
/// without exactly one valid Host (HTTP/1.1; at most one for HTTP/1.0) is
/// refused, as is any Transfer-Encoding whose last coding is not "chunked"
/// or that comes with a Content-Length.
Framing decideFraming(const FramingFields& f);

/// Whether `host` is a valid Host field value: a host name, an IPv4 address
/// or a bracketed IPv6 address, optionally followed by ":" and a port.
bool validHost(std::string_view host);

/// Decodes a chunked body incrementally. Data bytes are handed out; chunk
/// sizes, extensions and the trailer are consumed and checked.
class ChunkedDecoder {
 public:
  enum class Status { more, done, error };

  /// The limit of chunk extensions plus trailer fields together.
  explicit ChunkedDecoder(std::size_t metaLimit = 65536) : metaLimit_(metaLimit) {}

  /// Consumes framed bytes from `in` and writes body bytes to `out` (at most
  /// `outSize`). `used` is set to the input bytes consumed, `made` to the body
  /// bytes written. Stops at the end of the body (the rest of `in` belongs to
  /// the next request) or when `out` is full.
  Status decode(std::string_view in, char* out, std::size_t outSize, std::size_t& used,
                std::size_t& made);

  bool done() const { return state_ == State::done; }
  /// Why decoding failed ("bad chunk size", …).
  const char* error() const { return error_; }

 private:
  enum class State {
    size,
    sizeSpace,
    extension,
    sizeLF,
    data,
    dataCR,
    dataLF,
    trailerStart,
    trailerLine,
    trailerLF,
    endLF,
    done,
    failed
  };
  Status fail(const char* why);

  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  int digits_ = 0;
  std::size_t meta_ = 0;
  std::size_t metaLimit_;
  const char* error_ = "";
};

}  // namespace velmora::http
