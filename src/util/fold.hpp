// Letter case of Unicode texts, which utf8proc offers only per character:
// lower-casing of a whole text and comparison under simple case folding.
#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

/// The text with every character mapped to its simple lower-case form.
/// Invalid bytes become U+FFFD.
std::string toLower(std::string_view s);

/// Whether two texts are equal under Unicode simple case folding ("ABC"
/// equals "abc", "STRASSE" does not equal "straße"). Invalid bytes compare as
/// U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace velmora::util
