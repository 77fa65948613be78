// The one JSON reader of the system: every JSON text the server takes in (request
// bodies, form definitions, configuration) is parsed here into Boost.JSON values.
// Two things differ from Boost.JSON's own parser: each number that is not an
// integer is converted from its own text with an exact conversion, so what the
// writer writes reads back bit for bit; and an escape of a lone UTF-16
// surrogate ("\ud800" without its low half) reads as U+FFFD, as bytes that are
// not valid UTF-8 are kept and count as U+FFFD wherever a text is used.
// "-0" reads as the double negative zero, which is how the writer writes it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::json {

/// How deeply arrays and objects may nest.
inline constexpr std::size_t kMaxDepth = 10000;

/// Reads one JSON value from text that arrives in pieces. Reading stops at the
/// end of the first complete value; what follows is not examined. Its members
/// are named as those of Boost.JSON's `stream_parser`, whose place it takes,
/// and its errors are Boost.JSON's error codes.
class StreamParser {
 public:
  explicit StreamParser(boost::json::storage_ptr sp = {}, std::size_t maxDepth = kMaxDepth);
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  /// Reads the next piece. Returns how many of its bytes were taken: fewer
  /// than `size` only when the value ended inside the piece.
  std::size_t write_some(const char* data, std::size_t size, boost::system::error_code& ec);

  /// Tells the reader that no more text follows (which completes a number at
  /// the very end, and makes a value still open an error).
  void finish(boost::system::error_code& ec);

  /// Whether a complete value has been read.
  bool done() const;

  /// The value read; throws `boost::system::system_error` when there is none.
  boost::json::value release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Parses a whole text: one value and nothing after it but white space. On
/// failure sets `ec` and, when given, `used` to the offset the reader reports.
boost::json::value parse(std::string_view text, boost::system::error_code& ec,
                         boost::json::storage_ptr sp = {}, std::size_t* used = nullptr);

/// Turns every integer in the value into the nearest double, as a reader that
/// knows only doubles holds numbers: 5000 stays 5000, an integer beyond 2^53
/// loses its last digits.
void integersToDoubles(boost::json::value& v);

}  // namespace velmora::json
