// The records of the submission store: a submission with its files, the
// filter of submission lists, a row of the deletion log. The operations are
// methods of `Store` (store.hpp), defined in submissions.cpp. Answers and
// meta data are JSON text that the store keeps as it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "store/db.hpp"

namespace velmora::store {

/// One uploaded file of a submission (its row; the bytes live on disk).
struct SubmissionFile {
  std::string ID;
  std::string FieldKey;
  std::string Name;
  std::int64_t Size = 0;
  std::string Type;
};

constexpr auto jsonFields(const SubmissionFile*) {
  using json::field;
  return std::tuple{field("id", &SubmissionFile::ID), field("field_key", &SubmissionFile::FieldKey),
                    field("name", &SubmissionFile::Name), field("size", &SubmissionFile::Size),
                    field("type", &SubmissionFile::Type, json::omitEmpty)};
}

/// A stored submission.
struct Submission {
  std::string ID;
  std::int64_t FormID = 0;
  int Version = 0;
  /// "partial" or "complete".
  std::string Status;
  /// The answers by field key, as stored.
  json::Raw Data;
  /// The meta data, as stored.
  json::Raw Meta;
  /// Unix seconds: the receipt, or for a completed partial submission its
  /// completion.
  std::int64_t CreatedAt = 0;
  /// Unix seconds of the last change.
  std::int64_t UpdatedAt = 0;
  /// Filled by `GetSubmission`; set by callers before storing new files.
  std::vector<SubmissionFile> Files;
};

constexpr auto jsonFields(const Submission*) {
  using json::field;
  return std::tuple{field("id", &Submission::ID),
                    field("form_id", &Submission::FormID),
                    field("version", &Submission::Version),
                    field("status", &Submission::Status),
                    field("data", &Submission::Data),
                    field("meta", &Submission::Meta),
                    field("created_at", &Submission::CreatedAt),
                    field("updated_at", &Submission::UpdatedAt),
                    field("files", &Submission::Files, json::omitEmpty)};
}

/// The columns `scanSubmission` reads, in its order.
inline constexpr std::string_view kSubmissionColumns =
    "id, form_id, version, status, data, meta, created_at, updated_at";

/// Reads a submission (without files) from a row of `kSubmissionColumns`.
Submission scanSubmission(const Row& r);

/// The filter of a submission list; every member left empty (or 0) filters
/// nothing.
struct SubmissionQuery {
  /// Only this form, when above 0.
  std::int64_t FormID = 0;
  /// A literal piece of the stored answers (ASCII letters in any case), or
  /// exactly a submission id.
  std::string Search;
  /// Unix seconds: received at or after `From`, and before `To` (each when
  /// above 0).
  std::int64_t From = 0;
  std::int64_t To = 0;
  /// Exactly this status, when not empty.
  std::string Status;
  /// Page size; 0 or less: every row, and `Offset` is ignored.
  int Limit = 0;
  int Offset = 0;

  /// The filter as an SQL condition with its arguments in order. The
  /// condition is put together from a fixed set of terms, so its text is one
  /// of a few dozen and never holds a value. With `idIndex` (the database keeps
  /// the id-shaped texts of the answers, `submission_id_refs`) a search for a
  /// submission id reads only the answers of the submissions the keys name;
  /// it finds the same submissions.
  std::pair<std::string, std::vector<Value>> where(bool idIndex = false) const;
};

/// One page of a submission list and the number of all matches.
struct SubmissionList {
  std::vector<Submission> Items;
  std::int64_t Total = 0;
};

/// One row of the deletion log; it keeps no answers.
struct Deletion {
  std::string SubmissionID;
  std::int64_t SubmittedAt = 0;
  std::int64_t DeletedAt = 0;
  /// "manual", "retention" or "discarded".
  std::string Reason;
  std::string DeletedBy;
};

constexpr auto jsonFields(const Deletion*) {
  using json::field;
  return std::tuple{field("submission_id", &Deletion::SubmissionID),
                    field("submitted_at", &Deletion::SubmittedAt),
                    field("deleted_at", &Deletion::DeletedAt), field("reason", &Deletion::Reason),
                    field("deleted_by", &Deletion::DeletedBy)};
}

/// The latest rows of a form's deletion log and the number of all its rows.
struct DeletionList {
  std::vector<Deletion> Items;
  std::int64_t Total = 0;
};

}  // namespace velmora::store
