// The record of a theme as the store and the API hand it around. The
// operations are methods of `Store` (store.hpp), defined in themes.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace velmora::store {

/// One theme: a named look of the public pages.
struct Theme {
  std::int64_t ID = 0;
  std::string Name;
  /// The cleaned settings object as JSON text, "{}" when there are none.
  json::Raw Settings{"{}"};
  /// The administrator's own CSS, kept as written.
  std::string CSS;
  /// Unix seconds.
  std::int64_t CreatedAt = 0;
  /// The change stamp, Unix milliseconds.
  std::int64_t UpdatedAt = 0;
};

constexpr auto jsonFields(const Theme*) {
  using json::field;
  return std::tuple{field("id", &Theme::ID),
                    field("name", &Theme::Name),
                    field("settings", &Theme::Settings),
                    field("css", &Theme::CSS),
                    field("created_at", &Theme::CreatedAt),
                    field("updated_at", &Theme::UpdatedAt)};
}

}  // namespace velmora::store
