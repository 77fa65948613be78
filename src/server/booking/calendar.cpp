// The calendar files of bookings and booking pages: the file of one booking
// (for the person who booked through a keyed link, for administrators and
// for the booking mails), a page's dates over a chosen period, and the
// page's subscription feed at a secret address. What goes into each event
// is decided here; writing, escaping, folding and the download headers are
// the calendar writer's (polls/ics.cpp).
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/respond.hpp"
#include "http/static.hpp"
#include "json/record.hpp"
#include "server/booking/booking.hpp"
#include "server/common.hpp"
#include "server/mail/mail.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "store/polls.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/mailaddr.hpp"
#include "util/space.hpp"
#include "util/tz.hpp"

namespace velmora::server {
namespace {

// The longest period of a calendar download, in days from `from` to `to`.
constexpr int kMaxCalendarDays = 732;

// How far back the feed reaches, so that a subscriber still sees the dates
// of the last weeks.
constexpr std::int64_t kFeedPastSeconds = 90 * 24 * 3600;

constexpr std::string_view kFeedSuffix = ".ics";
constexpr std::size_t kFeedTokenLength = 22;

struct feedBody {
  bool Enabled = false;
};

constexpr auto jsonFields(const feedBody*) {
  return std::tuple{json::field("enabled", &feedBody::Enabled)};
}

struct feedAnswer {
  std::string FeedToken;
};

constexpr auto jsonFields(const feedAnswer*) {
  return std::tuple{json::field("feed_token", &feedAnswer::FeedToken)};
}

// The zone in which the page's dates are read: UTC when the stored one
// cannot be loaded.
std::string pageZone(const store::BookingPage& page) {
  return util::zoneKnown(page.TimeZone) ? page.TimeZone : "UTC";
}

bool feedTokenShaped(std::string_view s) {
  if (s.size() != kFeedTokenLength) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Midnight starting the day in the zone.
std::int64_t midnight(std::chrono::sys_days day, std::string_view zone) {
  const std::chrono::year_month_day ymd{day};
  util::LocalTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<unsigned>(ymd.month());
  t.day = static_cast<unsigned>(ymd.day());
  return util::unixOfLocal(t, zone);
}

[[noreturn]] void badRange() {
  throw http::HttpError(400, "booking.calendarRange",
                        "from/to must be dates (YYYY-MM-DD), from before to, at most two years",
                        apierr::ParamMap{{"max", kMaxCalendarDays}});
}

// A query day of the download: absent or empty takes the fallback.
std::chrono::sys_days queryDay(const http::Request& r, const char* name,
                               std::chrono::sys_days fallback) {
  const std::string v = r.queryValue(name);
  if (v.empty()) return fallback;
  const auto day = calendarDay(v);
  if (!day) badRange();
  return *day;
}

}  // namespace

std::string bookingTitle(const store::BookingPage& page, const store::Booking& b) {
  const std::vector<bookingType> types = bookingTypesOf(page);
  if (types.size() > 1) {
    for (const bookingType& t : types) {
      if (t.ID == b.TypeID) return page.Name + " – " + t.Name;
    }
  }
  return page.Name;
}

std::string Server::bookingICS(const store::BookingPage& page, const store::Booking& b,
                               std::string_view method) {
  icsEvent e;
  e.UID = b.ID + "@" + icsHost(cfg.PublicURL);
  e.Summary = bookingTitle(page, b);
  if (b.Seats > 1) e.Summary += fmt::format(" ({}×)", b.Seats);
  e.Location = page.Location;
  e.Description = page.Description;
  e.Loc = pageZone(page);
  e.Date = b.Date;
  e.EndDate = b.EndDate;
  e.Start = b.Start;
  e.End = b.End;
  e.Method = method;
  if (const auto t = bookingTypeOf(page, b.TypeID); t && !t->MeetingURL.empty()) {
    e.URL = t->MeetingURL;
    e.Location = t->MeetingURL;
    const std::string about = t->MeetingURL + "\n\n" + page.Description;
    e.Description = util::trimSpace(about);
  }
  if (method == "REQUEST" || method == "CANCEL") {
    try {
      const mailSettings s = mailConfig();
      if (!s.From.empty()) {
        if (auto from = util::parseMailbox(s.From)) e.Organizer = std::move(*from);
      }
    } catch (const std::exception&) {
      // Without readable mail settings the file names no organizer.
    }
    e.Attendee = b.Email;
    e.AttendeeName = b.Name;
  }
  e.Sequence = method == "CANCEL" ? b.Sequence + 1 : b.Sequence;
  return buildICS(e, Store.now());
}

std::vector<icsEvent> Server::pageEvents(const store::BookingPage& page, std::int64_t from,
                                         std::int64_t to) {
  const std::string zone = pageZone(page);
  const std::vector<store::Booking> bookings = Store.ListBookings(page.ID);
  const std::string host = icsHost(cfg.PublicURL);
  const std::string prefix = "slot-" + std::to_string(page.ID) + "-";

  const auto inPeriod = [&](std::string_view date, std::string_view start) {
    const auto at =
        deadlineAt(std::string(date) + "T" + std::string(start.empty() ? "00:00" : start), zone);
    return at && *at >= from && (to == 0 || *at < to);
  };

  const std::vector<bookingType> types = bookingTypesOf(page);
  std::size_t most = bookings.size();
  for (const bookingType& t : types) most += t.Slots.size();
  std::vector<icsEvent> out;
  out.reserve(most);
  for (const bookingType& t : types) {
    const auto add = [&](std::string_view dateID, const std::string& date,
                         const std::string& endDate, const std::string& start,
                         const std::string& end) -> icsEvent& {
      icsEvent& e = out.emplace_back();
      e.UID = prefix + t.ID + "-" + std::string(dateID) + "@" + host;
      e.Summary = t.Name;
      e.Location = page.Location;
      std::vector<std::string> about;
      if (!t.MeetingURL.empty()) {
        e.Location = t.MeetingURL;
        e.URL = t.MeetingURL;
        about.push_back(t.MeetingURL);
      }
      if (!t.Description.empty()) about.push_back(t.Description);
      about.push_back(page.Name);
      e.Description = joined(about, "\n\n");
      e.Loc = zone;
      e.Date = date;
      e.EndDate = endDate;
      e.Start = start;
      e.End = end;
      return e;
    };

    if (t.Source == "availability") {
      // A generated date exists only while someone holds it: one event per
      // date, however many bookings share it.
      std::set<std::string> taken;
      for (const store::Booking& b : bookings) {
        if (b.TypeID != t.ID || b.Status != "booked") continue;
        if (!taken.insert(b.SlotID).second) continue;
        if (!inPeriod(b.Date, b.Start)) continue;
        add(b.SlotID, b.Date, b.EndDate, b.Start, b.End);
      }
      continue;
    }
    for (const pollSlot& s : t.Slots) {
      if (!inPeriod(s.Date, s.Start)) continue;
      icsEvent& e = add(s.ID, s.Date, s.EndDate, s.Start, s.End);
      if (s.Cancelled) {
        // Calendar programs replace the earlier, confirmed copy only for a
        // higher sequence.
        e.Cancelled = true;
        e.Sequence = 1;
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const icsEvent& a, const icsEvent& b) {
    return a.Date != b.Date ? a.Date < b.Date : a.Start < b.Start;
  });
  return out;
}

void Server::publicBookingICS(http::Response& w, http::Request& r) {
  if (bookingLimited(w, r)) return;
  const std::string id(r.pathValue("bid"));
  // Every failure answers alike, so that the answer tells nothing about
  // which bookings exist.
  const auto gone = [] {
    return http::HttpError(404, "booking.bookingGone", "this booking does not exist (any more)");
  };
  if (!store::ValidID(id, "b_") ||
      !util::constantTimeEqual(r.queryValue("k"), icsKey(submitSecret(), id))) {
    throw gone();
  }
  std::optional<store::Booking> b;
  std::optional<store::BookingPage> page;
  try {
    b = Store.FindBooking(id);
    if (b) page = Store.FindBookingPage(b->PageID);
  } catch (const std::exception&) {
    // Unreadable counts as gone: the answer names no database fault.
  }
  if (!b || !page || b->Status != "booked") throw gone();
  writeICS(w, page->Name, bookingICS(*page, *b, "PUBLISH"));
}

void Server::adminBookingICS(http::Response& w, http::Request& r) {
  const auto [page, b] = bookingFromPath(w, r);
  writeICS(w, page.Name, bookingICS(page, b, "PUBLISH"));
}

void Server::downloadBookingCalendar(http::Response& w, http::Request& r) {
  const store::BookingPage page = bookingPageFromPath(w, r);
  const std::string zone = pageZone(page);
  const util::LocalTime now = util::localIn(Store.now(), zone);
  const std::chrono::year_month_day today{std::chrono::year{now.year},
                                          std::chrono::month{now.month}, std::chrono::day{now.day}};
  // A year on from February 29th runs into March 1st, as calendar
  // arithmetic does; the day before it ends the default period.
  const std::chrono::sys_days yearOn = std::chrono::sys_days{today + std::chrono::years{1}};
  const std::chrono::sys_days from = queryDay(r, "from", std::chrono::sys_days{today});
  const std::chrono::sys_days to = queryDay(r, "to", yearOn - std::chrono::days{1});
  if (to < from || (to - from).count() > kMaxCalendarDays) badRange();

  std::vector<icsEvent> events;
  try {
    events = pageEvents(page, midnight(from, zone), midnight(to + std::chrono::days{1}, zone));
  } catch (const std::exception& e) {
    http::storeErr(w, e);
    return;
  }
  writeICS(w, page.Name, buildCalendar(page.Name, events, Store.now()));
}

void Server::setBookingFeed(http::Response& w, http::Request& r) {
  const store::BookingPage page = bookingPageFromPath(w, r);
  feedBody body;
  http::decode(w, r, body);
  // A new token each time, so that switching on again retires an address
  // that went too far.
  feedAnswer a{body.Enabled ? store::NewPollToken() : ""};
  try {
    Store.SetBookingFeed(page.ID, a.FeedToken);
  } catch (const std::exception& e) {
    http::storeErr(w, e);
    return;
  }
  http::writeJSON(w, 200, a);
}

void Server::bookingFeed(http::Response& w, http::Request& r) {
  const std::string_view file = r.pathValue("file");
  std::optional<store::BookingPage> page;
  if (file.ends_with(kFeedSuffix)) {
    const std::string_view token = file.substr(0, file.size() - kFeedSuffix.size());
    if (feedTokenShaped(token)) {
      try {
        page = Store.GetBookingPageByFeed(token);
      } catch (const std::exception&) {
        // No page, or none readable: the address is unknown either way.
      }
    }
  }
  if (!page) {
    http::plainNotFound(w, r);
    return;
  }
  std::vector<icsEvent> events;
  const std::int64_t now = Store.now();
  try {
    events = pageEvents(*page, now - kFeedPastSeconds, 0);
  } catch (const std::exception& e) {
    util::logf("booking feed of page {}: {}", page->ID, e.what());
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(500);
    w.write("error");
    return;
  }
  w.headers().set("Content-Type", "text/calendar; charset=utf-8");
  w.headers().set("Cache-Control", "private, max-age=300");
  w.headers().set("X-Robots-Tag", "noindex, nofollow");
  w.headers().set("Content-Security-Policy", "sandbox");
  w.setStatus(200);
  w.write(buildCalendar(page->Name, events, now));
}

}  // namespace velmora::server
