/*
 * Makes header texts, bodies and attachments fit for mail transport. The two text encoders go from
 * left to right: they work out how many columns the next unit takes, break the word or line first
 * if it would not fit, and only then write it, so no escape is cut in two. Both use appendEscaped
 * for bytes that may not stand as themselves. The Base64 text is made in one go and cut into lines
 * afterwards.
 */
#include "util/mime.hpp"

#include <cstddef>

#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace velmora::util {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char b) {
  out.push_back('=');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0f]);
}

// What fits into one encoded word besides "=?utf-8?q?" and "?=".
constexpr std::size_t kWordOpenLen = 10;
// 75 - 10 - 2 leaves 63 characters. The longest unit, a four-byte character, takes 12, so any unit
// fits into a fresh word.
constexpr std::size_t kWordContent = 75 - kWordOpenLen - 2;

}  // namespace

std::string qEncodeHeader(std::string_view text) {
  bool plain = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // CR, LF and DEL fail this test too, so a text with a line break is encoded, not passed
    // through.
    if ((c < 0x20 || c > 0x7e) && c != '\t') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);

  std::string out = "=?utf-8?q?";
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    std::size_t encLen = 1;
    if (c < 0x21 || c > 0x7e || c == '=' || c == '?' || c == '_') {
      // A whole UTF-8 character moves to the next word together; an invalid
      // byte goes alone.
      if (c >= 0x80) len = decodeRune(text, i).size;
      // Must equal what the loop below writes. A space costs 1 because it becomes "_", which is
      // why a real "_" has to be escaped.
      encLen = c == ' ' ? 1 : 3 * len;
    }
    // With 60 used, a two-byte character costs 6, and 66 > 63 opens a new word. Readers drop the
    // space between adjacent encoded words, so it adds nothing to the text.
    if (used + encLen > kWordContent) {
      out += "?= =?utf-8?q?";
      used = 0;
    }
    for (std::size_t k = i; k < i + len; ++k) {
      const auto b = static_cast<unsigned char>(text[k]);
      if (b == ' ') {
        out.push_back('_');
      } else if (b > 0x20 && b < 0x7f && b != '=' && b != '?' && b != '_') {
        out.push_back(static_cast<char>(b));
      } else {
        appendEscaped(out, b);
      }
    }
    used += encLen;
    i += len;
  }
  out += "?=";
  return out;
}

std::string quotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t lineStart = 0;
  for (;;) {
    // A text ending in CR LF leaves one empty last line, which writes nothing, so the output ends
    // in CR LF too.
    std::size_t end = text.find("\r\n", lineStart);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string_view line = text.substr(lineStart, end - lineStart);

    std::size_t width = 0;
    std::string piece;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto b = static_cast<unsigned char>(line[i]);
      const bool lastOfLine = i + 1 == line.size();
      piece.clear();
      // A blank that ends a line is escaped, since mail transport may strip it there.
      if ((b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !lastOfLine)) {
        piece.push_back(static_cast<char>(b));
      } else {
        appendEscaped(piece, b);
      }
      // A soft break needs one column for its "=", except after the line's
      // last character, which may fill the line to 76.
      const std::size_t limit = lastOfLine ? 76 : 75;
      // A line of 76 letters stays whole. With 77, the 76th meets the limit of 75, so 75 letters
      // and "=" go out and two letters follow.
      if (width + piece.size() > limit) {
        out += "=\r\n";
        width = 0;
      }
      out += piece;
      width += piece.size();
    }
    if (last) break;
    out += "\r\n";
    lineStart = end + 2;
  }
  return out;
}

std::string base64Lines(std::string_view data) {
  const std::string b64 = base64Std(data);
  if (b64.empty()) return "\r\n";
  std::string out;
  out.reserve(b64.size() + b64.size() / 38 + 2);
  for (std::size_t i = 0; i < b64.size(); i += 76) {
    out.append(b64, i, 76);
    out += "\r\n";
  }
  return out;
}

}  // namespace velmora::util
