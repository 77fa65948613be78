// The rows of a table entry, read as the entry streams out of the archive:
// the entry is one JSON array of objects, and each object is handed over as
// soon as it is complete, so that a restore holds one row at a time however
// large the table.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace velmora::server {

/// The text of a table entry is no JSON array of objects.
struct rowsBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class rowSplitter {
 public:
  /// Receives each row; may change it.
  using RowFunc = std::function<void(boost::json::object& row)>;

  explicit rowSplitter(RowFunc f);

  /// Reads the next piece of the entry's text. Throws `rowsBroken` as soon
  /// as the text is no JSON array of objects (or null).
  void feed(std::string_view piece);
  /// Ends the text: throws `rowsBroken` unless it was complete.
  void finish();

  /// The rows handed over so far.
  std::uint64_t rows() const { return rows_; }

 private:
  enum class State { Start, Literal, Open, Next, After, Row, End };

  void endRow();

  RowFunc f_;
  State state_ = State::Start;
  // The text of the row being read, and where it stands in it.
  std::string row_;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  std::string literal_;
  std::uint64_t rows_ = 0;
};

}  // namespace velmora::server
