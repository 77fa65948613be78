// Themes: the one check of a theme's settings, which the theme routes and
// the check of a backup both call, and the body of the theme routes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/value.hpp>

#include "json/record.hpp"

namespace velmora::server {

/// The cleaned settings of a theme as compact JSON: colours in lower-case
/// six-digit form, only the keys the keeping rule keeps, in their fixed
/// order, other keys dropped. `raw` is the given JSON text (empty or null:
/// no settings); `families` the uploaded font families and `images` the ids
/// of library images. Throws the coded error of the first fault.
std::string cleanThemeSettings(std::string_view raw,
                               const std::set<std::string, std::less<>>& families,
                               const std::set<std::int64_t>& images);

/// The body of creating and changing a theme. Absent members leave the
/// theme as it is; settings sent as null count as sent (empty settings).
struct themeBody {
  std::optional<std::string> Name;
  boost::json::value Settings;
  std::optional<std::string> CSS;
  /// The change stamp the editor started from; 0 skips the check.
  std::int64_t BaseUpdatedAt = 0;
  /// Whether the body named "settings" at all.
  bool HasSettings = false;
};

constexpr auto jsonFields(const themeBody*) {
  using json::field;
  return std::tuple{field("name", &themeBody::Name), field("settings", &themeBody::Settings),
                    field("css", &themeBody::CSS),
                    field("base_updated_at", &themeBody::BaseUpdatedAt)};
}

}  // namespace velmora::server
