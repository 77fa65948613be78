#include "json/parse.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/system/system_error.hpp>

namespace velmora::json {
namespace {

using boost::json::string_view;
using boost::system::error_code;

boost::json::parse_options readOptions(std::size_t maxDepth) {
  boost::json::parse_options o;
  o.max_depth = maxDepth;
  // Such bytes are kept; every use of a text counts each one as U+FFFD.
  o.allow_invalid_utf8 = true;
  return o;
}

// Converts the text of a number that is not an integer. The parser's own
// approximation only decides the direction when the value lies beyond a
// double: an infinity (too large) or a zero (too small), with the text's sign.
double exactDouble(std::string_view text, double approx) {
  double d = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (err == std::errc() && end == text.data() + text.size()) return d;
  if (err == std::errc::result_out_of_range) {
    const double magnitude = std::fabs(approx) >= 1 ? std::numeric_limits<double>::infinity() : 0.0;
    return text.front() == '-' ? -magnitude : magnitude;
  }
  return approx;  // the parser has checked the syntax, so this is not reached
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex4(const char* p) {
  unsigned u = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    const unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    u = u << 4 | digit;
  }
  return u;
}

constexpr std::string_view kReplacementEscape = "\\ufffd";

// Rewrites the escape of every lone UTF-16 surrogate, a high half without a
// low half right after it or a low half alone, to the escape of U+FFFD. The
// rewrite keeps every length, so offsets in the rewritten text are those of
// the original. Text may come in pieces: an escape cut by the end of a piece
// is held until the next one. Escapes are recognised from the first byte on;
// outside strings a backslash is a syntax error, and the parser stops there
// before any later rewrite could matter.
class SurrogateFilter {
 public:
  void feed(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size()) {
      if (held_.empty()) {
        const std::size_t slash = in.find('\\', i);
        const std::size_t stop = slash == std::string_view::npos ? in.size() : slash;
        out.append(in.substr(i, stop - i));
        i = stop;
        if (i == in.size()) break;
      }
      step(in[i], out);
      ++i;
    }
  }

  // The end of the text. What is still held is an escape cut short inside a
  // string that never ends, which the parser refuses as it stands.
  void flush(std::string& out) { emit(out); }

  std::size_t held() const { return held_.size(); }

 private:
  void step(char c, std::string& out) {
    if (held_.empty() && c != '\\') {
      out += c;
      return;
    }
    held_ += c;
    const std::size_t n = held_.size();
    if (n == 1) return;
    if (n == 2) {
      if (c != 'u') emit(out);  // a two-character escape such as \\ or \"
      return;
    }
    if (n <= 6) {
      // A broken escape is the parser's to refuse.
      if (!isHex(c)) return emit(out);
      if (n < 6) return;
      const unsigned u = hex4(held_.data() + 2);
      if (u < 0xd800 || u > 0xdfff) return emit(out);
      if (u >= 0xdc00) {
        held_.clear();
        out += kReplacementEscape;
      }
      return;  // a high half waits for the low half
    }
    const bool fits = (n == 7 && c == '\\') || (n == 8 && c == 'u') || (n > 8 && isHex(c));
    if (!fits) return alone(out);
    if (n < 12) return;
    const unsigned low = hex4(held_.data() + 8);
    if (low >= 0xdc00 && low <= 0xdfff) return emit(out);
    alone(out);
  }

  void emit(std::string& out) {
    out += held_;
    held_.clear();
  }

  // The held high half has no partner; what came after it is read afresh.
  void alone(std::string& out) {
    const std::string rest = held_.substr(6);
    held_.clear();
    out += kReplacementEscape;
    for (const char r : rest) step(r, out);
  }

  std::string held_;  // at most 12 bytes: a high half and the start of the next escape
};

// Whether a text passes the filter unchanged and leaves nothing held: no
// escape that may be a surrogate ("\u" and "d" or "D"), and no backslash close
// to the end, where an escape may be cut.
bool plain(std::string_view s) {
  for (std::size_t i = s.find('\\'); i != std::string_view::npos; i = s.find('\\', i + 1)) {
    if (i + 6 > s.size()) return false;
    if (s[i + 1] == 'u' && (s[i + 2] | 0x20) == 'd') return false;
  }
  return true;
}

// Builds the values as Boost.JSON's own parser does, except for numbers.
struct Handler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  std::string number;  // the start of a number cut by the end of a piece

  explicit Handler(boost::json::storage_ptr sp) { st.reset(std::move(sp)); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    const bool negative = number.empty() ? !s.empty() && s.front() == '-' : number.front() == '-';
    number.clear();
    if (i == 0 && negative) {
      st.push_double(-0.0);
    } else {
      st.push_int64(i);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double approx, string_view s, error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(s.data(), s.size());
      text = number;
    }
    st.push_double(exactDouble(text, approx));
    number.clear();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

using Parser = boost::json::basic_parser<Handler>;

}  // namespace

struct StreamParser::Impl {
  Impl(boost::json::storage_ptr sp, std::size_t maxDepth)
      : parser(readOptions(maxDepth), std::move(sp)) {}

  Parser parser;
  SurrogateFilter filter;
  std::string piece;  // the rewritten piece, when it needed a rewrite
};

StreamParser::StreamParser(boost::json::storage_ptr sp, std::size_t maxDepth)
    : impl_(std::make_unique<Impl>(std::move(sp), maxDepth)) {}

StreamParser::~StreamParser() = default;

std::size_t StreamParser::write_some(const char* data, std::size_t size, error_code& ec) {
  const std::string_view in(data, size);
  if (impl_->filter.held() == 0 && plain(in)) {
    return impl_->parser.write_some(true, data, size, ec);
  }
  // Bytes held from the previous piece come first in the rewritten one.
  const std::size_t before = impl_->filter.held();
  impl_->piece.clear();
  impl_->filter.feed(in, impl_->piece);
  const std::size_t used =
      impl_->parser.write_some(true, impl_->piece.data(), impl_->piece.size(), ec);
  if (ec || used == impl_->piece.size()) return size;
  return used > before ? used - before : 0;
}

void StreamParser::finish(error_code& ec) {
  if (impl_->filter.held() != 0) {
    impl_->piece.clear();
    impl_->filter.flush(impl_->piece);
    impl_->parser.write_some(true, impl_->piece.data(), impl_->piece.size(), ec);
    if (ec) return;
  }
  impl_->parser.write_some(false, nullptr, 0, ec);
}

bool StreamParser::done() const { return impl_->parser.done(); }

boost::json::value StreamParser::release() {
  if (!impl_->parser.done()) {
    error_code ec;
    finish(ec);
    if (ec) throw boost::system::system_error(ec);
  }
  return impl_->parser.handler().st.release();
}

boost::json::value parse(std::string_view text, error_code& ec, boost::json::storage_ptr sp,
                         std::size_t* used) {
  std::string rewritten;
  if (!plain(text)) {
    SurrogateFilter filter;
    filter.feed(text, rewritten);
    filter.flush(rewritten);
    text = rewritten;
  }
  Parser parser(readOptions(kMaxDepth), std::move(sp));
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (used) *used = n;
  if (ec) return nullptr;
  return parser.handler().st.release();
}

void integersToDoubles(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) integersToDoubles(e);
      break;
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) integersToDoubles(kv.value());
      break;
    default:
      break;
  }
}

}  // namespace velmora::json
