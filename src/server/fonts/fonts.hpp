// Fonts: what a font file is by its content and name, the rules of a font's
// family, weight and style, and the checks that keep one file per variant and
// the last file of a family a theme names. The handlers are `Server` methods
// in fonts.cpp; the theme settings check reads `fontFamilies`.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/fonts.hpp"
#include "store/themes.hpp"

namespace velmora::server {

/// The largest font file: 5 MiB.
inline constexpr std::uint64_t kMaxFontFile = 5 * 1024 * 1024;
/// The body limit of an upload: the file and room for the form around it.
inline constexpr std::uint64_t kMaxFontBody = kMaxFontFile + 64 * 1024;

/// "woff2", "woff", "ttf" or "otf" by the first four bytes; "" for none.
std::string_view fontFormat(std::string_view data);

/// The content type a font format is served with; "" for an unknown format.
std::string_view fontContentType(std::string_view format);

/// The variant a file name suggests.
struct guessedFont {
  std::string family;
  int weight = 400;
  std::string style = "normal";
};

/// Family, weight and style from a file name such as
/// "AtkinsonHyperlegible-BoldItalic.ttf"; the family "Font" when the name
/// gives none that fits the family rule.
guessedFont guessFont(std::string_view fileName);

/// Whether a family fits the rule: 1 to 60 letters, digits, spaces, "_" and
/// "-" of any script.
bool validFontFamily(std::string_view family);

/// Checks family, weight and style in this order, the family's white space
/// first made single spaces in place. Throws the coded 400 of the first
/// fault.
void cleanFontMeta(store::Font& f);

/// Whether a font other than `except` has the same family (byte for byte),
/// weight and style.
bool hasVariant(const std::vector<store::Font>& fonts, const store::Font& f, std::int64_t except);

/// The number of fonts of the family (byte for byte).
std::int64_t familyCount(const std::vector<store::Font>& fonts, std::string_view family);

/// The names of the themes whose `font` is "custom:" and the family, in the
/// themes' order; settings that do not read name no font.
std::vector<std::string> fontUsage(const std::vector<store::Theme>& themes,
                                   std::string_view family);

/// The families of the fonts.
std::set<std::string, std::less<>> fontFamilies(const std::vector<store::Font>& fonts);

/// The font's file name in the folder "fonts": its id and format
/// ("12.woff2"), the ending ".invalid" for a format that is none of the four.
std::string fontFileName(const store::Font& f);

}  // namespace velmora::server
