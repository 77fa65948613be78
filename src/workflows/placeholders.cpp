/*
 * Fills msg placeholders in templates and fits each inserted value to the spot where it lands. A
 * shared scanner walks the template once from left to right and hands literal text and placeholder
 * paths to callbacks, which look the path up in the message, turn the value into text and append
 * it to a separate output string. Most formats differ only in the escaping rule they plug in; that
 * rule also gets the placeholder's offset in the template. JSON bodies need a token loop of their
 * own, because a value may land inside or outside a string literal.
 */
#include "workflows/placeholders.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <re2/re2.h>
#include <boost/system/error_code.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "json/parse.hpp"
#include "json/writer.hpp"
#include "util/html.hpp"
#include "util/space.hpp"
#include "workflows/errors.hpp"
#include "workflows/tables.hpp"

namespace velmora::workflows {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// The byte must be unsigned: a negative char would index outside the digit table. 0x2F gives index
// 2, then 15, so "%2F".
void appendPercent(std::string& out, unsigned char b) {
  out += '%';
  out += kHexUpper[b >> 4];
  out += kHexUpper[b & 0xF];
}

// ASCII only and independent of the locale, so bytes from 0x80 up count as neither letter nor
// digit and the escapers encode them.
bool alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Calls `each(start, length, path)` for every match of a placeholder pattern
// whose group 1 starts with "msg" and holds the path after it, and copies the
// text between matches through `gap`.
template <class Each, class Gap>
void scan(const RE2& re, std::string_view text, int pathGroup, Each each, Gap gap) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  while (pos < text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, pathGroup + 1)) {
    // The match points into `text` itself, so the pointer difference is the placeholder's offset
    // in the template.
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    gap(text.substr(pos, start - pos));
    std::string_view path(groups[pathGroup].data(), groups[pathGroup].size());
    // Drops "msg" so that both patterns hand on the same path form; the other pattern's group 2 is
    // passed on as it is.
    if (pathGroup == 1) path.remove_prefix(3);  // "msg"
    each(start, groups[0].size(), path);
    pos = start + groups[0].size();
  }
  if (pos < text.size()) gap(text.substr(pos));
}

// The three places of an address template, found before any value is
// inserted.
struct AddressParts {
  std::size_t path;
  std::size_t query;
};

AddressParts addressParts(std::string_view address) {
  std::size_t authority = address.find("://");
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  std::size_t path = address.find_first_of("/?#", authority);
  if (path == std::string_view::npos) path = address.size();
  std::size_t query = address.find_first_of("?#", path);
  if (query == std::string_view::npos) query = address.size();
  return {path, query};
}

// Drops other bytes instead of escaping them, so a value cannot bring in a port, user information
// or a path: "a/b@c:1" becomes "abc1".
std::string hostFilter(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (alnum(c) || c == '.' || c == '-') out += static_cast<char>(c);
  }
  return out;
}

// Bytes that a URL may not hold unescaped but that a lenient reader takes
// and escapes itself; control bytes make the address unreadable.
std::optional<std::string> escapeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    // "%" is not in this list, so escapes already present in the address are kept and not encoded
    // twice.
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      appendPercent(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// White space as a placeholder pattern sees it.
bool patternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimPattern(std::string_view s) {
  while (!s.empty() && patternSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && patternSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The dotted path after "msg" when the template is one placeholder with
// nothing but white space around it ("" for the whole message).
std::optional<std::string_view> lonePlaceholder(std::string_view t) {
  t = trimPattern(t);
  if (t.size() < 4 || !t.starts_with("{{") || !t.ends_with("}}")) return std::nullopt;
  const std::string_view inner = trimPattern(t.substr(2, t.size() - 4));
  if (!inner.starts_with("msg")) return std::nullopt;
  const std::string_view path = inner.substr(3);
  const auto segmentChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '-';
  };
  // Each round takes one dot and a segment of at least one character. This also rejects two
  // placeholders in a row: in "{{ msg.a }} {{ msg.b }}" the blank after "a" is not a dot.
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != '.') return std::nullopt;
    const std::size_t from = ++i;
    while (i < path.size() && segmentChar(path[i])) ++i;
    if (i == from) return std::nullopt;
  }
  return path;
}

}  // namespace

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal "+" takes the branch below and becomes "%2B", so it stays distinct from a blank:
      // "a b+c" gives "a+b%2Bc".
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        out += static_cast<char>(c);
        break;
      default:
        if (alnum(c)) {
          out += static_cast<char>(c);
        } else {
          // "/", "?", "#" and "%" end up here, so "a/b c" becomes "a%2Fb%20c" and stays one
          // segment.
          appendPercent(out, c);
        }
    }
  }
  return out;
}

std::string interpolateWith(std::string_view text, const Msg& msg, const EscapeRule& rule) {
  std::string out;
  out.reserve(text.size());
  scan(
      placeholderPattern.get(), text, 2,
      [&](std::size_t start, std::size_t, std::string_view path) {
        // `start` counts in the template, not in `out`, so offsets worked out beforehand stay
        // right however long earlier values were.
        out += rule(ValueString(lookupDotted(msg, path)), start);
      },
      [&](std::string_view gap) { out += gap; });
  return out;
}

std::string Interpolate(std::string_view text, const Msg& msg) {
  std::string out;
  out.reserve(text.size());
  scan(
      placeholderPattern.get(), text, 2,
      [&](std::size_t, std::size_t, std::string_view path) {
        out += ValueString(lookupDotted(msg, path));
      },
      [&](std::string_view gap) { out += gap; });
  return out;
}

std::string InterpolateURL(std::string_view address, const Msg& msg) {
  const RE2& placeholder = placeholderPattern.get();
  const std::string_view trimmed = util::trimSpace(address);
  re2::StringPiece path;
  if (RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), placeholder, nullptr,
                     &path)) {
    return ValueString(lookupDotted(msg, std::string_view(path.data(), path.size())));
  }
  // Measured on the untrimmed address, because the offsets given to the rule refer to that same
  // text.
  const AddressParts parts = addressParts(address);
  return interpolateWith(address, msg, [&](std::string_view value, std::size_t at) {
    if (at >= parts.query) return queryEscape(value);
    if (at < parts.path) return hostFilter(value);
    return pathEscape(value);
  });
}

std::string InterpolateHTML(std::string_view html, const Msg& msg) {
  // Raw values are set aside behind markers first, so that neither the
  // escaping nor the placeholder scan ever sees them.
  std::vector<std::string> raw;
  std::string marked;
  marked.reserve(html.size());
  scan(
      rawPlaceholderPattern.get(), html, 1,
      [&](std::size_t, std::size_t, std::string_view path) {
        // The zero byte is appended as a char, since a C string starting with it would append
        // nothing. The closing one keeps marker 1 from matching the start of marker 10.
        marked += '\0';
        marked += "raw";
        marked += std::to_string(raw.size());
        marked += '\0';
        raw.push_back(ValueString(lookupDotted(msg, path)));
      },
      [&](std::string_view gap) { marked += gap; });
  std::string out = interpolateWith(
      marked, msg, [](std::string_view value, std::size_t) { return util::htmlEscape(value); });
  // Runs only after escaping, and must build the markers exactly as above to find them.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string marker;
    marker += '\0';
    marker += "raw";
    marker += std::to_string(i);
    marker += '\0';
    const std::size_t at = out.find(marker);
    if (at != std::string::npos) out.replace(at, marker.size(), raw[i]);
  }
  return out;
}

std::string InterpolateRecipients(std::string_view text, const Msg& msg) {
  bool several = false;
  std::string out = interpolateWith(text, msg, [&](std::string_view value, std::size_t) {
    // Looks at the values alone, so separators written in the template itself remain allowed. A
    // single value such as "B, A" is refused too.
    if (value.find_first_of(",;\r\n") != std::string_view::npos) several = true;
    return std::string(value);
  });
  if (several) {
    throw permanentError(std::make_exception_ptr(std::runtime_error(
        "a placeholder in the recipient yields several addresses \u2013 only one address per "
        "placeholder is allowed")));
  }
  return out;
}

std::string InterpolateForm(std::string_view body, const Msg& msg) {
  // The "&" and "=" of the template stay as separators, while a value "a=1&b" becomes "a%3D1%26b".
  return interpolateWith(body, msg,
                         [](std::string_view value, std::size_t) { return queryEscape(value); });
}

std::string InterpolateJSON(std::string_view body, const Msg& msg) {
  const RE2& placeholder = placeholderPattern.get();
  const RE2& token = jsonTokenPattern.get();
  std::string out;
  out.reserve(body.size());
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos < body.size() && token.Match(input, pos, body.size(), RE2::UNANCHORED, &match, 1)) {
    const std::size_t start = static_cast<std::size_t>(match.data() - body.data());
    out.append(body.substr(pos, start - pos));
    pos = start + match.size();
    const std::string_view tok(match.data(), match.size());
    if (tok.front() == '"') {
      // Literals without a placeholder are copied byte for byte, so their original escapes
      // survive.
      if (!RE2::PartialMatch(match, placeholder)) {
        out += tok;
        continue;
      }
      boost::system::error_code ec;
      // The literal is decoded, filled and then encoded as a whole, so a quote in a value is
      // escaped like the rest of the text. One that cannot be decoded is copied with its
      // placeholder unfilled.
      const boost::json::value decoded = json::parse(tok, ec);
      if (ec || !decoded.is_string()) {
        out += tok;
        continue;
      }
      json::appendString(out, Interpolate(decoded.get_string(), msg));
      continue;
    }
    // A placeholder outside string literals: the JSON of its value.
    re2::StringPiece path;
    RE2::FullMatch(match, placeholder, nullptr, &path);
    const boost::json::value* v = lookupDotted(msg, std::string_view(path.data(), path.size()));
    out += v ? JSONText(*v).value_or("null") : "null";
  }
  out.append(body.substr(std::min(pos, body.size())));
  return out;
}

std::string redactURL(std::string_view address) {
  if (const auto lenient = escapeLenient(address)) {
    auto parsed = boost::urls::parse_uri_reference(*lenient);
    if (parsed) {
      // The parse result only views the escaped string; removing parts needs this modifiable copy.
      boost::urls::url u(*parsed);
      u.remove_userinfo();
      u.remove_query();
      u.remove_fragment();
      return std::string(u.buffer());
    }
  }
  // Reached when the address holds a control byte or does not parse.
  const std::size_t cut = address.find_first_of("?#");
  return std::string(address.substr(0, cut));
}

std::optional<boost::json::value> templateValue(std::string_view tmpl, const Msg& msg) {
  if (const auto path = lonePlaceholder(tmpl)) {
    const boost::json::value* v = lookupDotted(msg, *path);
    // A missing path gives no value, whereas a path that holds JSON null gives that null.
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  if (util::trimSpace(tmpl).empty()) return std::nullopt;
  // Always a string: with 5 at msg.a, "{{ msg.a }}x" gives "5x", while the lone placeholder above
  // gives the number 5.
  return boost::json::value(Interpolate(tmpl, msg));
}

}  // namespace velmora::workflows
