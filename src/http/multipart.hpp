// The multipart/form-data reader: the parts of a request body one after the
// other, each with its head read whole and its content handed out as a stream
// straight from the request. Only a window of the body is held in memory, so a
// file of any size passes through a fixed buffer. What to do with a part
// (keep it, store it, drop it) is the caller's.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"

namespace velmora::http {

/// A body that does not follow the multipart format: a missing or malformed
/// boundary line, a part head that is too long or broken, or an end of the
/// body before the closing boundary.
struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The boundary of a "multipart/form-data" Content-Type (type and parameter
/// names in any letter case, the value plain or quoted). Nothing when the
/// type is another one or its boundary is missing or invalid: 1 to 70
/// characters of digits, letters and "'()+_,-./:=?" or the space, not ending
/// in a space.
std::optional<std::string> formDataBoundary(std::string_view contentType);

/// The head of one part.
struct Part {
  /// Every header of the part, as sent.
  Headers headers;
  /// The part's Content-Disposition has the type "form-data".
  bool formData = false;
  /// The "name" parameter of the disposition; empty when none.
  std::string name;
  /// The file name: "filename*" when it holds a UTF-8 or ISO-8859-1 value
  /// (made UTF-8), else "filename"; empty when the part names none.
  std::string fileName;
};

/// Reads the parts of a request body. Every read goes through
/// `Request::read`, so the request's body limit holds.
class MultipartReader {
 public:
  /// Size of the window over the body; a part head must fit in it.
  static constexpr std::size_t kWindow = 64 * 1024;
  /// Longest part head, all its header lines together.
  static constexpr std::size_t kMaxHead = 16 * 1024;

  MultipartReader(Request& r, std::string_view boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  /// Moves to the next part, reading and dropping what is left of the
  /// current one (or the preamble before the first). False after the closing
  /// boundary; what follows it is never examined. Throws `MultipartError`,
  /// and whatever the request's reads throw (`BodyReadError`, `BodyTooLarge`).
  bool next();

  /// The head of the current part; valid after `next` returned true.
  const Part& part() const { return part_; }

  /// Reads at most `n` bytes of the current part's content; 0 at its end (and
  /// before the first part, and after the last). Throws as `next` does.
  std::size_t read(char* buf, std::size_t n);

  /// Reads and drops the rest of the current part's content.
  void discard();

 private:
  enum class State { content, delimiter, done };

  // Makes sure at least `k` bytes lie in the window; false when the body
  // ends first.
  bool ensure(std::size_t k);
  // Moves the unread bytes to the front and reads more behind them; false at
  // the end of the body.
  bool fill();
  // Finds how far the content goes from `pos_`: up to the delimiter if it is
  // in the window, else up to where a delimiter could still begin.
  void scan();
  void readHead();

  Request& req_;
  std::string delim_;  // CR LF "--" boundary
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  // Content bytes from `pos_` up to `run_` are known to belong to the part;
  // `atDelim_` tells whether the delimiter begins at `run_`.
  std::size_t run_ = 0;
  bool atDelim_ = false;
  bool eof_ = false;
  State state_ = State::content;
  Part part_;
};

}  // namespace velmora::http
