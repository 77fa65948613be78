// The calendar files of bookings and booking pages: the file of one booking
// (for the person who booked through a keyed link, for administrators and
// for the booking mails), a page's dates over a chosen period, and the
// page's subscription feed at a secret address. What goes into each event
// is decided here; writing, escaping, folding and the download headers are
// the calendar writer's (polls/ics.cpp).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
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

namespace {

// Booked dates read at a time for a calendar, and the bytes of calendar text
// gathered before they go to the socket.
constexpr int kSlotBatch = 500;
constexpr std::size_t kFeedChunk = 64 * 1024;

// The booked dates of a page in calendar order, read a batch at a time on a
// read of its own each, so that neither memory nor a read connection is
// held for the whole calendar. The first batch may be read ahead.
class bookedSlots {
 public:
  // A streaming reader logs the failures of later batches itself: they can
  // only end an answer that is under way.
  bookedSlots(store::Store& st, std::int64_t pageID, std::string floor, bool streaming)
      : store_(st), pageID_(pageID), streaming_(streaming) {
    after_.Date = std::move(floor);
  }

  // Reads the first batch now, so that a failing store is known before any
  // answer is under way.
  void prefetch() {
    if (!read_) fill();
  }

  // The next booked date, or nothing after the last.
  const store::BookedSlot* next() {
    if (!read_ || (pos_ == batch_.size() && more_)) fill();
    if (pos_ == batch_.size()) return nullptr;
    return &batch_[pos_++];
  }

 private:
  void fill() {
    if (read_ && streaming_) {
      try {
        batch_ = store_.BookedSlotsAfter(pageID_, after_, kSlotBatch);
      } catch (const std::exception& e) {
        util::logf("booking feed of page {}: {}", pageID_, e.what());
        throw;
      }
    } else {
      batch_ = store_.BookedSlotsAfter(pageID_, after_, kSlotBatch);
    }
    read_ = true;
    pos_ = 0;
    more_ = batch_.size() == static_cast<std::size_t>(kSlotBatch);
    if (!batch_.empty()) after_ = batch_.back();
  }

  store::Store& store_;
  std::int64_t pageID_;
  bool streaming_;
  store::BookedSlot after_;
  std::vector<store::BookedSlot> batch_;
  std::size_t pos_ = 0;
  bool read_ = false;
  bool more_ = true;
};

// The local day of an instant in the zone, YYYY-MM-DD, `days` later.
std::string localDay(std::int64_t t, std::string_view zone, int days) {
  const util::LocalTime lt = util::localIn(t, zone);
  const std::chrono::sys_days d =
      std::chrono::sys_days{std::chrono::year{lt.year} / std::chrono::month{lt.month} /
                            std::chrono::day{lt.day}} +
      std::chrono::days{days};
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The events of a page's calendar (`Server::eachPageEvent`), from the booked
// dates of `slots`.
void pageEventsFrom(const store::BookingPage& page, std::string_view host, std::int64_t from,
                    std::int64_t to, bookedSlots& slots,
                    const std::function<void(const icsEvent&)>& f) {
  const std::string zone = pageZone(page);
  const std::string prefix = "slot-" + std::to_string(page.ID) + "-";
  // Booked dates on a later day than this start after `to`.
  const std::string lastDay = to == 0 ? std::string() : localDay(to, zone, 0);
  // A readable start two local days or more after `from`'s day lies after
  // `from`, and one two days or more before `to`'s day before `to`, whatever
  // the zone's offsets did in between (they move by less than two days): only
  // the days near the ends are read in the zone.
  const std::string surelyAfter = localDay(from, zone, 1);
  const std::string surelyBefore = to == 0 ? std::string() : localDay(to, zone, -1);
  const auto readable = [](std::string_view date, std::string_view start) {
    if (!calendarDay(date)) return false;
    if (start.empty()) return true;
    const auto digit = [&](std::size_t i) { return start[i] >= '0' && start[i] <= '9'; };
    return start.size() == 5 && start[2] == ':' && digit(0) && digit(1) && digit(3) && digit(4) &&
           (start[0] - '0') * 10 + (start[1] - '0') <= 23 && start[3] <= '5';
  };
  const auto inPeriod = [&](std::string_view date, std::string_view start) {
    if (date > surelyAfter && (to == 0 || date < surelyBefore) && readable(date, start)) {
      return true;
    }
    const auto at =
        deadlineAt(std::string(date) + "T" + std::string(start.empty() ? "00:00" : start), zone);
    return at && *at >= from && (to == 0 || *at < to);
  };

  const std::vector<bookingType> types = bookingTypesOf(page);
  // What every event of an option shares.
  struct optionText {
    std::string location, url, description;
  };
  std::vector<optionText> texts;
  texts.reserve(types.size());
  std::unordered_map<std::string_view, std::size_t> generated;  // availability option ids
  // An option's fixed dates in the period, in the calendar's order: by day
  // and start, and in the options' order among equals.
  struct fixedDate {
    std::size_t type;
    const pollSlot* slot;
  };
  std::vector<fixedDate> fixed;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const bookingType& t = types[i];
    optionText& x = texts.emplace_back();
    x.location = page.Location;
    std::vector<std::string> about;
    if (!t.MeetingURL.empty()) {
      x.location = t.MeetingURL;
      x.url = t.MeetingURL;
      about.push_back(t.MeetingURL);
    }
    if (!t.Description.empty()) about.push_back(t.Description);
    about.push_back(page.Name);
    x.description = joined(about, "\n\n");
    if (t.Source == "availability") {
      generated.emplace(t.ID, i);
      continue;
    }
    for (const pollSlot& s : t.Slots) {
      if (inPeriod(s.Date, s.Start)) fixed.push_back({i, &s});
    }
  }
  std::stable_sort(fixed.begin(), fixed.end(), [](const fixedDate& a, const fixedDate& b) {
    return a.slot->Date != b.slot->Date ? a.slot->Date < b.slot->Date
                                        : a.slot->Start < b.slot->Start;
  });

  icsEvent e;
  e.Loc = zone;
  const auto emit = [&](std::size_t type, std::string_view dateID, const std::string& date,
                        const std::string& endDate, const std::string& start,
                        const std::string& end, bool cancelled) {
    const bookingType& t = types[type];
    e.UID = prefix + t.ID + "-" + std::string(dateID) + "@" + std::string(host);
    e.Summary = t.Name;
    e.Location = texts[type].location;
    e.URL = texts[type].url;
    e.Description = texts[type].description;
    e.Date = date;
    e.EndDate = endDate;
    e.Start = start;
    e.End = end;
    // Calendar programs replace the earlier, confirmed copy of a cancelled
    // date only for a higher sequence.
    e.Cancelled = cancelled;
    e.Sequence = cancelled ? 1 : 0;
    f(e);
  };

  // A generated date exists only while someone holds it: one event per
  // booked date of an availability option, however many bookings share it.
  const auto nextBooked = [&]() -> std::optional<std::pair<std::size_t, store::BookedSlot>> {
    if (generated.empty()) return std::nullopt;
    while (const store::BookedSlot* b = slots.next()) {
      if (!lastDay.empty() && b->Date > lastDay) return std::nullopt;
      const auto it = generated.find(b->TypeID);
      if (it == generated.end() || !inPeriod(b->Date, b->Start)) continue;
      return std::pair{it->second, *b};
    }
    return std::nullopt;
  };

  // Both lists in calendar order, merged: among events of the same day and
  // start, the options' order decides.
  std::size_t fi = 0;
  auto booked = nextBooked();
  struct groupItem {
    std::size_t type;
    const pollSlot* slot;  // a fixed date, or
    store::BookedSlot booked;
  };
  std::vector<groupItem> group;
  while (fi < fixed.size() || booked) {
    std::string date, start;
    if (booked &&
        (fi == fixed.size() || std::tie(booked->second.Date, booked->second.Start) <
                                   std::tie(fixed[fi].slot->Date, fixed[fi].slot->Start))) {
      date = booked->second.Date;
      start = booked->second.Start;
    } else {
      date = fixed[fi].slot->Date;
      start = fixed[fi].slot->Start;
    }
    group.clear();
    while (fi < fixed.size() && fixed[fi].slot->Date == date && fixed[fi].slot->Start == start) {
      group.push_back({fixed[fi].type, fixed[fi].slot, {}});
      ++fi;
    }
    while (booked && booked->second.Date == date && booked->second.Start == start) {
      group.push_back({booked->first, nullptr, std::move(booked->second)});
      booked = nextBooked();
    }
    std::stable_sort(group.begin(), group.end(),
                     [](const groupItem& a, const groupItem& b) { return a.type < b.type; });
    for (const groupItem& g : group) {
      if (g.slot != nullptr) {
        const pollSlot& s = *g.slot;
        emit(g.type, s.ID, s.Date, s.EndDate, s.Start, s.End, s.Cancelled.has_value());
      } else {
        const store::BookedSlot& b = g.booked;
        emit(g.type, b.SlotID, b.Date, b.EndDate, b.Start, b.End, false);
      }
    }
  }
}

}  // namespace

void Server::eachPageEvent(const store::BookingPage& page, std::int64_t from, std::int64_t to,
                           const std::function<void(const icsEvent&)>& f) {
  bookedSlots slots(Store, page.ID, localDay(from, pageZone(page), -1), false);
  pageEventsFrom(page, icsHost(cfg.PublicURL), from, to, slots, f);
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
    eachPageEvent(page, midnight(from, zone), midnight(to + std::chrono::days{1}, zone),
                  [&](const icsEvent& e) { events.push_back(e); });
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

namespace {

// The feeds kept in memory: at most this many bytes in all, and a feed
// larger than half of it is written anew for each request.
constexpr std::size_t kKeptFeedsBytes = 64 << 20;
constexpr std::size_t kKeptFeedMax = kKeptFeedsBytes / 2;

}  // namespace

/// A page's feed as one request wrote it, with what it was written from. It
/// answers later requests while the page's texts, options and zone and its
/// booked dates stay as they were, and until the first of its dates leaves
/// the period a feed reaches back: time adds no date to a feed, it only
/// takes old ones away.
struct keptFeed {
  std::int64_t pageID = 0;
  std::int64_t createdAt = 0;
  std::string name, description, location, timeZone, types, host;
  std::int64_t slotsStamp = 0;
  /// Unix seconds: when it was written, and the last second in which every
  /// date of it is still in the feed's period.
  std::int64_t writtenAt = 0;
  std::int64_t shownUntil = 0;
  std::string text;
  /// Where the DTSTAMP values are in `text`, each `stampSize` bytes long:
  /// every answer writes its own time there.
  std::vector<std::size_t> stamps;
  std::size_t stampSize = 0;
  /// When it last answered, for choosing what to drop.
  mutable std::atomic<std::int64_t> used{0};

  bool answers(const store::BookingPage& page, std::string_view h, std::int64_t slots,
               std::int64_t now) const {
    return page.ID == pageID && page.CreatedAt == createdAt && slots == slotsStamp &&
           now >= writtenAt && now <= shownUntil && page.Name == name &&
           page.Description == description && page.Location == location &&
           page.TimeZone == timeZone && page.Types.text == types && h == host;
  }
};

namespace {

// Marks the page's feed as being written to be kept, so that requests
// meanwhile write their own instead of a second copy to keep; the mark goes
// with the answer, whether or not it was ever written.
class feedWriting {
 public:
  feedWriting(BookingState& st, std::int64_t pageID) : st_(st), pageID_(pageID) {}
  ~feedWriting() {
    const std::lock_guard lock(st_.feedsMu);
    st_.feedsWriting.erase(pageID_);
  }
  feedWriting(const feedWriting&) = delete;
  feedWriting& operator=(const feedWriting&) = delete;

 private:
  BookingState& st_;
  std::int64_t pageID_;
};

// Keeps a written feed in place of the page's earlier one, dropping the
// feeds used least lately while all of them together would be too large.
void keepFeed(BookingState& st, std::shared_ptr<const keptFeed> feed) {
  const std::lock_guard lock(st.feedsMu);
  if (const auto it = st.feeds.find(feed->pageID); it != st.feeds.end()) {
    st.feedBytes -= it->second->text.size();
    st.feeds.erase(it);
  }
  while (!st.feeds.empty() && st.feedBytes + feed->text.size() > kKeptFeedsBytes) {
    const auto oldest = std::min_element(
        st.feeds.begin(), st.feeds.end(),
        [](const auto& a, const auto& b) { return a.second->used.load() < b.second->used.load(); });
    st.feedBytes -= oldest->second->text.size();
    st.feeds.erase(oldest);
  }
  st.feedBytes += feed->text.size();
  st.feeds.emplace(feed->pageID, std::move(feed));
}

}  // namespace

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
  const std::int64_t now = Store.now();
  const std::int64_t from = now - kFeedPastSeconds;
  std::string host = icsHost(cfg.PublicURL);
  const auto failed = [&](const std::exception& e) {
    util::logf("booking feed of page {}: {}", page->ID, e.what());
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(500);
    w.write("error");
  };
  // The page's read gives the change stamp of its bookings before the dates
  // are read, so that a feed kept under it is never older than it.
  std::optional<std::int64_t> slotsStamp;
  if (page->BookingsChanged >= 0) slotsStamp = page->BookingsChanged;
  std::shared_ptr<const keptFeed> kept;
  std::shared_ptr<feedWriting> writing;
  // The size of the page's earlier feed, for the room of the next one.
  std::size_t earlierSize = 0;
  if (slotsStamp) {
    const std::lock_guard lock(booking.feedsMu);
    const auto it = booking.feeds.find(page->ID);
    if (it != booking.feeds.end() && it->second->answers(*page, host, *slotsStamp, now)) {
      kept = it->second;
      kept->used.store(now);
    } else if (booking.feedsWriting.insert(page->ID).second) {
      writing = std::make_shared<feedWriting>(booking, page->ID);
      if (it != booking.feeds.end()) earlierSize = it->second->text.size();
    }
  }
  const auto headers = [&] {
    w.headers().set("Content-Type", "text/calendar; charset=utf-8");
    w.headers().set("Cache-Control", "private, max-age=300");
    w.headers().set("X-Robots-Tag", "noindex, nofollow");
    w.headers().set("Content-Security-Policy", "sandbox");
    w.setStatus(200);
  };
  if (kept) {
    headers();
    // The kept text goes out as it is, but for the time of this answer in
    // each DTSTAMP; the answers share it, so each costs no more memory than
    // the transport's buffer.
    w.stream([kept = std::move(kept), stamp = icsStamp(now)](http::BodyWriter& out) {
      const std::string_view text = kept->text;
      std::size_t at = 0;
      for (const std::size_t s : kept->stamps) {
        out.write(text.substr(at, s - at));
        out.write(stamp);
        at = s + kept->stampSize;
      }
      out.write(text.substr(at));
    });
    return;
  }
  // The first batch of booked dates is read before the answer starts, so
  // that a store that cannot be read still gets its error answer.
  auto slots =
      std::make_shared<bookedSlots>(Store, page->ID, localDay(from, pageZone(*page), -1), true);
  try {
    slots->prefetch();
  } catch (const std::exception& e) {
    failed(e);
    return;
  }
  headers();
  std::shared_ptr<keptFeed> keep;
  if (writing) {
    keep = std::make_shared<keptFeed>();
    keep->pageID = page->ID;
    keep->createdAt = page->CreatedAt;
    keep->name = page->Name;
    keep->description = page->Description;
    keep->location = page->Location;
    keep->timeZone = page->TimeZone;
    keep->types = page->Types.text;
    keep->host = host;
    keep->slotsStamp = *slotsStamp;
    keep->writtenAt = now;
    keep->shownUntil = std::numeric_limits<std::int64_t>::max();
    keep->used.store(now);
    // A changed feed is mostly about as long as before: room for it at once
    // spares the copies of a growing text.
    keep->text.reserve(std::min(earlierSize + earlierSize / 8 + kFeedChunk, kKeptFeedMax));
  }
  // The calendar goes out in pieces as it is written: a feed of any size
  // costs the memory of one piece and one batch of dates, and the one that
  // is kept the memory of its text.
  w.stream([this, page = std::move(*page), slots, host = std::move(host), now, from,
            keep = std::move(keep), writing = std::move(writing)](http::BodyWriter& out) mutable {
    const std::string zone = pageZone(page);
    std::string lastEarly;
    streamCalendar(
        page.Name, now,
        [&](const icsSink& add) {
          pageEventsFrom(page, host, from, 0, *slots, [&](const icsEvent& e) {
            // Each date stays in the feed until the period no longer
            // reaches back to its start, as the period's test reads it. The
            // events come by day, and a zone's offsets move by a day at
            // most, so the earliest start is on the first day or the next:
            // later days need no reading in the zone.
            if (keep && (lastEarly.empty() || e.Date <= lastEarly)) {
              if (lastEarly.empty()) {
                const auto first = calendarDay(e.Date);
                lastEarly = first ? localDay(midnight(*first, "UTC") + 24 * 3600, "UTC", 0)
                                  : std::string("9999-12-31");
              }
              // A start the zone cannot place keeps the feed no longer
              // than this second.
              const auto at =
                  deadlineAt(e.Date + "T" + (e.Start.empty() ? "00:00" : e.Start), zone);
              keep->shownUntil = std::min(keep->shownUntil, at ? *at + kFeedPastSeconds : now);
            }
            add(e);
          });
        },
        [&](std::string& piece) {
          if (keep) {
            if (keep->text.size() + piece.size() > kKeptFeedMax) {
              keep.reset();
            } else {
              keep->text.append(piece);
            }
          }
          out.write(piece);
          piece.clear();
        },
        kFeedChunk);
    if (!keep) return;
    if (keep->text.capacity() > keep->text.size() + keep->text.size() / 4) {
      keep->text.shrink_to_fit();
    }
    // Only the DTSTAMP lines begin with these bytes: every other line that
    // could hold them is a text value, escaped, or a folded continuation,
    // which begins with a space.
    const std::string mark = "\r\nDTSTAMP:" + icsStamp(now) + "\r\n";
    for (std::size_t at = keep->text.find(mark); at != std::string::npos;
         at = keep->text.find(mark, at + mark.size() - 2)) {
      keep->stamps.push_back(at + 10);
    }
    keep->stampSize = mark.size() - 12;
    keepFeed(booking, std::move(keep));
  });
}

}  // namespace velmora::server
