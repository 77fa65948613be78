// The record of an uploaded font as the store hands it around. The
// operations are methods of `Store` (store.hpp), defined in fonts.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "json/record.hpp"

namespace velmora::store {

/// One uploaded font file: one variant (family, weight, style) of a family.
struct Font {
  std::int64_t ID = 0;
  /// Compared byte for byte: names differing only in case are two families.
  std::string Family;
  int Weight = 400;
  /// "normal" or "italic".
  std::string Style = "normal";
  /// "woff2", "woff", "ttf" or "otf", found from the content.
  std::string Format;
  /// The uploaded file's cleaned name; shown only.
  std::string Name;
  std::int64_t Size = 0;
  /// Unix seconds of the upload.
  std::int64_t CreatedAt = 0;
};

constexpr auto jsonFields(const Font*) {
  using json::field;
  return std::tuple{field("id", &Font::ID),         field("family", &Font::Family),
                    field("weight", &Font::Weight), field("style", &Font::Style),
                    field("format", &Font::Format), field("name", &Font::Name),
                    field("size", &Font::Size),     field("created_at", &Font::CreatedAt)};
}

}  // namespace velmora::store
