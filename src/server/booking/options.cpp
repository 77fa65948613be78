// Booking options and page settings: the cleaning of the options list, the
// meeting link check, the body of creating and changing a page applied field
// by field, the refusal of option changes that would strand upcoming
// bookings, the carrying over of date cancellations, and a free key for a
// new page. Every check throws the coded error of the first fault, so a
// refused body stores nothing.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "apierr/error.hpp"
#include "http/respond.hpp"
#include "json/decode.hpp"
#include "server/booking/booking.hpp"
#include "server/booking/settings.hpp"
#include "server/forms/forms.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/ascii.hpp"
#include "util/mailaddr.hpp"
#include "util/space.hpp"
#include "util/tz.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

// Turns the JSON and plain fields sent for a booking page into checked values and puts them on a
// page object. applyBookingBody drives it: option text passes through cleanBookingTypes, then
// keepSlotCancels, then typesKeepBookings, and settings pass through cleanBookingSettings. That
// order matters, because cancellations can be matched only once the ids are settled, and the
// bookings are compared with the very text that will be kept. The page object changes field by
// field, so after an exception it may hold some of the new values and must not be saved. The two
// readers, bookingSettingsOf and bookingTypesOf, go the other way and fall back to empty values
// instead of throwing.
constexpr std::size_t kMaxTypes = 20;
constexpr std::size_t kMaxTypeName = 120;
constexpr std::size_t kMaxDescription = 5000;
constexpr std::size_t kMaxLocation = 300;
constexpr std::size_t kMaxMeetingURL = 500;
constexpr int kMaxCapacity = 10000;
constexpr int kMaxHours = 8760;
constexpr int kMaxDays = 3650;
constexpr std::size_t kMaxAfterDeadline = 1000;
constexpr std::size_t kMaxNotifyEmail = 254;
constexpr std::size_t kMaxTypeID = 24;

// "a_" and 1 to 24 characters of a–z and 0–9.
bool typeID(std::string_view s) { return prefixedID(s, "a_", kMaxTypeID); }

// The match is exact, so "EN" or "de-CH" is refused. The same five codes stand in the error text
// of applyBookingBody and in the visitor side's own list, which have to change together with this
// one.
bool bookingLang(std::string_view l) {
  return l == "en" || l == "de" || l == "fr" || l == "it" || l == "es";
}

apierr::Error tooLong(std::string code, std::string_view what, std::size_t max) {
  return apierr::Error(std::move(code),
                       fmt::format("the {} is longer than {} characters", what, max),
                       apierr::ParamMap{{"max", max}});
}

// An unset value passes and stays unset, which keeps it distinct from 0. Both ends are allowed:
// with a max of 3650, the values 0 and 3650 pass, while -1 and 3651 throw.
void checkRange(const std::optional<int>& v, int max, std::string code, std::string msg) {
  if (v && (*v < 0 || *v > max)) {
    throw apierr::Error(std::move(code), std::move(msg), apierr::ParamMap{{"max", max}});
  }
}

// One option: the checks in their fixed order on the decoded record, with
// its dates as sent.
void cleanType(bookingType& t, const std::string& slots, std::set<std::string>& ids) {
  // An option sent without an id counts as a new one. If it was meant to be a stored option, that
  // option's upcoming bookings no longer find their id and typesKeepBookings refuses the change.
  if (t.ID.empty()) t.ID = "a_" + store::NewID("").substr(0, 10);
  // The insert is part of the test: it runs only for a well-formed id and reports false when an
  // earlier option of the same list already has it.
  if (!typeID(t.ID) || !ids.insert(t.ID).second) {
    throw apierr::Error("booking.typesInvalid", "invalid or duplicate type id",
                        apierr::ParamMap{{"id", t.ID}});
  }
  // Trimming comes first, so a name of nothing but spaces counts as missing, and outer spaces do
  // not use up the length limit.
  t.Name = std::string(util::trimSpace(t.Name));
  if (t.Name.empty()) {
    throw apierr::Error("booking.typeNameRequired", "every booking option needs a name");
  }
  // Characters are counted, not bytes: 120 times "ü" passes although it takes 240 bytes in UTF-8.
  if (util::runeCount(t.Name) > kMaxTypeName) {
    throw apierr::Error("booking.typeNameTooLong",
                        fmt::format("the name is longer than {} characters", kMaxTypeName),
                        apierr::ParamMap{{"max", kMaxTypeName}});
  }
  t.Description = std::string(util::trimSpace(t.Description));
  if (util::runeCount(t.Description) > kMaxDescription) {
    throw tooLong("booking.descriptionTooLong", "description", kMaxDescription);
  }
  t.MeetingURL = std::string(util::trimSpace(t.MeetingURL));
  if (!t.MeetingURL.empty() && !validMeetingURL(t.MeetingURL)) {
    throw apierr::Error("booking.meetingURLInvalid",
                        "the meeting link has to be a web address (https://…)",
                        apierr::ParamMap{{"name", t.Name}});
  }
  if (t.Source.empty()) t.Source = "fixed";
  if (t.Source != "fixed" && t.Source != "availability") {
    throw apierr::Error("booking.sourceInvalid",
                        "the source of the times must be fixed or availability");
  }
  if (t.Source == "availability") {
    cleanAvailabilityType(t);
  } else {
    // Fixed dates do not use these four values, so whatever was sent for them is cleared rather
    // than stored.
    t.Duration = t.Interval = t.BufferBefore = t.BufferAfter = 0;
  }
  // Zero stands for "not given" and becomes one place; a negative number is still refused below.
  // This has to happen before the seats check, which compares with the capacity: with capacity 0
  // and 2 seats per booking, the limit is 1 and the option is refused.
  if (t.Capacity == 0) t.Capacity = 1;
  if (t.Capacity < 1 || t.Capacity > kMaxCapacity) {
    throw apierr::Error("booking.capacityInvalid",
                        fmt::format("places per date must be between 1 and {}", kMaxCapacity),
                        apierr::ParamMap{{"max", kMaxCapacity}});
  }
  if (t.MaxSeats < 0 || t.MaxSeats > t.Capacity) {
    throw apierr::Error("booking.maxSeatsInvalid",
                        "places per booking must be between 1 and the places per date",
                        apierr::ParamMap{{"name", t.Name}, {"max", t.Capacity}});
  }
  // 0 and 1 both mean one seat to seatsPerBooking, so only 0 is stored.
  if (t.MaxSeats == 1) t.MaxSeats = 0;
  // An availability option drops any dates sent with it and ends up with an empty list. For a
  // fixed option the dates pass through cleanSlots as text, and its result is what gets decoded
  // here.
  json::decode(cleanSlots(t.Source == "availability" ? "[]" : slots), t.Slots);
  for (const pollSlot& s : t.Slots) {
    // A date with neither start nor end passes this check; a start alone does not.
    if (!s.Start.empty() && s.End.empty()) {
      throw apierr::Error("booking.slotEndRequired", "dates with a time need an end",
                          apierr::ParamMap{{"date", s.Date}, {"start", s.Start}});
    }
  }
}

}  // namespace

// Both values are raised to at least 1 before the smaller one is taken, so the result is at least
// 1 even for stored options that hold zeros. With 0 seats and capacity 10 it gives 1; with 4 seats
// and capacity 2 it gives 2.
int bookingType::seatsPerBooking() const {
  return std::min(std::max(MaxSeats, 1), std::max(Capacity, 1));
}

bookingSettings bookingSettingsOf(const store::BookingPage& page) {
  bookingSettings s;
  try {
    json::decode(page.Settings.text, s);
  } catch (const json::DecodeError&) {
    // A failed decode may have filled part of the settings, so a fresh default object is returned
    // instead of a half-read one.
    return {};
  }
  return s;
}

std::vector<bookingType> bookingTypesOf(const store::BookingPage& page) {
  std::vector<bookingType> types;
  try {
    json::decode(page.Types.text, types);
  } catch (const json::DecodeError&) {
    // One unreadable option empties the whole list, so callers do not see a partly decoded one.
    return {};
  }
  return types;
}

bool validMeetingURL(std::string_view s) {
  if (s.size() > kMaxMeetingURL) return false;
  if (s.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  const auto u = boost::urls::parse_uri(s);
  if (!u) return false;
  std::string scheme(u->scheme());
  for (char& c : scheme) c = util::lowerASCII(c);
  return (scheme == "http" || scheme == "https") && u->has_authority() && !u->host().empty();
}

std::string cleanBookingTypes(std::string_view raw) {
  // Empty text and a JSON null both stand for a list without options, which is a valid result.
  if (raw.empty() || raw == "null") raw = "[]";
  const auto notList = [] {
    return apierr::Error("booking.typesInvalid", "types must be a list of booking options");
  };
  boost::json::value parsed;
  try {
    parsed = json::parseFirst(raw);
  } catch (const json::DecodeError&) {
    throw notList();
  }
  if (!parsed.is_array()) throw notList();
  boost::json::array& list = parsed.as_array();
  if (list.size() > kMaxTypes) {
    throw apierr::Error("booking.tooManyTypes",
                        fmt::format("at most {} booking options", kMaxTypes),
                        apierr::ParamMap{{"max", kMaxTypes}});
  }
  std::vector<bookingType> types(list.size());
  // One set for the whole list, so that a duplicate id is found across options.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) throw notList();
    // The dates go to their own validator, with its own errors.
    std::string slots = "[]";
    if (const auto* v = list[i].as_object().if_contains("slots"))
      slots = boost::json::serialize(*v);
    // With the dates left in, a malformed one would fail in the decoding below and be reported as
    // a bad options list instead of with the error of cleanSlots.
    list[i].as_object().erase("slots");
    try {
      json::decodeValue(list[i], types[i]);
    } catch (const json::DecodeError&) {
      throw notList();
    }
    cleanType(types[i], slots, ids);
  }
  return json::encode(types);
}

// Cancellations come from the stored options alone. If stored option "a_x" has date "t_1"
// cancelled, the new list gets that mark back on the same pair even when the body left it out,
// while a mark the body sets on "t_2" is removed. A date that changes its id or moves to another
// option loses its mark.
std::string keepSlotCancels(std::string_view stored, std::string_view fresh) {
  std::vector<bookingType> old;
  std::vector<bookingType> next;
  try {
    json::decode(fresh, next);
  } catch (const json::DecodeError&) {
    return std::string(fresh);
  }
  try {
    json::decode(stored, old);
  } catch (const json::DecodeError&) {
    // Unreadable stored options carry no marks.
    old.clear();
  }
  // The key joins option id and date id. Checked option ids hold no "|", so two different pairs
  // cannot produce the same key.
  std::map<std::string, slotCancel> marks;
  for (const bookingType& t : old) {
    for (const pollSlot& s : t.Slots) {
      if (s.Cancelled) marks.emplace(t.ID + "|" + s.ID, *s.Cancelled);
    }
  }
  for (bookingType& t : next) {
    for (pollSlot& s : t.Slots) {
      const auto it = marks.find(t.ID + "|" + s.ID);
      if (it == marks.end()) {
        s.Cancelled.reset();
      } else {
        s.Cancelled = it->second;
      }
    }
  }
  return json::encode(next);
}

std::string Server::freeBookingKey(std::string_view base) {
  const auto free = [&](const std::string& key) {
    try {
      return !Store.BookingKeyTaken(key, 0);
    } catch (const std::exception&) {
      // The save itself will meet a taken key as the database's refusal.
      return true;
    }
  };
  std::string key(base);
  // Tries the base, then "base-2", "base-3" and so on. The loop relies on a failed lookup counting
  // as free: if it counted as taken, a store that keeps failing would make this run forever. The
  // key is not reserved, so it can still be taken before the page is saved.
  for (int n = 2; !free(key); ++n) key = fmt::format("{}-{}", base, n);
  return key;
}

void Server::typesKeepBookings(const store::BookingPage& page, std::string_view types) {
  // A page with id 0 is not stored yet, so there are no bookings to protect.
  if (page.ID == 0) return;
  const std::vector<store::Booking> upcoming = Store.ActiveBookings(page.ID, Store.now());
  std::vector<bookingType> next;
  json::decode(types, next);
  std::map<std::string, const bookingType*> byID;
  // The map points into the decoded list, which therefore must not grow or change while the map is
  // in use.
  for (const bookingType& t : next) byID.emplace(t.ID, &t);
  for (const store::Booking& b : upcoming) {
    const auto t = byID.find(b.TypeID);
    if (t == byID.end()) {
      // The count covers all upcoming bookings of this option, not just the one that revealed the
      // problem.
      const auto count = std::count_if(upcoming.begin(), upcoming.end(),
                                       [&](const auto& o) { return o.TypeID == b.TypeID; });
      throw http::HttpError(409, "booking.typeInUse",
                            "this booking option still has upcoming bookings",
                            apierr::ParamMap{{"count", count}});
    }
    // Only ids starting with "t_" are looked up among the option's listed dates; for other
    // bookings it is enough that the option still exists. Switching a fixed option to availability
    // empties its dates, so an upcoming "t_" booking blocks that switch.
    if (!b.SlotID.starts_with("t_")) continue;
    const auto& slots = t->second->Slots;
    const auto s = std::find_if(slots.begin(), slots.end(),
                                [&](const pollSlot& x) { return x.ID == b.SlotID; });
    // The date must still be there with the same days and times as the booking recorded. Moving
    // the end from 10:00 to 10:30 is refused while one booking is upcoming, whereas a new option
    // name passes.
    if (s == slots.end() || s->Date != b.Date || s->EndDate != b.EndDate || s->Start != b.Start ||
        s->End != b.End) {
      const auto count = std::count_if(upcoming.begin(), upcoming.end(), [&](const auto& o) {
        return o.TypeID == b.TypeID && o.SlotID == b.SlotID;
      });
      throw http::HttpError(
          409, "booking.slotInUse", "this date still has bookings",
          apierr::ParamMap{{"date", b.Date}, {"start", b.Start}, {"count", count}});
    }
  }
}

// Unlike bookingSettingsOf, unreadable text is an error here, because it comes from a request. The
// theme is left to applyBookingBody, which can ask the store.
bookingSettings cleanBookingSettings(std::string_view raw) {
  bookingSettings s;
  try {
    json::decode(raw, s);
  } catch (const json::DecodeError&) {
    throw apierr::Error("booking.settingsInvalid", "invalid settings");
  }
  checkRange(s.MinNoticeHours, kMaxHours, "booking.minNoticeInvalid",
             fmt::format("the notice must be between 0 and {} hours", kMaxHours));
  checkRange(s.HorizonDays, kMaxDays, "booking.horizonInvalid",
             fmt::format("the horizon must be between 0 and {} days", kMaxDays));
  if (s.Availability) cleanAvailability(*s.Availability);
  checkRange(s.ChangeUntilHours, kMaxHours, "booking.changeUntilInvalid",
             fmt::format("the deadline must be between 0 and {} hours", kMaxHours));
  checkRange(s.RetentionDays, kMaxDays, "booking.retentionInvalid",
             fmt::format("retention must be between 0 and {} days", kMaxDays));
  s.AfterDeadlineText = std::string(util::trimSpace(s.AfterDeadlineText));
  if (util::runeCount(s.AfterDeadlineText) > kMaxAfterDeadline) {
    throw apierr::Error("booking.afterDeadlineTooLong",
                        fmt::format("the note is longer than {} characters", kMaxAfterDeadline),
                        apierr::ParamMap{{"max", kMaxAfterDeadline}});
  }
  s.NotifyEmail = std::string(util::trimSpace(s.NotifyEmail));
  // An empty address is allowed. Otherwise the parsed mailbox must equal the text itself, so a
  // display name or angle brackets are refused, and the limit counts bytes.
  if (!s.NotifyEmail.empty() && (s.NotifyEmail.size() > kMaxNotifyEmail ||
                                 util::parseMailbox(s.NotifyEmail) != s.NotifyEmail)) {
    throw apierr::Error("booking.notifyEmailInvalid", "the notification address looks wrong");
  }
  return s;
}

void Server::applyBookingBody(store::BookingPage& page, const bookingPageBody& body) {
  if (body.Name) page.Name = cleanName(*body.Name);
  if (body.Key) {
    if (!validFormKey(*body.Key)) {
      throw apierr::Error("booking.keyInvalid",
                          "the address may only contain lowercase letters, digits and dashes",
                          apierr::ParamMap{{"key", *body.Key}});
    }
    // Starts as taken, so a lookup that throws ends in the refusal below. freeBookingKey decides
    // the other way round.
    bool taken = true;
    try {
      taken = Store.BookingKeyTaken(*body.Key, page.ID);
    } catch (const std::exception&) {
      // A key that cannot be checked is not given.
    }
    if (taken) {
      throw http::HttpError(409, "booking.keyTaken",
                            "this address is already used by another appointment booking",
                            apierr::ParamMap{{"key", *body.Key}});
    }
    page.Key = *body.Key;
  }
  if (body.Description) {
    // The length is measured before trimming, so outer spaces count towards the limit here, unlike
    // in an option's own description.
    if (util::runeCount(*body.Description) > kMaxDescription) {
      throw tooLong("booking.descriptionTooLong", "description", kMaxDescription);
    }
    page.Description = std::string(util::trimSpace(*body.Description));
  }
  if (body.Location) {
    if (util::runeCount(*body.Location) > kMaxLocation) {
      throw tooLong("booking.locationTooLong", "location", kMaxLocation);
    }
    page.Location = std::string(util::trimSpace(*body.Location));
  }
  if (body.TimeZone) {
    // "Local" would be the server's own zone, which a page must never follow.
    if (body.TimeZone->empty() || *body.TimeZone == "Local" || !util::zoneKnown(*body.TimeZone)) {
      throw apierr::Error("booking.timezoneInvalid", "unknown time zone",
                          apierr::ParamMap{{"timezone", *body.TimeZone}});
    }
    page.TimeZone = *body.TimeZone;
  }
  if (body.Lang) {
    if (!bookingLang(*body.Lang)) {
      throw apierr::Error("booking.langInvalid", "language must be en, de, fr, it or es");
    }
    page.Lang = *body.Lang;
  }
  if (!body.Types.text.empty()) {
    // The page still holds the stored options at this point, and keepSlotCancels takes the marks
    // from them. That is why the new text is assigned only at the end of this block.
    const std::string types = keepSlotCancels(page.Types.text, cleanBookingTypes(body.Types.text));
    typesKeepBookings(page, types);
    std::vector<bookingType> list;
    json::decode(types, list);
    for (const bookingType& t : list) {
      // Form 0 means that no form is attached. For the others, the second half of the lookup's
      // result is an error code, and an empty code lets the form pass.
      if (t.Form == 0) continue;
      const std::string code = pollFormByID(t.Form).second;
      if (!code.empty()) {
        throw apierr::Error(code,
                            "this form cannot be attached – it has to be published with the "
                            "usage “only in scheduling”",
                            apierr::ParamMap{{"name", t.Name}});
      }
    }
    page.Types.text = types;
  }
  if (!body.Settings.text.empty()) {
    // The settings are replaced as a whole: a value missing from the body falls back to its
    // default instead of keeping what was stored.
    const bookingSettings s = cleanBookingSettings(body.Settings.text);
    if (s.Theme != 0) {
      // Only a missing theme is unknown; a failed read is thrown as it is.
      try {
        // Called only to see whether it throws; the theme itself is not used.
        Store.GetTheme(s.Theme);
      } catch (const apierr::Error& e) {
        if (e.Code != "common.notFound") throw;
        throw apierr::Error("booking.themeUnknown", "this theme does not exist");
      }
    }
    // The cleaned settings are encoded anew, so trimmed texts are stored rather than the text as
    // sent.
    page.Settings.text = json::encode(s);
  }
}

}  // namespace velmora::server
