// The streaming reader of a table entry's rows (rows.hpp).
#include "server/backup/rows.hpp"

#include "json/parse.hpp"

namespace velmora::server {
namespace {

// Cuts the text of a JSON array into its objects while it arrives in pieces of any length, and
// passes each parsed object to a callback. feed() is a state machine whose state, depth, string
// flags and partial row live in members, so a piece may end anywhere, even inside an escape.
// Counting brackets only finds where a row ends; endRow() leaves judging its content to the JSON
// parser. finish() must follow the last piece, because only it notices text that stops early.
bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

[[noreturn]] void broken() { throw rowsBroken("the table is no JSON array of objects"); }

}  // namespace

rowSplitter::rowSplitter(RowFunc f) : f_(std::move(f)) {}

void rowSplitter::feed(std::string_view piece) {
  std::size_t i = 0;
  const std::size_t n = piece.size();
  while (i < n) {
    switch (state_) {
      case State::Start: {
        const char c = piece[i];
        if (space(c)) {
          ++i;
        } else if (c == '[') {
          state_ = State::Open;
          ++i;
        } else if (c == 'n') {
          // The letter is not consumed here, so that Literal collects all four of "null".
          state_ = State::Literal;
        } else {
          broken();
        }
        break;
      }
      case State::Literal: {
        const char c = piece[i];
        if (space(c)) {
          if (literal_ != "null") broken();
          state_ = State::End;
        } else {
          if (literal_.size() >= 4) broken();
          literal_ += c;
          ++i;
        }
        break;
      }
      // After '[' a row or ']' may follow, after a comma only a row, so "[{},]" is refused.
      case State::Open:
      case State::Next:
      case State::After: {
        const char c = piece[i];
        if (space(c)) {
          ++i;
        } else if (c == '{' && state_ != State::After) {
          // The brace stays unread: Row must copy it and count it as depth 1.
          state_ = State::Row;
        } else if (c == ']' && state_ != State::Next) {
          state_ = State::End;
          ++i;
        } else if (c == ',' && state_ == State::After) {
          state_ = State::Next;
          ++i;
        } else {
          broken();
        }
        break;
      }
      case State::Row: {
        // Copy up to the end of the row, tracking strings and nesting.
        const std::size_t from = i;
        bool done = false;
        for (; i < n && !done; ++i) {
          const char c = piece[i];
          if (inString_) {
            if (escaped_) {
              escaped_ = false;
            } else if (c == '\\') {
              escaped_ = true;
            } else if (c == '"') {
              inString_ = false;
            }
          } else if (c == '"') {
            inString_ = true;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            // For {"a":[1]} the depth runs 1, 2, 1, 0, and the last brace ends the row.
            done = --depth_ == 0;
          }
        }
        row_.append(piece.data() + from, i - from);
        if (done) endRow();
        break;
      }
      case State::End:
        if (!space(piece[i])) broken();
        ++i;
        break;
    }
  }
}

void rowSplitter::endRow() {
  boost::system::error_code ec;
  boost::json::value v = json::parse(row_, ec);
  if (ec || !v.is_object()) broken();
  row_.clear();
  // A row that was very large gives its memory back.
  if (row_.capacity() > (1U << 20)) row_.shrink_to_fit();
  ++rows_;
  state_ = State::After;
  f_(v.get_object());
}

void rowSplitter::finish() {
  // A "null" with no space after it is still in Literal when the text ends.
  if (state_ == State::Literal && literal_ == "null") state_ = State::End;
  if (state_ != State::End) broken();
}

}  // namespace velmora::server
