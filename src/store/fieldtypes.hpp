// The record of a custom field type as the store and the API hand it around,
// and the plain errors of a taken key or tag. The operations are methods of
// `Store` (store.hpp), defined in fieldtypes.cpp.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace velmora::store {

/// One custom field type: a custom element that forms use through fields of
/// type "custom".
struct FieldType {
  std::int64_t ID = 0;
  /// The key form fields name in `custom`; never changed after creation.
  std::string Key;
  std::string Name;
  std::string Icon;
  /// The custom-element tag the script registers.
  std::string Tag;
  std::string ValueType;
  /// The JSON list of parameters, "[]" when there are none. Kept as text so
  /// that each parameter's keys keep the order of its normal form.
  json::Raw Params{"[]"};
  std::string Code;
  /// "editor" or "upload".
  std::string Source;
  std::string FileName;
  /// Unix seconds.
  std::int64_t CreatedAt = 0;
  /// The change stamp, Unix milliseconds; also the version of the script's
  /// address.
  std::int64_t UpdatedAt = 0;
};

constexpr auto jsonFields(const FieldType*) {
  using json::field;
  return std::tuple{field("id", &FieldType::ID),
                    field("key", &FieldType::Key),
                    field("name", &FieldType::Name),
                    field("icon", &FieldType::Icon),
                    field("tag", &FieldType::Tag),
                    field("value_type", &FieldType::ValueType),
                    field("params", &FieldType::Params),
                    field("code", &FieldType::Code),
                    field("source", &FieldType::Source),
                    field("file_name", &FieldType::FileName),
                    field("created_at", &FieldType::CreatedAt),
                    field("updated_at", &FieldType::UpdatedAt)};
}

/// What the usage of field types reads of one form: its name, its draft and
/// the definition of its latest published version ("" without one).
struct FormTexts {
  std::string Name;
  std::string Draft;
  std::string Latest;
};

/// A field type whose tag another field type holds; nothing was written. A
/// plain error: the handler answers it with its own code.
struct TagTakenError : std::runtime_error {
  TagTakenError() : std::runtime_error("tag taken") {}
};

}  // namespace velmora::store
