// The records of appointment booking and its pure rules: a booking option
// (`bookingType`) and the page settings (`bookingSettings`) with their
// validation (options.cpp), the weekly hours and the dates generated from
// them (availability.cpp), the offer of what can be booked now (offer.cpp),
// and the administrator's view of a booking (bookings.cpp). The store keeps
// options and settings as JSON texts (store/bookings.hpp); these records are
// their meaning. What needs the store or the clock is a `Server` method.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "http/request.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "server/polls/polls.hpp"
#include "server/workflows/engine.hpp"
#include "store/bookings.hpp"

namespace velmora::server {

struct pageOptions;
struct keptFeed;
struct keptOffer;
struct queuedBooking;

/// The area's state.
struct BookingState {
  /// The booking lock of a page: held for one offer computation of the page
  /// and the write that follows it, or for one save of the page, so that no
  /// two of them give the same places. A page's places, calendar and
  /// addresses are its own, so bookings of different pages are decided side
  /// by side, and their commits still share a sync. The pages share a fixed
  /// set of locks by id: two pages that meet on one lock only take turns.
  /// Never held across mail, workflows, network or the wait for a commit's
  /// sync to the disk. Only the decider of queued bookings holds several,
  /// and it takes them without waiting.
  std::mutex& pageLock(std::int64_t pageID) {
    return pageLocks[static_cast<std::uint64_t>(pageID) % pageLocks.size()];
  }
  std::array<std::mutex, 64> pageLocks;
  /// New bookings waiting for their decision, in the order they came
  /// (`Server::reserve`), and whether one of their threads is deciding.
  std::mutex queueMu;
  std::vector<queuedBooking*> queue;
  bool deciding = false;
  /// The options of the pages read lately, by page id (`Server::bookingOptions`).
  std::mutex optionsMu;
  std::unordered_map<std::int64_t, std::shared_ptr<const pageOptions>> options;
  /// The subscription feeds written lately, by page id, their total size, and
  /// the pages whose feed one request is writing to keep (`Server::bookingFeed`).
  std::mutex feedsMu;
  std::unordered_map<std::int64_t, std::shared_ptr<const keptFeed>> feeds;
  std::size_t feedBytes = 0;
  std::unordered_set<std::int64_t> feedsWriting;
  /// The visitors' offers of the pages viewed lately, by page id, with the
  /// bytes they hold (`Server::publicOffer`); under `offersMu`.
  std::mutex offersMu;
  std::unordered_map<std::int64_t, std::shared_ptr<const keptOffer>> offers;
  std::size_t offerBytes = 0;
};

/// One booking option of a page (an element of `BookingPage::Types`).
struct bookingType {
  /// "a_" and 1 to 24 characters of a–z and 0–9.
  std::string ID;
  std::string Name;
  std::string Description;
  /// "fixed" (empty counts as such) or "availability".
  std::string Source;
  /// Places per date.
  int Capacity = 0;
  /// The public page shows the free places of each date.
  bool ShowRemaining = false;
  /// The online meeting room, given only to people who booked.
  std::string MeetingURL;
  /// Places one booking may take; 0 and 1 both mean one.
  int MaxSeats = 0;
  /// Minutes of a generated date, between generated starts, and kept free
  /// before and after a booking (availability options only).
  int Duration = 0;
  int Interval = 0;
  int BufferBefore = 0;
  int BufferAfter = 0;
  /// The attached form; 0 for none.
  std::int64_t Form = 0;
  /// The fixed dates, possibly marked cancelled.
  std::vector<pollSlot> Slots;

  /// Places one booking may take: `MaxSeats` raised to 1, capped at the
  /// capacity.
  int seatsPerBooking() const;
};

constexpr auto jsonFields(const bookingType*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("id", &bookingType::ID),
                    field("name", &bookingType::Name),
                    field("description", &bookingType::Description, omitEmpty),
                    field("source", &bookingType::Source),
                    field("capacity", &bookingType::Capacity),
                    field("show_remaining", &bookingType::ShowRemaining, omitEmpty),
                    field("meeting_url", &bookingType::MeetingURL, omitEmpty),
                    field("max_seats", &bookingType::MaxSeats, omitEmpty),
                    field("duration", &bookingType::Duration, omitEmpty),
                    field("interval", &bookingType::Interval, omitEmpty),
                    field("buffer_before", &bookingType::BufferBefore, omitEmpty),
                    field("buffer_after", &bookingType::BufferAfter, omitEmpty),
                    field("form", &bookingType::Form, omitEmpty),
                    field("slots", &bookingType::Slots)};
}

/// One opening window of a day, HH:MM to HH:MM of the page's zone.
struct timeWindow {
  std::string Start;
  std::string End;
};

constexpr auto jsonFields(const timeWindow*) {
  using json::field;
  return std::tuple{field("start", &timeWindow::Start), field("end", &timeWindow::End)};
}

/// The opening of one calendar date in place of its weekday's hours; no
/// windows close the date.
struct availException {
  /// YYYY-MM-DD.
  std::string Date;
  std::vector<timeWindow> Windows;
};

constexpr auto jsonFields(const availException*) {
  using json::field;
  return std::tuple{field("date", &availException::Date),
                    field("windows", &availException::Windows)};
}

/// The weekly hours of a booking page.
struct availability {
  /// Seven lists once cleaned: Monday (0) to Sunday (6).
  std::vector<std::vector<timeWindow>> Hours;
  /// Sorted by date once cleaned, each date once.
  std::vector<availException> Exceptions;

  /// The windows of a calendar day: its exception's when it has one, else
  /// its weekday's.
  const std::vector<timeWindow>& windowsOn(std::chrono::sys_days day) const;
};

constexpr auto jsonFields(const availability*) {
  using json::field;
  return std::tuple{field("hours", &availability::Hours),
                    field("exceptions", &availability::Exceptions, json::omitEmpty)};
}

/// The settings object of a booking page (`BookingPage::Settings`). An
/// absent optional value takes its default; a stored 0 means 0.
struct bookingSettings {
  std::int64_t Theme = 0;
  std::optional<int> MinNoticeHours;
  std::optional<int> HorizonDays;
  std::optional<availability> Availability;
  std::optional<int> ChangeUntilHours;
  std::string AfterDeadlineText;
  std::string NotifyEmail;
  std::optional<int> RetentionDays;
  bool FormEditable = false;

  /// Hours of minimum notice; 24 when absent.
  int minNotice() const { return MinNoticeHours.value_or(24); }
  /// Days of the booking horizon, 0 for none; 56 when absent.
  int horizon() const { return HorizonDays.value_or(56); }
  /// Days after a booking's end until it is deleted, 0 never; 90 when absent.
  int retention() const { return RetentionDays.value_or(90); }
};

constexpr auto jsonFields(const bookingSettings*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("theme", &bookingSettings::Theme, omitEmpty),
                    field("min_notice_hours", &bookingSettings::MinNoticeHours, omitEmpty),
                    field("horizon_days", &bookingSettings::HorizonDays, omitEmpty),
                    field("availability", &bookingSettings::Availability, omitEmpty),
                    field("change_until_hours", &bookingSettings::ChangeUntilHours, omitEmpty),
                    field("after_deadline_text", &bookingSettings::AfterDeadlineText, omitEmpty),
                    field("notify_email", &bookingSettings::NotifyEmail, omitEmpty),
                    field("retention_days", &bookingSettings::RetentionDays, omitEmpty),
                    field("form_editable", &bookingSettings::FormEditable, omitEmpty)};
}

/// The page's settings; all defaults when they cannot be read.
bookingSettings bookingSettingsOf(const store::BookingPage& page);

/// The page's options; none when they cannot be read.
std::vector<bookingType> bookingTypesOf(const store::BookingPage& page);

/// The body of creating and changing a booking page. An absent member
/// leaves the page's value; `Types` and `Settings` are absent while their
/// text is empty, and a JSON null in them is the text "null".
struct bookingPageBody {
  std::optional<std::string> Key;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Location;
  std::optional<std::string> TimeZone;
  std::optional<std::string> Lang;
  json::Raw Types;
  json::Raw Settings;
  /// The change stamp the editor started from; 0 for no check.
  std::int64_t BaseUpdatedAt = 0;
};

constexpr auto jsonFields(const bookingPageBody*) {
  using json::field;
  return std::tuple{field("key", &bookingPageBody::Key),
                    field("name", &bookingPageBody::Name),
                    field("description", &bookingPageBody::Description),
                    field("location", &bookingPageBody::Location),
                    field("timezone", &bookingPageBody::TimeZone),
                    field("lang", &bookingPageBody::Lang),
                    field("types", &bookingPageBody::Types),
                    field("settings", &bookingPageBody::Settings),
                    field("base_updated_at", &bookingPageBody::BaseUpdatedAt)};
}

// ---- Validation (options.cpp, availability.cpp) ----
// The checks throw the coded error of the first fault (`apierr::Error`,
// answered with 400) and store nothing.

/// The normal form of a JSON list of booking options: ids drawn, texts
/// trimmed, timing fields of fixed options cleared, dates cleaned.
std::string cleanBookingTypes(std::string_view raw);

/// Whether the text is an http(s) address with a host, without white
/// space, of at most 500 bytes.
bool validMeetingURL(std::string_view s);

/// The new options with the cancellation marks of the stored options'
/// dates (matched by option and date id); marks sent in them are dropped.
std::string keepSlotCancels(std::string_view stored, std::string_view fresh);

/// The minutes since midnight of a checked HH:MM.
int minutesOf(std::string_view hhmm);

/// The windows checked and sorted by start; `day` names the day in errors.
std::vector<timeWindow> cleanWindows(const std::vector<timeWindow>& windows,
                                     const std::string& day);

/// Checks and normalises the weekly hours and exceptions in place.
void cleanAvailability(availability& a);

/// Checks the timing fields of an availability option in place, filling an
/// interval of 0 with the duration.
void cleanAvailabilityType(bookingType& t);

/// The dates of an availability option from today to `horizonDays` days
/// ahead in the zone (90 days for a horizon outside 1 to 360), in order.
/// Past dates and dates inside the notice are left to the offer.
std::vector<pollSlot> generateSlots(const availability* a, const bookingType& t,
                                    std::string_view zone, std::int64_t now, int horizonDays);

// ---- The offer (offer.cpp) ----

/// One offered date: the date record, then what is left of it.
struct slotOffer {
  pollSlot slot;
  bool Available = false;
  /// Places left; only when the option shows them.
  std::optional<int> Remaining;
  /// The most places one booking may take now; only above one place.
  int Seats = 0;
  /// Administrator's offer: places are left but an overlap blocks the date.
  bool Blocked = false;
  /// Unix seconds.
  std::int64_t From = 0;
  std::int64_t To = 0;
  /// Places left, whether shown or not.
  int free = 0;
};

constexpr auto jsonFields(const slotOffer*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{json::embed(&slotOffer::slot),
                    field("available", &slotOffer::Available),
                    field("remaining", &slotOffer::Remaining, omitEmpty),
                    field("seats", &slotOffer::Seats, omitEmpty),
                    field("blocked", &slotOffer::Blocked, omitEmpty),
                    field("from", &slotOffer::From),
                    field("to", &slotOffer::To)};
}

/// An option's offered dates: the list, or on the visitors' page the list
/// as written once, kept while it stays the same (the list is empty then).
struct offeredSlots : std::vector<slotOffer> {
  std::shared_ptr<const std::string> written;
};

/// Writes the kept text where there is one, else the list.
void jsonWrite(json::Writer& w, const offeredSlots& s);

/// The public data of an option's attached form on the page data: that of
/// a date finding's form without its live calls.
struct offerForm {
  std::string key;
  int version = 0;
  forms::Definition definition;
  boost::json::value fieldTypes;
};

constexpr auto jsonFields(const offerForm*) {
  using json::field;
  return std::tuple{field("key", &offerForm::key), field("version", &offerForm::version),
                    field("definition", &offerForm::definition),
                    field("field_types", &offerForm::fieldTypes)};
}

/// The offer of one booking option.
struct typeOffer {
  std::string ID;
  std::string Name;
  std::string Description;
  int Capacity = 0;
  bool ShowRemaining = false;
  int Duration = 0;
  /// The public data of the attached form, filled in by the public page.
  std::optional<offerForm> Form;
  offeredSlots Slots;
  /// The attached form's id (0 for none), not written.
  std::int64_t formID = 0;
};

constexpr auto jsonFields(const typeOffer*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("id", &typeOffer::ID),
                    field("name", &typeOffer::Name),
                    field("description", &typeOffer::Description, omitEmpty),
                    field("capacity", &typeOffer::Capacity),
                    field("show_remaining", &typeOffer::ShowRemaining),
                    field("duration", &typeOffer::Duration, omitEmpty),
                    field("form", &typeOffer::Form, omitEmpty),
                    field("slots", &typeOffer::Slots)};
}

/// A page's options and settings as read from its texts, with the start and
/// end of each fixed date in the page's zone: what every offer of the page
/// needs besides the clock and the bookings. Kept between requests while the
/// texts and the zone stay the same.
struct pageOptions {
  std::string typesText;
  std::string settingsText;
  std::string zone;
  std::vector<bookingType> types;
  bookingSettings settings;
  /// Per option, the `slotSpan` of each of its fixed dates, in their order.
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> spans;
};

/// How long an offer read at some instant stays the same while the page's
/// options and bookings do: until a date leaves it (its start comes within
/// the notice), a booking ends, a day of generated dates begins, or the
/// horizon reaches a date that lay beyond it.
struct offerLife {
  /// The offer holds while the clock, Unix seconds, is before this.
  std::int64_t until = std::numeric_limits<std::int64_t>::max();
  /// The earliest start of a date beyond the horizon; the offer holds while
  /// the horizon ends before it.
  std::int64_t beyondHorizon = std::numeric_limits<std::int64_t>::max();
};

/// The visitors' offer of a page as kept between requests: what it was
/// made from, how long it holds, and the options with their dates written
/// (the attached forms are left to each request).
struct keptOffer {
  std::shared_ptr<const pageOptions> options;
  std::int64_t bookingsChanged = 0;
  /// The clock when it was made, Unix seconds.
  std::int64_t madeAt = 0;
  offerLife life;
  std::vector<typeOffer> types;
  std::size_t bytes = 0;
};

/// The visitors' offer of a page and the options it was made from.
struct visitorOffer {
  std::shared_ptr<const pageOptions> options;
  std::vector<typeOffer> types;
};

/// What `pickSlot` decided: the page as read afresh, the chosen date, and
/// the conflict code ("" when the date can be given).
struct slotPick {
  store::BookingPage page;
  slotOffer slot;
  std::string code;
};

/// The message of a conflict code of a wished date.
std::string_view slotConflictMessage(std::string_view code);

/// The start and end of a date record in the zone, Unix seconds: from its
/// start time (midnight for an all-day date) to its end time on its last
/// day (midnight after it); 0 and 0 for a day that cannot be read.
std::pair<std::int64_t, std::int64_t> slotSpan(std::string_view zone, const pollSlot& s);

/// The option of that id from the page's stored list, or nothing (also when
/// the list cannot be read).
std::optional<bookingType> bookingTypeOf(const store::BookingPage& page, std::string_view id);

// ---- Cancelling by the host (adminbook.cpp, slotcancel.cpp) ----

/// The reason of a cancellation trimmed; throws 400 "booking.reasonTooLong"
/// above 500 characters.
std::string cleanCancelReason(std::string_view reason);

/// The ids of the option's dates that cancelling `chosen` with the scope
/// ("one", "following", "series" or empty) concerns, in the option's order:
/// the chosen date alone, or its series (from the chosen date on by date and
/// start for "following").
std::vector<std::string> slotCancelTargets(const bookingType& t, std::string_view scope,
                                           const pollSlot& chosen);

// ---- Calendars (calendar.cpp) ----

/// The title of a booking's event: the page's name, with " – " and the
/// option's name when the page has several options and the booking's still
/// exists.
std::string bookingTitle(const store::BookingPage& page, const store::Booking& b);

// ---- The personal link (manage.cpp) ----

/// The last instant, Unix seconds, at which the booking can still be changed
/// through its personal link: its start less the page's change hours (24
/// when absent; 0 means until the start).
std::int64_t changeDeadline(const store::BookingPage& page, const store::Booking& b);

/// Whether the booking is booked and `now` (Unix seconds) is not past its
/// change deadline.
bool canChange(const store::BookingPage& page, const store::Booking& b, std::int64_t now);

/// Throws 409 "booking.cancelled" for a booking that is no longer booked and
/// 409 "booking.tooLate" for one past its change deadline at `now`.
void manageAllowed(const store::BookingPage& page, const store::Booking& b, std::int64_t now);

// ---- The administrator's view (bookings.cpp, admin.cpp) ----

/// A booking as administrators see it.
struct adminBooking {
  store::Booking booking;
  /// The option's name; empty when the option no longer exists.
  std::string TypeName;
  /// The booked places of the option's date reach its capacity.
  bool Full = false;
  /// When retention deletes the booking, Unix seconds; 0 never.
  std::int64_t DeleteAt = 0;
};

constexpr auto jsonFields(const adminBooking*) {
  using json::field;
  return std::tuple{json::embed(&adminBooking::booking),
                    field("type_name", &adminBooking::TypeName), field("full", &adminBooking::Full),
                    field("delete_at", &adminBooking::DeleteAt, json::omitEmpty)};
}

/// The bookings that pass every filter of the query, in their order: `type`
/// (option id), `date`, `time` ("allday": no start time; else the start),
/// `full` ("1" full, "0" not full) and `upcoming` ("1": ends after `now`,
/// Unix seconds). An absent or empty value filters nothing.
std::vector<adminBooking> filterBookings(std::vector<adminBooking> list, const http::Request& query,
                                         std::int64_t now);

/// When retention deletes the booking: its end read in the page's zone (UTC
/// when it cannot be loaded) plus the page's retention days as calendar
/// days, keeping the wall-clock time; 0 when the retention is below 1 day.
std::int64_t bookingDeleteAt(const store::BookingPage& page, const store::Booking& b);
/// The same with the page's retention days already read, for a pass over
/// many bookings of one page.
std::int64_t bookingDeleteAt(const store::BookingPage& page, const store::Booking& b,
                             int retentionDays);

// ---- Public booking (public.cpp) ----

/// The start-token scope of a booking page: a label of booking pages and the
/// page id, so that no other page's token and no form's passes.
std::string bookingStartScope(std::int64_t pageID);

/// The name and e-mail address of a person booking, both trimmed; each
/// control character of the name (C0, DEL, C1, line and paragraph
/// separators) becomes a space first, so no name can break a mail header or
/// add a calendar line. Throws the coded error of the first fault.
std::pair<std::string, std::string> cleanBooker(std::string_view name, std::string_view email);

/// The workflow jobs that a booking change writes in its own transaction,
/// matched before the booking lock: the booking starts of `kind` with `by`,
/// and the attached form's own starts with their payload.
struct bookingJobs {
  std::string kind;
  std::string by;
  std::vector<flowStart> starts;
  /// The attached form's starts ("submission", "submission-changed").
  std::string formTopic;
  std::vector<flowStart> formStarts;
  /// The submission payload of the attached form's answers, or null; the
  /// booking payload's `form` too.
  boost::json::value formPayload;

  bool empty() const { return starts.empty() && formStarts.empty(); }
};

/// What `reserve` gave: the page as read under the lock, the stored booking,
/// and the conflict code ("" when the booking is stored).
struct reservation {
  store::BookingPage page;
  store::Booking booking;
  std::string code;
};

/// A new booking waiting in `BookingState::queue`. The thread that asked for
/// it owns it and waits; the deciding thread fills in the decision.
struct queuedBooking {
  const store::BookingPage* page = nullptr;
  std::string_view typeID;
  std::string_view slotID;
  store::Booking* booking = nullptr;
  std::string_view leaveOut;
  bool admin = false;
  const bookingJobs* jobs = nullptr;
  reservation* out = nullptr;
  /// The commit that holds the booking (0 when none does).
  std::uint64_t commit = 0;
  /// What kept the whole batch from being decided, thrown again to the
  /// asking thread.
  std::exception_ptr error;
  /// The page's lock was taken: the asking thread decides it alone.
  bool alone = false;
  /// Waiting, leading the next batch, or through (under the queue's lock).
  enum class Turn { Wait, Lead, Done } turn = Turn::Wait;
  std::condition_variable wake;
};

// ---- Booking mails (mail.cpp) ----

/// The booking's date in the language ("en" layout for another): weekday
/// and date, the times and the page's zone, or the all-day text; the stored
/// date text when it does not read.
std::string bookingWhen(std::string_view lang, const store::BookingPage& page,
                        const store::Booking& b);

// ---- Booking workflow starts (flows.cpp) ----

/// The three start kinds of bookings.
bool bookingFlowKind(std::string_view kind);

}  // namespace velmora::server
