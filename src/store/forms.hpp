// The records of the form store: a form with its draft, a published version,
// and a partial update. The operations are methods of `Store` (store.hpp),
// defined in forms.cpp. Drafts and definitions are JSON text in the form
// engine's format; the store compares them but never reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace velmora::store {

/// One form as the store reads it.
struct Form {
  std::int64_t ID = 0;
  std::string Key;
  std::string Name;
  /// The draft definition; left out of JSON when empty.
  json::Raw Draft;
  /// The change stamp of the draft, Unix milliseconds.
  std::int64_t DraftUpdatedAt = 0;
  std::string DraftUpdatedBy;
  /// The latest published version; 0 = never published.
  int Version = 0;
  /// When the latest version was published, Unix seconds; 0 without one.
  std::int64_t PublishedAt = 0;
  /// Never published, or the draft differs from the latest version.
  bool Changed = false;
  /// Unix seconds.
  std::int64_t CreatedAt = 0;
  int RetentionDays = 0;
  int PartialRetentionDays = 0;
  /// Stored submissions, partial and complete together.
  std::int64_t Submissions = 0;
  /// The definition of the latest version, read with the form; "" without
  /// one. Not part of the record's JSON form.
  std::string LatestDefinition;
};

constexpr auto jsonFields(const Form*) {
  using json::field;
  return std::tuple{field("id", &Form::ID),
                    field("key", &Form::Key),
                    field("name", &Form::Name),
                    field("draft", &Form::Draft, json::omitEmpty),
                    field("draft_updated_at", &Form::DraftUpdatedAt),
                    field("draft_updated_by", &Form::DraftUpdatedBy),
                    field("version", &Form::Version),
                    field("published_at", &Form::PublishedAt),
                    field("changed", &Form::Changed),
                    field("created_at", &Form::CreatedAt),
                    field("retention_days", &Form::RetentionDays),
                    field("partial_retention_days", &Form::PartialRetentionDays),
                    field("submissions", &Form::Submissions)};
}

/// One published version of a form.
struct FormVersion {
  int Version = 0;
  /// The published definition; filled by `GetFormVersion` only.
  json::Raw Definition;
  /// Unix seconds.
  std::int64_t PublishedAt = 0;
  std::string PublishedBy;
};

constexpr auto jsonFields(const FormVersion*) {
  using json::field;
  return std::tuple{field("version", &FormVersion::Version),
                    field("definition", &FormVersion::Definition, json::omitEmpty),
                    field("published_at", &FormVersion::PublishedAt),
                    field("published_by", &FormVersion::PublishedBy)};
}

/// A partial update of a form: every member left empty leaves its column as
/// it is.
struct FormUpdate {
  std::optional<std::string> Key;
  std::optional<std::string> Name;
  std::optional<int> RetentionDays;
  std::optional<int> PartialRetentionDays;
  /// A new draft (JSON text).
  std::optional<std::string> Draft;
  /// The author of a new draft; written only together with one.
  std::string By;
  /// The draft stamp the caller started from; 0 = no conflict check.
  std::int64_t BaseUpdatedAt = 0;
};

/// Whether two JSON texts hold the same value: member order and white space
/// do not matter and numbers compare as doubles (2 and 2.0 are the same);
/// a text that is not JSON is the same as nothing but its own bytes.
bool sameJSON(std::string_view a, std::string_view b);

}  // namespace velmora::store
