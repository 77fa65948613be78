#include "util/space.hpp"

#include "util/utf8.hpp"

namespace velmora::util {

bool isSpace(char32_t cp) {
  if (cp <= 0xFF) {
    return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0;
  }
  switch (cp) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  // Most texts start and end with a visible ASCII character, and a byte
  // below 0x80 is always a character of its own: nothing to decode then.
  const auto visibleASCII = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && !isSpace(b);
  };
  if (s.empty() || (visibleASCII(s.front()) && visibleASCII(s.back()))) return s;
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = decodeRune(s, start);
    if (!r.valid || !isSpace(r.cp)) break;
    start += r.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character: at most three
    // continuation bytes before a lead byte.
    std::size_t i = end - 1;
    while (i > start && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    const Rune r = decodeRune(s, i);
    if (!r.valid || i + r.size != end) {
      // The last byte is not the end of a valid character of its own.
      break;
    }
    if (!isSpace(r.cp)) break;
    end = i;
  }
  return s.substr(start, end - start);
}

std::string singleSpaced(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (isSpace(r.cp)) {
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace velmora::util
