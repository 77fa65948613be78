/*
 * Writes a text between double quotes in one pass, choosing for each character whether to copy or
 * escape it. ASCII bytes are settled by a switch and a range test; longer sequences go through
 * decodeRune, and utf8proc's category decides whether they are shown.
 */
#include "util/quote.hpp"

#include <utf8proc.h>

#include "util/utf8.hpp"

namespace velmora::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, zeros included: U+00A0 with 4 digits gives
// "00a0".
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

bool printable(char32_t cp) {
  // The ASCII space is in category ZS, which is refused below, so it has to be let through first.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Advanced before the switch because its cases continue the outer loop directly.
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        appendHex(out, b, 2);
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    const Rune r = decodeRune(s, i);
    // Tested by the flag, not the code point: a genuine replacement character in the text is valid
    // and is copied. A bad sequence advances one byte at a time, so each bad byte gets its own
    // \xHH.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, b, 2);
    } else if (printable(r.cp)) {
      out.append(s.substr(i, r.size));
    } else if (r.cp < 0x10000) {
      out += "\\u";
      appendHex(out, r.cp, 4);
    } else {
      out += "\\U";
      appendHex(out, r.cp, 8);
    }
    i += r.size;
  }
  out += '"';
  return out;
}

}  // namespace velmora::util
