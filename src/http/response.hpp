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
  void write(std::string_view data) {
    takeFixed();
    body_.append(data);
  }
  /// Answers bytes that live as long as the program (files built into it)
  /// without copying them.
  void writeFixed(std::string_view data) {
    body_.clear();
    fixed_ = data;
    hasFixed_ = true;
  }
  std::string_view body() const { return hasFixed_ ? fixed_ : std::string_view(body_); }
  bool bodyIsFixed() const { return hasFixed_; }
  /// Hands the in-memory body over (the transport keeps what the socket did
  /// not take at once).
  std::string takeBody() { return std::move(body_); }
  /// The in-memory body for writers that fill it in place.
  std::string& bodyBuffer() {
    takeFixed();
    return body_;
  }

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
    fixed_ = {};
    hasFixed_ = false;
    producer_ = nullptr;
  }

 private:
  int status_ = 200;
  Headers headers_;
  // A fixed body becomes an ordinary one as soon as something is appended.
  void takeFixed() {
    if (!hasFixed_) return;
    body_.assign(fixed_);
    fixed_ = {};
    hasFixed_ = false;
  }

  std::string body_;
  std::string_view fixed_;
  bool hasFixed_ = false;
  Producer producer_;
  bool close_ = false;
};

}  // namespace velmora::http
