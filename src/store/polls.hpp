// The records of the date-finding store: a date finding (`Poll`), one vote
// (`PollVote`) and one row of the deletion log (`PollDeletion`), over the
// tables `polls`, `poll_votes` and `poll_log`; the scheduling statistics
// (`sched_stats`) that date findings and booking pages share are written
// here too. The operations are methods of `Store` (store.hpp), defined in
// polls.cpp. The store keeps dates and settings as the JSON text it is given:
// what is valid, and when a date finding is over, the server decides.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "store/db.hpp"

namespace velmora::store {

/// One date finding as the store reads it and the admin API writes it.
struct Poll {
  std::int64_t ID = 0;
  /// The secret link token of the public page.
  std::string Token;
  std::string Name;
  std::string Description;
  std::string Location;
  /// IANA zone of every date and deadline of the date finding.
  std::string TimeZone;
  std::string Lang;
  /// The list of date records; "[]" when the column is empty.
  json::Raw Slots;
  /// The settings object; "{}" when the column is empty.
  json::Raw Settings;
  /// The bcrypt hash of the access password; never written to JSON.
  std::string PasswordHash;
  bool HasPassword = false;
  /// "open", "fixed" or "closed".
  std::string Status;
  /// The id of the fixed date.
  std::string FinalSlot;
  /// Unix seconds of the last change of status.
  std::int64_t StatusAt = 0;
  /// Not stored: the planned deletion, filled by the server.
  std::int64_t DeleteAt = 0;
  /// Not stored: the effective state, filled by the server.
  std::string State;
  /// Unix seconds.
  std::int64_t CreatedAt = 0;
  /// The change stamp, Unix milliseconds.
  std::int64_t UpdatedAt = 0;
  std::string UpdatedBy;
  /// Not stored: the number of its votes, counted by every read.
  std::int64_t Votes = 0;
  /// Not stored: the change stamp of its votes, read with it; it moves with
  /// every vote cast, changed or deleted. -1 in a file that does not keep
  /// it. Not part of the JSON form.
  std::int64_t VotesChanged = -1;
};

constexpr auto jsonFields(const Poll*) {
  using json::field;
  return std::tuple{field("id", &Poll::ID),
                    field("token", &Poll::Token),
                    field("name", &Poll::Name),
                    field("description", &Poll::Description),
                    field("location", &Poll::Location),
                    field("timezone", &Poll::TimeZone),
                    field("lang", &Poll::Lang),
                    field("slots", &Poll::Slots),
                    field("settings", &Poll::Settings),
                    field("has_password", &Poll::HasPassword),
                    field("status", &Poll::Status),
                    field("final_slot", &Poll::FinalSlot),
                    field("status_at", &Poll::StatusAt),
                    field("delete_at", &Poll::DeleteAt, json::omitEmpty),
                    field("state", &Poll::State, json::omitEmpty),
                    field("created_at", &Poll::CreatedAt),
                    field("updated_at", &Poll::UpdatedAt),
                    field("updated_by", &Poll::UpdatedBy),
                    field("votes", &Poll::Votes)};
}

/// One vote of a date finding.
struct PollVote {
  /// "v_" and 16 characters of a–z and 2–7.
  std::string ID;
  std::int64_t PollID = 0;
  std::string Name;
  std::string Email;
  std::string Comment;
  /// Date id → "yes" or "maybe"; "{}" when the column is empty.
  json::Raw Answers;
  /// The submission of the attached form's answers, or empty.
  std::string SubmissionID;
  /// Unix seconds.
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

constexpr auto jsonFields(const PollVote*) {
  using json::field;
  return std::tuple{field("id", &PollVote::ID),
                    field("poll_id", &PollVote::PollID),
                    field("name", &PollVote::Name),
                    field("email", &PollVote::Email),
                    field("comment", &PollVote::Comment),
                    field("answers", &PollVote::Answers),
                    field("submission_id", &PollVote::SubmissionID),
                    field("created_at", &PollVote::CreatedAt),
                    field("updated_at", &PollVote::UpdatedAt)};
}

/// The votes of a date finding that answered one date "yes" or "maybe".
struct PollSum {
  std::string Slot;
  std::string Answer;
  std::int64_t N = 0;
};

/// The number of votes of a date finding and its sums, in no fixed order.
struct PollResults {
  std::int64_t Voters = 0;
  std::vector<PollSum> Sums;
};

/// One vote as participants may see it with visibility "names".
struct PollVoteSeen {
  std::string ID;
  std::string Name;
  /// The stored answers text, "{}" when the column is empty.
  std::string Answers;
};

/// One row of the log of deleted date findings.
struct PollDeletion {
  std::int64_t PollID = 0;
  std::string Name;
  std::int64_t CreatedAt = 0;
  std::int64_t DeletedAt = 0;
  std::int64_t Votes = 0;
  /// "manual" or "retention".
  std::string Reason;
  /// Empty for retention.
  std::string DeletedBy;
};

constexpr auto jsonFields(const PollDeletion*) {
  using json::field;
  return std::tuple{
      field("poll_id", &PollDeletion::PollID),       field("name", &PollDeletion::Name),
      field("created_at", &PollDeletion::CreatedAt), field("deleted_at", &PollDeletion::DeletedAt),
      field("votes", &PollDeletion::Votes),          field("reason", &PollDeletion::Reason),
      field("deleted_by", &PollDeletion::DeletedBy)};
}

/// The filter of a report over the scheduling statistics.
struct SchedFilter {
  /// "poll" or "booking".
  std::string Kind;
  /// 0 or less: every object of the kind.
  std::int64_t RefID = 0;
  /// Days "YYYY-MM-DD", both included.
  std::string From;
  std::string To;
  /// '': no filter; "-": only the counters without a value.
  std::string Device;
  std::string Site;
  std::string Source;
  std::string Campaign;

  /// The condition, its terms joined with " AND " (kind, first day, last
  /// day, object, then the dimensions), and the values of its placeholders
  /// in order.
  std::pair<std::string, std::vector<Value>> where() const;
};

/// One grouped row of the scheduling statistics; each query says which
/// members it fills.
struct SchedRow {
  std::int64_t RefID = 0;
  std::string Day;
  /// The value of a breakdown's dimension.
  std::string Key;
  std::string Event;
  std::string Target;
  /// The sum of the counts.
  std::int64_t N = 0;
};

/// A new link token: 16 secure random bytes in URL-safe Base64 without
/// padding (22 characters). Date findings and booking feeds use it.
std::string NewPollToken();

}  // namespace velmora::store
