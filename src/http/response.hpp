// The response a handler fills: status, header map and body. The body is a
// text in memory, or a producer that streams it after the head is sent (CSV
// exports, backups, files), so larger answers need no change to handlers.
// An in-memory body may hold texts that others keep too (answers or parts of
// answers reused across requests): they go out without being copied.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "http/headers.hpp"

namespace velmora::http {

/// Where a streamed body goes. The transport sends each piece as it comes.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  /// Sends a piece of the body; throws when the connection is gone.
  virtual void write(std::string_view data) = 0;
};

/// One part of an in-memory body: text of the answer's own, or text kept
/// elsewhere and shared, which stays alive as long as the part does.
struct BodyPiece {
  std::string own;
  std::shared_ptr<const std::string> kept;

  std::string_view text() const { return kept ? std::string_view(*kept) : std::string_view(own); }
};

class Response {
 public:
  /// Produces a streamed body after the head has been sent.
  using Producer = std::function<void(BodyWriter&)>;
  /// Views of an in-memory body's parts; most bodies have one, and listing
  /// them allocates nothing then.
  using BodyParts = boost::container::small_vector<std::string_view, 4>;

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
    pieces_.clear();
    fixed_ = data;
    hasFixed_ = true;
  }
  /// Appends text that is kept elsewhere too, without copying it: the body
  /// holds a share of it until the socket has taken it. What is written
  /// after it goes to a fresh buffer.
  void writeShared(std::shared_ptr<const std::string> text) {
    takeFixed();
    if (!body_.empty()) pieces_.push_back(BodyPiece{std::exchange(body_, {}), nullptr});
    pieces_.push_back(BodyPiece{{}, std::move(text)});
  }
  /// The in-memory body as one text. A body with shared parts is joined
  /// into one copy first, so the transport reads `bodyParts` instead.
  std::string_view body() const {
    if (hasFixed_) return fixed_;
    if (!pieces_.empty()) join();
    return body_;
  }
  /// The in-memory body's size, without joining its parts.
  std::size_t bodySize() const {
    if (hasFixed_) return fixed_.size();
    std::size_t n = body_.size();
    for (const BodyPiece& p : pieces_) n += p.text().size();
    return n;
  }
  /// The in-memory body's parts in order, without joining them; valid until
  /// the body changes.
  BodyParts bodyParts() const {
    BodyParts out;
    if (hasFixed_) {
      out.push_back(fixed_);
      return out;
    }
    for (const BodyPiece& p : pieces_) out.push_back(p.text());
    if (!body_.empty()) out.push_back(body_);
    return out;
  }
  bool bodyIsFixed() const { return hasFixed_; }
  /// Hands the in-memory body over as its parts (the transport keeps what
  /// the socket did not take at once). A fixed body is not part of it.
  std::vector<BodyPiece> takeBody() {
    std::vector<BodyPiece> out = std::move(pieces_);
    pieces_.clear();
    if (!body_.empty()) out.push_back(BodyPiece{std::exchange(body_, {}), nullptr});
    return out;
  }
  /// The in-memory body for writers that fill it in place: what follows the
  /// shared parts, if there are any.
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
    pieces_.clear();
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

  // Joins the shared parts and the buffer into the buffer; `body` stays a
  // plain view of one text for the callers that need one.
  void join() const {
    std::string all;
    all.reserve(bodySize());
    for (const BodyPiece& p : pieces_) all.append(p.text());
    all.append(body_);
    body_ = std::move(all);
    pieces_.clear();
  }

  // The body is the parts, then the buffer.
  mutable std::vector<BodyPiece> pieces_;
  mutable std::string body_;
  std::string_view fixed_;
  bool hasFixed_ = false;
  Producer producer_;
  bool close_ = false;
};

}  // namespace velmora::http
