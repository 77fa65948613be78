/*
 * Walks JSON values by path and turns what it finds into text, numbers or clean copies. Both
 * lookups go through `step`, which moves one segment down and gives nullptr at a dead end;
 * `ValueString`, `ToNumber` and `IsEmpty` accept that nullptr, so a lookup's result can be passed
 * straight on. Integers are turned into doubles for text as well as in copies, so a number reads
 * the same before and after cloning. Nothing is shared between calls.
 */
#include "workflows/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "json/writer.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::workflows {
namespace {

// A list index: a base-10 integer with an optional sign, no blanks.
std::optional<std::size_t> listIndex(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // `from_chars` takes no sign for an unsigned type, so "+-1" fails here, as do trailing
  // characters and numbers beyond 64 bits.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // "-0" still means index 0; other negative indexes find nothing.
  if (negative && n != 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// The container decides how a segment is read: "0" is a key in an object but an index in a list.
// Scalars have no children, so a path that goes on past one is not found.
const boost::json::value* step(const boost::json::value* cur, std::string_view seg) {
  if (cur->is_object()) {
    return cur->get_object().if_contains(seg);
  }
  if (cur->is_array()) {
    const auto& a = cur->get_array();
    const auto i = listIndex(seg);
    if (!i || *i >= a.size()) return nullptr;
    return &a[*i];
  }
  return nullptr;
}

// A finite number written out in plain decimal digits, from the shortest
// digits that read back as the same number.
std::string plainDecimal(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // `from_chars` accepts a minus but no plus.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The point stands after `point` digits.
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string numberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Below 1e15 the cast to a 64-bit integer is exact, and it turns negative zero into "0".
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    return std::string(buf, res.ptr);
  }
  return plainDecimal(d);
}

// Reads a whole text as a 64-bit float: an optional sign, then decimal
// digits with an optional point and exponent (or an infinity or NaN name).
// A value too large for a float is no number; one too small reads as zero.
std::optional<double> parseFloat(std::string_view s) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The sign is already taken off; without this check `from_chars` would accept the second one in
  // "+-5".
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), d);
  if (end != rest.data() + rest.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // `from_chars` reports too large and too small alike and leaves `d` unset. `strtod` tells them
    // apart: "1e400" becomes infinite and is refused, "1e-400" gives 0. It needs a terminated
    // string, hence the copy.
    const std::string copy(rest);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

boost::json::string cleanText(boost::json::string_view s) {
  if (util::validUtf8(s)) return boost::json::string(s);
  return boost::json::string(util::toValidUtf8(s));
}

// Copies `in` into `out` as a JSON round trip would; false when a number is
// not finite.
bool copyValue(const boost::json::value& in, boost::json::value& out) {
  switch (in.kind()) {
    case boost::json::kind::null:
      out = nullptr;
      return true;
    case boost::json::kind::bool_:
      out = in.get_bool();
      return true;
    case boost::json::kind::int64:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(in.get_int64());
      return true;
    case boost::json::kind::uint64:
      out = static_cast<double>(in.get_uint64());
      return true;
    case boost::json::kind::double_:
      if (!std::isfinite(in.get_double())) return false;
      out = in.get_double();
      return true;
    case boost::json::kind::string:
      out = cleanText(in.get_string());
      return true;
    case boost::json::kind::array: {
      const auto& a = in.get_array();
      auto& o = out.emplace_array();
      o.reserve(a.size());
      for (const auto& e : a) {
        if (!copyValue(e, o.emplace_back(nullptr))) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto& obj = in.get_object();
      auto& o = out.emplace_object();
      o.reserve(obj.size());
      for (const auto& kv : obj) {
        // Keys that become equal once cleaned share one slot, and the later value replaces the
        // earlier.
        boost::json::value& slot =
            util::validUtf8(kv.key()) ? o[kv.key()] : o[util::toValidUtf8(kv.key())];
        if (!copyValue(kv.value(), slot)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// The result points into `v`, so it is valid only while `v` lives and is not changed there.
const boost::json::value* LookupPath(const boost::json::value& v,
                                     std::span<const std::string> path) {
  const boost::json::value* cur = &v;
  for (const std::string& seg : path) {
    cur = step(cur, seg);
    if (!cur) return nullptr;
  }
  return cur;
}

// The first character is dropped unchecked, so a non-empty text must start with its point. For
// ".payload.data" the first round steps to "payload" and leaves ".data", point included, for the
// next.
const boost::json::value* lookupDotted(const boost::json::value& v, std::string_view dotted) {
  const boost::json::value* cur = &v;
  while (!dotted.empty()) {
    dotted.remove_prefix(1);  // the point
    const std::size_t next = dotted.find('.');
    cur = step(cur, dotted.substr(0, next));
    if (!cur) return nullptr;
    dotted = next == std::string_view::npos ? std::string_view() : dotted.substr(next);
  }
  return cur;
}

Path MsgPath(std::string_view text) {
  text = util::trimSpace(text);
  if (text.starts_with("msg.")) text.remove_prefix(4);
  if (text.empty() || text == "msg") return {};
  Path path;
  for (;;) {
    const std::size_t dot = text.find('.');
    // Empty segments are kept: "a..b" gives "a", "" and "b", and the middle one is looked up as an
    // empty key.
    path.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return path;
}

std::string ValueString(const boost::json::value* v) {
  if (!v) return {};
  switch (v->kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return numberText(static_cast<double>(v->get_int64()));
    case boost::json::kind::uint64:
      return numberText(static_cast<double>(v->get_uint64()));
    case boost::json::kind::double_:
      return numberText(v->get_double());
    case boost::json::kind::string:
      return std::string(v->get_string());
    case boost::json::kind::array:
    case boost::json::kind::object:
      return JSONText(*v).value_or("");
  }
  return {};
}

std::optional<double> ToNumber(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->to_number<double>();
  if (!v->is_string()) return std::nullopt;
  std::string text(v->get_string());
  // Only the first comma changes: "1,5" reads as 1.5, while "1,234,5" becomes "1.234,5" and is no
  // number.
  if (const std::size_t comma = text.find(','); comma != std::string::npos) text[comma] = '.';
  return parseFloat(util::trimSpace(text));
}

bool IsEmpty(const boost::json::value* v) {
  if (!v) return true;
  switch (v->kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::object:
      return v->get_object().empty();
    case boost::json::kind::array:
      return v->get_array().empty();
    case boost::json::kind::string:
      return util::trimSpace(v->get_string()).empty();
    default:
      return false;
  }
}

// A failed copy looks the same as a copy of an empty message; callers that must tell them apart
// use `tryCloneMsg`.
Msg CloneMsg(const boost::json::value& msg) {
  auto copy = tryCloneMsg(msg);
  return copy ? std::move(*copy) : boost::json::object();
}

std::optional<Msg> tryCloneMsg(const boost::json::value& msg) {
  // `copyValue` would copy any kind of value, so the rule that a message is an object is enforced
  // here.
  if (!msg.is_object()) return std::nullopt;
  boost::json::value out;
  if (!copyValue(msg, out)) return std::nullopt;
  return out;
}

std::optional<std::string> JSONText(const boost::json::value& v) {
  try {
    return json::encode(v);
  } catch (const json::EncodeError&) {
    return std::nullopt;
  }
}

}  // namespace velmora::workflows
