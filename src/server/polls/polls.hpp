// The records of date finding that other files of the server read: the date
// record with its validator (slots.cpp), which booking options reuse for
// their fixed dates, and the settings object of a date finding. The store
// keeps dates and settings as JSON text (store/polls.hpp); these records are
// their meaning.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "forms/definition.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "store/forms.hpp"
#include "store/polls.hpp"

namespace velmora::http {
class Response;
}  // namespace velmora::http

namespace velmora::server {

/// The cancellation mark of a fixed booking date.
struct slotCancel {
  /// Unix seconds.
  std::int64_t At = 0;
  /// At most 500 characters once cleaned.
  std::string Reason;
  /// Who cancelled.
  std::string By;
};

constexpr auto jsonFields(const slotCancel*) {
  using json::field;
  return std::tuple{field("at", &slotCancel::At),
                    field("reason", &slotCancel::Reason, json::omitEmpty),
                    field("by", &slotCancel::By, json::omitEmpty)};
}

/// One date of a date finding, or one fixed date of a booking option. Dates
/// and times are wall-clock texts of the owner's zone, never converted.
struct pollSlot {
  /// "t_" and 1 to 24 characters of a–z and 0–9.
  std::string ID;
  /// The (first) day, YYYY-MM-DD.
  std::string Date;
  /// HH:MM; empty for an all-day date.
  std::string Start;
  /// HH:MM; only together with a start.
  std::string End;
  /// The last day of a date over several days.
  std::string EndDate;
  /// "s_" and 1 to 20 characters of a–z and 0–9: dates made together by
  /// repeating one.
  std::string Series;
  std::optional<slotCancel> Cancelled;
};

constexpr auto jsonFields(const pollSlot*) {
  using json::field;
  return std::tuple{field("id", &pollSlot::ID),
                    field("date", &pollSlot::Date),
                    field("start", &pollSlot::Start, json::omitEmpty),
                    field("end", &pollSlot::End, json::omitEmpty),
                    field("end_date", &pollSlot::EndDate, json::omitEmpty),
                    field("series", &pollSlot::Series, json::omitEmpty),
                    field("cancelled", &pollSlot::Cancelled, json::omitEmpty)};
}

/// The most dates one list may hold.
inline constexpr int kMaxSlots = 200;
/// The most days a date may last, counted between its first and last day.
inline constexpr int kMaxSlotDays = 31;

/// Validates the JSON text of a list of date records and gives it back in
/// normal form: missing ids drawn, sorted by day, start, last day and end,
/// members in record order with empty ones left out. "", "null" and "[]"
/// give "[]". Throws the coded error of the first bad record ("poll."
/// codes) and gives nothing then.
std::string cleanSlots(std::string_view raw);

/// The first stored date of the date finding with that id; nothing for an
/// empty id or stored dates that cannot be read.
std::optional<pollSlot> slotByID(const store::Poll& p, std::string_view id);

/// The settings object of a date finding (`Poll::Settings`).
struct pollSettings {
  bool Maybe = false;
  std::int64_t Theme = 0;
  std::string Visibility;
  bool ResultsAlways = false;
  std::int64_t Form = 0;
  /// YYYY-MM-DDTHH:MM in the date finding's zone.
  std::string VoteUntil;
  std::string FormUntil;
  /// Days after closing until deletion; 0 never.
  std::optional<int> RetentionDays;

  /// What participants see of other votes: the stored value when it is
  /// "admin", "sums" or "names", else "names".
  std::string visibility() const {
    if (Visibility == "admin" || Visibility == "sums") return Visibility;
    return "names";
  }
  /// The days of `RetentionDays`; 90 when absent.
  int retention() const { return RetentionDays.value_or(90); }
};

constexpr auto jsonFields(const pollSettings*) {
  using json::field;
  return std::tuple{field("maybe", &pollSettings::Maybe),
                    field("theme", &pollSettings::Theme, json::omitEmpty),
                    field("visibility", &pollSettings::Visibility, json::omitEmpty),
                    field("results_always", &pollSettings::ResultsAlways, json::omitEmpty),
                    field("form", &pollSettings::Form, json::omitEmpty),
                    field("vote_until", &pollSettings::VoteUntil, json::omitEmpty),
                    field("form_until", &pollSettings::FormUntil, json::omitEmpty),
                    field("retention_days", &pollSettings::RetentionDays, json::omitEmpty)};
}

/// The body of creating and changing a date finding; every member is
/// optional. Absent or null texts stay as they are; dates and settings sent
/// as null count as sent (the empty list, empty settings).
struct pollBody {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Location;
  std::optional<std::string> TimeZone;
  std::optional<std::string> Lang;
  boost::json::value Slots;
  boost::json::value Settings;
  /// The change stamp the editor started from; 0 skips the check.
  std::int64_t BaseUpdatedAt = 0;
  /// Whether the body named "slots" and "settings" at all.
  bool HasSlots = false;
  bool HasSettings = false;
};

constexpr auto jsonFields(const pollBody*) {
  using json::field;
  return std::tuple{
      field("name", &pollBody::Name),         field("description", &pollBody::Description),
      field("location", &pollBody::Location), field("timezone", &pollBody::TimeZone),
      field("lang", &pollBody::Lang),         field("slots", &pollBody::Slots),
      field("settings", &pollBody::Settings), field("base_updated_at", &pollBody::BaseUpdatedAt)};
}

/// The settings of a stored date finding; unreadable settings count as all
/// defaults.
pollSettings settingsOf(const store::Poll& p);

/// The credentials of an own vote, as a page sends them: the two parts of
/// the vote's edit link.
struct voteCreds {
  /// "v_" and 16 characters of a–z and 2–7.
  std::string ID;
  /// The vote token (`Server::voteToken`).
  std::string Token;
};

constexpr auto jsonFields(const voteCreds*) {
  using json::field;
  return std::tuple{field("id", &voteCreds::ID), field("token", &voteCreds::Token)};
}

/// A date finding opened on its public road, with the caller's own vote
/// when the caller proved one.
struct openedPoll {
  store::Poll poll;
  std::optional<store::PollVote> own;
};

/// What a participant may see of the votes of a date finding: the number of
/// votes and the sums per date and, with visibility "names", every vote's
/// name and answers, oldest first, the caller's own marked.
struct pollResultsOut {
  store::PollResults kept;
  bool names = false;
  std::vector<store::PollVoteSeen> votes;
  /// The id of the caller's own vote, or empty.
  std::string ownID;
  /// The results as written already; the members above are then unused.
  std::shared_ptr<const std::string> written;
};
/// Writes {voters, sums[, votes]}; a vote's stored answers go out as they
/// are stored when that is how the writer would write them.
void jsonWrite(json::Writer& w, const pollResultsOut& r);

/// JSON text the answers' cache wrote once, written as it stands ("[]" when
/// there is none).
struct keptJSON {
  std::shared_ptr<const std::string> text;
};
void jsonWrite(json::Writer& w, const keptJSON& k);

/// The answer of a date finding as its page gets it. Its members are
/// written in byte order of their names, the order declared here; "form",
/// "own" and "results" only when present.
struct pollAnswer {
  bool can_vote = false;
  bool dates_open = false;
  std::string description;
  /// The fixed date, or null.
  boost::json::value final;
  /// The attached form.
  std::optional<boost::json::value> form;
  bool form_open = false;
  std::string form_until;
  std::string lang;
  std::string location;
  bool maybe = false;
  std::string name;
  /// The caller's own vote.
  std::optional<boost::json::object> own;
  std::optional<pollResultsOut> results;
  bool results_always = false;
  /// The dates as written JSON (`pollAnswerCache`).
  keptJSON slots;
  std::string started;
  std::string status;
  boost::json::value theme;
  std::string timezone;
  std::string visibility;
  std::string vote_until;
};
constexpr auto jsonFields(const pollAnswer*) {
  using A = pollAnswer;
  return std::tuple{json::field("can_vote", &A::can_vote),
                    json::field("dates_open", &A::dates_open),
                    json::field("description", &A::description),
                    json::field("final", &A::final),
                    json::field("form", &A::form, json::omitEmpty),
                    json::field("form_open", &A::form_open),
                    json::field("form_until", &A::form_until),
                    json::field("lang", &A::lang),
                    json::field("location", &A::location),
                    json::field("maybe", &A::maybe),
                    json::field("name", &A::name),
                    json::field("own", &A::own, json::omitEmpty),
                    json::field("results", &A::results, json::omitEmpty),
                    json::field("results_always", &A::results_always),
                    json::field("slots", &A::slots),
                    json::field("started", &A::started),
                    json::field("status", &A::status),
                    json::field("theme", &A::theme),
                    json::field("timezone", &A::timezone),
                    json::field("visibility", &A::visibility),
                    json::field("vote_until", &A::vote_until)};
}

/// What the answers of date findings reuse from visit to visit, by date
/// finding. Each piece is made again once what it was made from is not what
/// a visit reads any more, so that no change has to tell it: the written
/// dates follow the stored text of the dates, the written results the
/// change stamp of the votes (`store::Poll::VotesChanged`) and whether the
/// names are shown.
class pollAnswerCache {
 public:
  /// The written dates of the date finding with that stored text of dates;
  /// an unreadable text writes as no dates.
  std::shared_ptr<const std::string> slots(std::int64_t pollID, std::string_view stored);
  /// The results written for a caller without an own vote, if they were
  /// kept for this stamp and showing of names; else null.
  std::shared_ptr<const std::string> results(std::int64_t pollID, std::int64_t stamp, bool names);
  /// Keeps results written for a caller without an own vote.
  void keepResults(std::int64_t pollID, std::int64_t stamp, bool names,
                   std::shared_ptr<const std::string> written);

 private:
  struct Entry {
    std::string stored;
    std::shared_ptr<const std::string> slots;
    std::int64_t stamp = -1;
    bool names = false;
    std::shared_ptr<const std::string> results;
  };
  // Makes room for `bytes` more, forgetting everything when the bound is
  // reached: the date findings still visited come back with their next
  // visitor. Called with `mu_` held.
  Entry& entryFor(std::int64_t pollID, std::size_t bytes);

  std::mutex mu_;
  std::unordered_map<std::int64_t, Entry> entries_;
  std::size_t bytes_ = 0;
};

/// The scope of the start tokens of a date finding. It holds a character
/// that no form key can, so it never names a form.
std::string pollStartScope(std::int64_t pollID);

/// A password of a date finding as stored: a bcrypt hash of the password,
/// or, for one that bcrypt cannot take whole (over 72 bytes, or holding a
/// NUL byte), of the base64 of its SHA-256 digest.
std::string pollPasswordHash(std::string_view password);
/// Whether the password matches a hash of `pollPasswordHash`.
bool pollPasswordMatches(std::string_view hash, std::string_view password);

/// A form that may follow a date finding or a booking option: published,
/// its latest version meant only for scheduling.
struct pollForm {
  store::Form f;
  /// The definition of the latest published version.
  forms::Definition d;
  int version = 0;
};

/// `prefix` followed by 1 to `max` characters of a–z and 0–9.
bool prefixedID(std::string_view s, std::string_view prefix, std::size_t max);

/// HH:MM with the hour 00–23 and the minute 00–59.
bool timeOfDay(std::string_view s);

/// The moment of a deadline YYYY-MM-DDTHH:MM (a real day and time) in the
/// zone, or nothing.
std::optional<std::int64_t> deadlineAt(std::string_view text, std::string_view zone);

/// What a date finding allows now (`Server::stateOf`).
struct pollState {
  /// "open", "ended", "fixed" or "closed".
  std::string state;
  /// New votes are accepted.
  bool can_vote = false;
  /// The dates of an existing vote may still change.
  bool dates_open = false;
  /// Name, comment and form answers of an existing vote may still change.
  bool form_open = false;
  /// The fixed date, also once closed.
  std::optional<pollSlot> final;
};

// ---- Calendar files ----

/// One calendar event to write; texts UTF-8. `Date`, `Start`, `End` and
/// `EndDate` are the members of a date record, read in the zone `Loc`.
struct icsEvent {
  std::string UID;
  std::string Summary;
  std::string Location;
  std::string Description;
  std::string URL;
  /// IANA zone; empty (or unknown) means UTC.
  std::string Loc;
  std::string Date;
  /// Empty for an all-day event.
  std::string Start;
  std::string End;
  std::string EndDate;
  /// "PUBLISH" (also when empty), "REQUEST" or "CANCEL".
  std::string Method;
  /// Written only above 0.
  int Sequence = 0;
  bool Cancelled = false;
  std::string Organizer;
  std::string Attendee;
  std::string AttendeeName;
};

/// A TEXT value escaped for a content line, in one pass.
std::string icsEscape(std::string_view s);
/// A value for a quoted parameter or behind "mailto:": quotes and CR dropped,
/// LF, ";" and ":" as spaces.
std::string icsParam(std::string_view s);
/// The line folded at 75 octets without splitting a character (bytes that
/// are not UTF-8 as U+FFFD) and ended by CR LF.
std::string icsFold(std::string_view line);
/// A calendar with the one event and the event's method.
std::string buildICS(const icsEvent& e, std::int64_t now);
/// A subscribable calendar of any number of events.
std::string buildCalendar(std::string_view name, const std::vector<icsEvent>& events,
                          std::int64_t now);
/// Hands out one event of a calendar being written (`streamCalendar`).
using icsSink = std::function<void(const icsEvent&)>;
/// `buildCalendar` written piece by piece, so that the whole text is never
/// held: `events` is called once with the sink that writes each event, and
/// `flush` gets the text written so far whenever it reaches about `chunk`
/// bytes, and the rest at the end; it takes what it wants and leaves the
/// text empty.
void streamCalendar(std::string_view name, std::int64_t now,
                    const std::function<void(const icsSink&)>& events,
                    const std::function<void(std::string&)>& flush, std::size_t chunk);
/// The DTSTAMP value of an instant in Unix seconds: its UTC time.
std::string icsStamp(std::int64_t t);
/// The host name of event UIDs from the instance's public base address
/// (without port and brackets), or "velmora" when there is none.
std::string icsHost(std::string_view publicBase);
/// The download names of a display name: the Unicode form (runs of
/// characters other than letters and digits as one hyphen) and the ASCII
/// form; "event" for a name with nothing left.
std::pair<std::string, std::string> icsFileName(std::string_view name);
/// Sends calendar bytes as a download named after the display name.
void writeICS(http::Response& w, std::string_view name, std::string_view bytes);
/// The calendar key of a vote or booking id under the instance's submit
/// secret: 16 characters.
std::string icsKey(std::string_view secret, std::string_view id);

/// The page with its first title element replaced by the title and the
/// preview tags of a shared link; unchanged for a blank title or a page
/// without a title element.
std::string shareMeta(std::string_view page, std::string_view title, std::string_view description);

}  // namespace velmora::server
