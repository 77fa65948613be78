// Unicode white space, which utf8proc does not classify: the characters of the
// White_Space property, used wherever texts are trimmed at both ends.
#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

/// Whether a code point has the Unicode White_Space property.
bool isSpace(char32_t cp);

/// The text without white space at either end. Invalid bytes are not white
/// space, so they end the trimming.
std::string_view trimSpace(std::string_view s);

/// The words of a text separated by white space (as `isSpace` reads it),
/// joined by one space: no space at either end.
std::string singleSpaced(std::string_view s);

}  // namespace velmora::util
