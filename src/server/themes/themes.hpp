// Themes: the one check of a theme's settings, which the theme routes and
// the check of a backup both call.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace velmora::server {

/// The cleaned settings of a theme as compact JSON: colours in lower-case
/// six-digit form, only the keys the keeping rule keeps, in their fixed
/// order, other keys dropped. `raw` is the given JSON text (empty or null:
/// no settings); `families` the uploaded font families and `images` the ids
/// of library images. Throws the coded error of the first fault.
std::string cleanThemeSettings(std::string_view raw,
                               const std::set<std::string, std::less<>>& families,
                               const std::set<std::int64_t>& images);

}  // namespace velmora::server
