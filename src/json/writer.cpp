#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "json/parse.hpp"
#include "util/utf8.hpp"

namespace velmora::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// From 2^53 on every double is a whole number, and the fixed form would spell
// its exact binary value (12345678901234567168 for 12345678901234567000). The
// shortest digits that read back exactly, padded with zeros, are written
// instead. `d` lies in [2^53, 1e21), so its decimal exponent is 15 to 20.
void appendLargeInteger(std::string& out, double d) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // -d.ddde+XX
  const std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (d < 0) out += '-';
  out += digits;
  out.append(static_cast<std::size_t>(exponent + 1) - digits.size(), '0');
}

}  // namespace

namespace {

// Whether an ASCII byte goes out as it is: printable, and none of the quote,
// the backslash or (when the text may reach a page) the three characters
// that must not reach HTML unescaped.
constexpr bool plainASCII(unsigned char b, bool htmlSafe) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' &&
         !(htmlSafe && (b == '<' || b == '>' || b == '&'));
}

}  // namespace

void appendString(std::string& out, std::string_view s, bool htmlSafe) {
  std::size_t i = 0;
  while (i < s.size() && plainASCII(static_cast<unsigned char>(s[i]), htmlSafe)) ++i;
  out += '"';
  if (i == s.size()) {
    // Most texts of an answer (keys, ids, dates) need no escape at all.
    out.append(s);
    out += '"';
    return;
  }
  out.reserve(out.size() + s.size() + 1);
  std::size_t run = 0;  // start of the bytes not yet written that need no escape
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (plainASCII(b, htmlSafe)) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const util::Rune r = util::decodeRune(s, i);
      if (r.valid && r.cp != 0x2028 && r.cp != 0x2029) {
        i += r.size;
        continue;
      }
      out.append(s.substr(run, i - run));
      if (!r.valid) {
        out += "\\ufffd";
      } else {
        appendEscape(out, r.cp);
      }
      i += r.size;
      run = i;
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        appendEscape(out, b);  // < > & and the other control characters
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run, i - run));
  out += '"';
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) throw EncodeError("json: unsupported number value");
  char buf[64];
  const double a = std::fabs(d);
  if (a >= 0x1p53 && a < 1e21) {
    appendLargeInteger(out, d);
    return;
  }
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // Two-digit negative exponents lose their leading zero: 1e-07 is 1e-7.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

bool allFinite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (!allFinite(e)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (!allFinite(kv.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

void Writer::integer(std::int64_t i) {
  before();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}

void Writer::uinteger(std::uint64_t i) {
  before();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}

void Writer::key(std::string_view k) {
  before();
  appendString(out_, k);
  out_ += ':';
  afterKey_ = true;
}

void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      integer(v.get_int64());
      break;
    case boost::json::kind::uint64:
      uinteger(v.get_uint64());
      break;
    case boost::json::kind::double_:
      number(v.get_double());
      break;
    case boost::json::kind::string:
      string(v.get_string());
      break;
    case boost::json::kind::array:
      value(v.get_array());
      break;
    case boost::json::kind::object:
      value(v.get_object());
      break;
  }
}

void Writer::value(const boost::json::array& a) {
  beginArray();
  for (const auto& e : a) value(e);
  endArray();
}

void Writer::value(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  beginObject();
  for (const auto* kv : members) {
    key(kv->key());
    value(kv->value());
  }
  endObject();
}

void jsonWrite(Writer& w, const Raw& r) {
  boost::system::error_code ec;
  (void)parse(r.text, ec);
  if (ec) throw EncodeError("json: stored text is not JSON");
  w.raw(r.text);
}

}  // namespace velmora::json
