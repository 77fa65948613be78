// The response a handler fills: status, header map and body. The body is a
// text in memory, or a producer that streams it after the head is sent (CSV
// exports, backups, files), so larger answers need no change to handlers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace velmora::http {

/// Where a streamed body goes. The transport sends each piece as it comes.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  /// Sends a piece of the body; throws when the connection is gone.
  virtual void write(std::string_view data) = 0;
};

class Response {
 public:
  /// Produces a streamed body after the head has been sent.
  using Producer = std::function<void(BodyWriter&)>;

  int status() const { return status_; }
  void setStatus(int code) { status_ = code; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  /// Appends to the in-memory body.
  void write(std::string_view data) { body_.append(data); }
  const std::string& body() const { return body_; }
  /// The in-memory body for writers that fill it in place.
  std::string& bodyBuffer() { return body_; }

  /// Streams the body from `producer` instead of the in-memory text. With a
  /// "Content-Length" header set, the producer must write exactly that many
  /// bytes; without one, the transport frames the pieces itself.
  void stream(Producer producer) { producer_ = std::move(producer); }
  const Producer& producer() const { return producer_; }

  /// Marks that the connection is closed after this answer.
  void closeConnection() { close_ = true; }
  bool closesConnection() const { return close_; }

  /// Forgets status, body and producer (the headers and the close mark stay);
  /// used when an error replaces a half-written answer.
  void resetBody() {
    status_ = 200;
    body_.clear();
    producer_ = nullptr;
  }

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  Producer producer_;
  bool close_ = false;
};

}  // namespace velmora::http
