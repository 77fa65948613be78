/*
 * Decodes, checks, counts, repairs and cuts UTF-8 text. decodeRune sets the rules for the rest: it
 * gives one character, or one bad byte with size 1, so every loop that adds its size moves forward
 * and picks up again at the very next byte.
 */
#include "util/utf8.hpp"

namespace velmora::util {

// `i` must be less than s.size(); it is not checked.
Rune decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{kReplacement, 1, false};
  std::size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
  // they are refused with the stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // `i + need` is the index of the last byte, so a sequence cut off by the end is bad.
  if (i + need >= s.size()) return bad;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives the surrogate
  // D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, need + 1, true};
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Each invalid byte counts as one character.
    i += b < 0x80 ? 1 : decodeRune(s, i).size;
  }
  return n;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

void appendRune(std::string& out, char32_t cp) {
  // Replaced first, so the branches below only see values that UTF-8 can carry.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 02 and 2C (hex), giving E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      appendRune(out, kReplacement);
    }
    i += r.size;
  }
  return out;
}

std::string_view prefixRunes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;  // no character is shorter than a byte
  std::size_t i = 0;
  // Adds up whole sizes, so the cut never splits a valid character: two characters of 2 and 3
  // bytes give 5 bytes.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decodeRune(s, i).size;
  return s.substr(0, i);
}

}  // namespace velmora::util
