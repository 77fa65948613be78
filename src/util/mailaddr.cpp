// A small recursive-descent reader of one RFC 5322 mailbox (with the UTF-8 of
// RFC 6532). White space is spaces and tabs only: header folding never reaches
// us as input, and refusing line breaks keeps every result injection-free.
#include "util/mailaddr.hpp"

#include <cstddef>

#include "util/utf8.hpp"

namespace velmora::util {
namespace {

bool isAtextASCII(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isDotAtomText(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i - 1] == '.') return false;
    } else if (c >= 0x80) {
      const Rune r = decodeRune(s, i);
      if (!r.valid) return false;
      i += r.size - 1;
    } else if (!isAtextASCII(c)) {
      return false;
    }
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // mailbox = addr-spec / name-addr, and nothing after it.
  std::optional<std::string> mailbox() {
    if (auto a = attempt([&] { return bareMailbox(); })) return a;
    return attempt([&] { return nameAddr(); });
  }

 private:
  template <class F>
  std::optional<std::string> attempt(F f) {
    pos_ = 0;
    auto r = f();
    if (!r || pos_ != s_.size()) return std::nullopt;
    return r;
  }

  bool more() const { return pos_ < s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  // Consumes one valid UTF-8 character of U+0080 and above.
  bool nonASCII() {
    const Rune r = decodeRune(s_, pos_);
    if (!r.valid) return false;
    pos_ += r.size;
    return true;
  }

  // Spaces, tabs and (nested) comments; false for a comment left open.
  bool cfws() {
    for (;;) {
      while (more() && (peek() == ' ' || peek() == '\t')) ++pos_;
      if (!more() || peek() != '(') return true;
      if (!comment()) return false;
    }
  }

  bool comment() {
    int depth = 0;
    while (more()) {
      const unsigned char c = peek();
      if (c == '(') {
        ++depth;
        ++pos_;
      } else if (c == ')') {
        ++pos_;
        if (--depth == 0) return true;
      } else if (c == '\\') {
        ++pos_;
        if (!quotedPairRest()) return false;
      } else if (c == ' ' || c == '\t' || (c >= 33 && c <= 126)) {
        ++pos_;
      } else if (c < 0x80 || !nonASCII()) {
        return false;
      }
    }
    return false;
  }

  // The character after a backslash: visible, a space or tab, or non-ASCII.
  bool quotedPairRest() {
    if (!more()) return false;
    const unsigned char c = peek();
    if (c == ' ' || c == '\t' || (c >= 33 && c <= 126)) {
      ++pos_;
      return true;
    }
    return c >= 0x80 && nonASCII();
  }

  // 1*atext, with "." as well when `dots` (the obsolete phrase form that
  // display names like "John Q. Public" use).
  std::string_view atom(bool dots) {
    const std::size_t start = pos_;
    while (more()) {
      const unsigned char c = peek();
      if (isAtextASCII(c) || (dots && c == '.')) {
        ++pos_;
      } else if (c >= 0x80) {
        const std::size_t before = pos_;
        if (!nonASCII()) {
          pos_ = before;
          break;
        }
      } else {
        break;
      }
    }
    return s_.substr(start, pos_ - start);
  }

  // A quoted string's content with its escapes undone; nothing when it is not
  // closed or holds a character it may not.
  std::optional<std::string> quoted() {
    if (!more() || peek() != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (more()) {
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      const std::size_t start = pos_;
      if (c == '\\') {
        ++pos_;
        const std::size_t at = pos_;
        if (!quotedPairRest()) return std::nullopt;
        out.append(s_.substr(at, pos_ - at));
        continue;
      }
      if (c == ' ' || c == '\t' || (c >= 33 && c <= 126)) {
        ++pos_;
      } else if (c < 0x80 || !nonASCII()) {
        return std::nullopt;
      }
      out.append(s_.substr(start, pos_ - start));
    }
    return std::nullopt;
  }

  std::optional<std::string> dotAtomText() {
    const std::size_t start = pos_;
    for (;;) {
      if (atom(false).empty()) return std::nullopt;
      if (!more() || peek() != '.') break;
      ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // local-part "@" domain, each with optional comments and white space.
  std::optional<std::string> addrSpec() {
    if (!cfws()) return std::nullopt;
    std::string local;
    if (more() && peek() == '"') {
      auto q = quoted();
      if (!q) return std::nullopt;
      local = isDotAtomText(*q) ? *q : quoteLocal(*q);
    } else {
      auto d = dotAtomText();
      if (!d) return std::nullopt;
      local = std::move(*d);
    }
    if (!cfws() || !more() || peek() != '@') return std::nullopt;
    ++pos_;
    if (!cfws()) return std::nullopt;
    std::string domain;
    if (more() && peek() == '[') {
      auto lit = domainLiteral();
      if (!lit) return std::nullopt;
      domain = std::move(*lit);
    } else {
      auto d = dotAtomText();
      if (!d) return std::nullopt;
      domain = std::move(*d);
    }
    if (!cfws()) return std::nullopt;
    return local + "@" + domain;
  }

  static std::string quoteLocal(std::string_view content) {
    std::string out = "\"";
    for (char c : content) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return out;
  }

  // "[" dtext "]" with white space inside dropped.
  std::optional<std::string> domainLiteral() {
    ++pos_;
    std::string out = "[";
    while (more()) {
      const unsigned char c = peek();
      ++pos_;
      if (c == ']') return out + "]";
      if (c == ' ' || c == '\t') continue;
      if ((c >= 33 && c <= 90) || (c >= 94 && c <= 126)) {
        out.push_back(static_cast<char>(c));
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> bareMailbox() { return addrSpec(); }

  // [display-name] "<" addr-spec ">"
  std::optional<std::string> nameAddr() {
    if (!cfws()) return std::nullopt;
    while (more() && peek() != '<') {
      if (peek() == '"') {
        if (!quoted()) return std::nullopt;
      } else if (atom(true).empty()) {
        return std::nullopt;
      }
      if (!cfws()) return std::nullopt;
    }
    if (!more()) return std::nullopt;
    ++pos_;
    auto addr = addrSpec();
    if (!addr || !more() || peek() != '>') return std::nullopt;
    ++pos_;
    if (!cfws()) return std::nullopt;
    return addr;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> parseMailbox(std::string_view text) { return Parser(text).mailbox(); }

}  // namespace velmora::util
