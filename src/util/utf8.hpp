// UTF-8 decoding with one fixed rule for bad input: every byte that does not
// start a valid sequence is one character of its own (U+FFFD), so counting,
// cleaning and the JSON writer all agree on what a text holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::util {

inline constexpr char32_t kReplacement = 0xFFFD;

/// One decoded character: its code point and how many bytes it took. An
/// invalid byte decodes as {kReplacement, 1} and sets `valid` to false.
struct Rune {
  char32_t cp;
  std::size_t size;
  bool valid;
};

/// Decodes the character that starts at `s[i]` (`i < s.size()`).
Rune decodeRune(std::string_view s, std::size_t i);

/// Number of characters (code points; an invalid byte counts as one).
std::size_t runeCount(std::string_view s);

/// Whether the whole text is valid UTF-8.
bool validUtf8(std::string_view s);

/// Appends the UTF-8 form of a code point (invalid ones as U+FFFD).
void appendRune(std::string& out, char32_t cp);

/// The text with every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

/// The first `n` characters of a text (or all of it).
std::string_view prefixRunes(std::string_view s, std::size_t n);

}  // namespace velmora::util
