// The offer: what each option of a booking page has to give right now,
// computed from the options, the weekly hours and the upcoming bookings, and
// never stored; the visitors' page keeps it written in memory while nothing
// it was made from changes. `pickSlot` makes the binding decision under the
// booking lock, from the bookings read afresh. All options of a page share
// one calendar: a booked date blocks every overlapping date of the page
// (buffers included), while bookings of the same option and date share its
// places.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "json/writer.hpp"
#include "server/booking/booking.hpp"
#include "server/common.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/fold.hpp"
#include "util/tz.hpp"

namespace velmora::server {
namespace {

// The minutes of an HH:MM text; 0 for anything else.
int clockMinutes(std::string_view s) {
  const auto d = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  if (s.size() != 5 || s[2] != ':' || !d(0) || !d(1) || !d(3) || !d(4)) return 0;
  return minutesOf(s);
}

std::int64_t instantOf(std::chrono::sys_days day, int minutes, std::string_view zone) {
  const std::chrono::year_month_day ymd{day};
  util::LocalTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<unsigned>(ymd.month());
  t.day = static_cast<unsigned>(ymd.day());
  t.hour = minutes / 60;
  t.minute = minutes % 60;
  return util::unixOfLocal(t, zone);
}

// The first instant of the day after the one of `now` in the zone.
std::int64_t nextLocalDay(std::int64_t now, std::string_view zone) {
  const util::LocalTime today = util::localIn(now, zone);
  const std::chrono::sys_days day{std::chrono::year{today.year} / std::chrono::month{today.month} /
                                  std::chrono::day{today.day}};
  return instantOf(day + std::chrono::days{1}, 0, zone);
}

// The bookings of one date as the sweep sees them: their time widened by
// their option's buffers.
struct busyTime {
  std::int64_t from = 0;
  std::int64_t to = 0;
  const store::BookedDate* b = nullptr;
};

bool sameDate(const store::BookedDate* a, const store::BookedDate* b) {
  return a->TypeID == b->TypeID && a->SlotID == b->SlotID;
}

bool sameDate(const store::BookedDate* a, std::string_view type, std::string_view slot) {
  return a->TypeID == type && a->SlotID == slot;
}

// For the bookings that start (widened) before some instant: the latest
// widened end, the booking's date that has it, and the latest end among all
// other dates. A date's own bookings never block it, so the question "does
// another date's booking reach past my start" needs both.
struct reach {
  std::int64_t first = std::numeric_limits<std::int64_t>::min();
  const store::BookedDate* firstOf = nullptr;
  std::int64_t other = std::numeric_limits<std::int64_t>::min();
};

// The upcoming bookings of a page sorted by widened start, with the reach
// of every prefix: an overlap test of one date is then one binary search
// rather than a walk over every booking.
class busyCalendar {
 public:
  busyCalendar(const std::vector<store::BookedDate>& bookings,
               const std::unordered_map<std::string, std::pair<int, int>>& buffers) {
    busy_.reserve(bookings.size());
    for (const store::BookedDate& b : bookings) {
      std::int64_t before = 0, after = 0;
      if (const auto it = buffers.find(b.TypeID); it != buffers.end()) {
        before = it->second.first;
        after = it->second.second;
      }
      busy_.push_back({b.StartsAt - before, b.EndsAt + after, &b});
    }
    std::sort(busy_.begin(), busy_.end(),
              [](const busyTime& x, const busyTime& y) { return x.from < y.from; });
    reach_.resize(busy_.size() + 1);
    for (std::size_t i = 0; i < busy_.size(); ++i) {
      reach r = reach_[i];
      const busyTime& t = busy_[i];
      if (r.firstOf == nullptr || t.to > r.first) {
        // The former latest end belongs to another date, and it is at least
        // every other end so far.
        if (r.firstOf != nullptr && !sameDate(r.firstOf, t.b)) r.other = r.first;
        r.first = t.to;
        r.firstOf = t.b;
      } else if (!sameDate(r.firstOf, t.b)) {
        r.other = std::max(r.other, t.to);
      }
      reach_[i + 1] = r;
    }
  }

  /// Whether a booking of another date than (type, slot) overlaps the
  /// widened time [from, to).
  bool blocks(std::string_view type, std::string_view slot, std::int64_t from,
              std::int64_t to) const {
    const auto end = std::lower_bound(busy_.begin(), busy_.end(), to,
                                      [](const busyTime& t, std::int64_t v) { return t.from < v; });
    const reach& r = reach_[static_cast<std::size_t>(end - busy_.begin())];
    if (r.firstOf == nullptr) return false;
    const std::int64_t latest = sameDate(r.firstOf, type, slot) ? r.other : r.first;
    return latest > from;
  }

 private:
  std::vector<busyTime> busy_;
  std::vector<reach> reach_;
};

// The offer of every option of the page from its upcoming bookings (the
// one being changed already left out), read at `now`; with how long it
// holds when `life` is given.
std::vector<typeOffer> offerFrom(const pageOptions& options,
                                 const std::vector<store::BookedDate>& bookings, std::int64_t now,
                                 bool admin, offerLife* life = nullptr);

// The page's upcoming bookings summed per date at `now`, without the
// booking `leaveOut` (the one being moved), which is read on its own rather
// than kept out of the sum: the sum then needs no booking ids. Read in `tx`
// when there is one.
std::vector<store::BookedDate> bookedDates(store::Store& st, std::int64_t pageID,
                                           std::string_view leaveOut, std::int64_t now,
                                           store::Tx* tx = nullptr) {
  std::vector<store::BookedDate> dates =
      tx != nullptr ? st.BookedDates(*tx, pageID, now) : st.BookedDates(pageID, now);
  if (leaveOut.empty()) return dates;
  const std::optional<store::Booking> b =
      tx != nullptr ? st.FindBooking(*tx, leaveOut) : st.FindBooking(leaveOut);
  if (!b || b->PageID != pageID || b->Status != "booked" || b->EndsAt <= now) return dates;
  const auto it = std::find_if(dates.begin(), dates.end(), [&](const store::BookedDate& d) {
    return d.TypeID == b->TypeID && d.SlotID == b->SlotID && d.StartsAt == b->StartsAt &&
           d.EndsAt == b->EndsAt;
  });
  if (it == dates.end()) return dates;
  it->Seats -= std::max(b->Seats, 1);
  if (--it->Count <= 0) dates.erase(it);
  return dates;
}

}  // namespace

std::string_view slotConflictMessage(std::string_view code) {
  static const std::map<std::string_view, std::string_view> messages{
      {"booking.slotTaken", "this date has just been booked – please choose another one"},
      {"booking.tooManySeats", "more places than allowed per booking"},
      {"booking.notEnoughSeats",
       "not enough places left on this date – please choose fewer places or another date"},
      {"booking.alreadyBooked", "this email address has already booked this date"},
      {"booking.changed", "the dates were changed – please load the page again"},
      {"booking.sameSlot", "this is already the date of the booking"},
  };
  const auto it = messages.find(code);
  return it == messages.end() ? std::string_view{} : it->second;
}

std::pair<std::int64_t, std::int64_t> slotSpan(std::string_view zone, const pollSlot& s) {
  const auto day = calendarDay(s.Date);
  if (!day) return {0, 0};
  std::chrono::sys_days last = *day;
  if (!s.EndDate.empty()) {
    if (const auto l = calendarDay(s.EndDate)) last = *l;
  }
  if (s.Start.empty()) {
    return {instantOf(*day, 0, zone), instantOf(last + std::chrono::days{1}, 0, zone)};
  }
  const std::string_view end = s.End.empty() ? s.Start : s.End;
  return {instantOf(*day, clockMinutes(s.Start), zone), instantOf(last, clockMinutes(end), zone)};
}

std::optional<bookingType> bookingTypeOf(const store::BookingPage& page, std::string_view id) {
  for (bookingType& t : bookingTypesOf(page)) {
    if (t.ID == id) return std::move(t);
  }
  return std::nullopt;
}

std::shared_ptr<const pageOptions> Server::bookingOptions(const store::BookingPage& page) {
  // Pages kept at most; past it the kept ones are dropped and read again.
  constexpr std::size_t kKeptPages = 256;
  {
    std::lock_guard lock(booking.optionsMu);
    if (const auto it = booking.options.find(page.ID); it != booking.options.end()) {
      const pageOptions& o = *it->second;
      if (o.typesText == page.Types.text && o.settingsText == page.Settings.text &&
          o.zone == page.TimeZone) {
        return it->second;
      }
    }
  }
  auto o = std::make_shared<pageOptions>();
  o->typesText = page.Types.text;
  o->settingsText = page.Settings.text;
  o->zone = page.TimeZone;
  o->types = bookingTypesOf(page);
  o->settings = bookingSettingsOf(page);
  o->spans.reserve(o->types.size());
  for (const bookingType& t : o->types) {
    auto& spans = o->spans.emplace_back();
    spans.reserve(t.Slots.size());
    for (const pollSlot& d : t.Slots) spans.push_back(slotSpan(page.TimeZone, d));
  }
  std::lock_guard lock(booking.optionsMu);
  if (booking.options.size() >= kKeptPages) booking.options.clear();
  booking.options[page.ID] = o;
  return o;
}

std::vector<typeOffer> Server::bookingOfferWith(const store::BookingPage& page,
                                                std::string_view leaveOut, bool admin) {
  const std::int64_t now = Store.now();
  const std::shared_ptr<const pageOptions> options = bookingOptions(page);
  return offerFrom(*options, bookedDates(Store, page.ID, leaveOut, now), now, admin);
}

namespace {

// The most bytes the kept offers of all pages may hold; past it they are
// dropped and made again as pages are viewed.
constexpr std::size_t kMaxKeptOfferBytes = 64 * 1024 * 1024;
// What one kept offer costs besides its written dates.
constexpr std::size_t kKeptOfferOverhead = 512;

// Whether the kept offer is that of the page's options, settings, zone and
// bookings as read now, at `now`.
bool keptHolds(const keptOffer& k, const store::BookingPage& page, std::int64_t now) {
  const pageOptions& o = *k.options;
  // A clock set back could bring back dates that had left.
  if (k.bookingsChanged != page.BookingsChanged || now < k.madeAt || now >= k.life.until ||
      o.typesText != page.Types.text || o.settingsText != page.Settings.text ||
      o.zone != page.TimeZone) {
    return false;
  }
  return k.life.beyondHorizon == std::numeric_limits<std::int64_t>::max() ||
         util::addLocalDays(now, o.zone, o.settings.horizon()) < k.life.beyondHorizon;
}

}  // namespace

visitorOffer Server::publicOffer(const store::BookingPage& page) {
  const std::int64_t now = Store.now();
  // A file that keeps no change stamp of the bookings keeps no offer.
  const bool keep = page.BookingsChanged >= 0;
  if (keep) {
    std::shared_ptr<const keptOffer> k;
    {
      std::lock_guard lock(booking.offersMu);
      if (const auto it = booking.offers.find(page.ID); it != booking.offers.end()) k = it->second;
    }
    if (k && keptHolds(*k, page, now)) return {k->options, k->types};
  }
  visitorOffer out;
  out.options = bookingOptions(page);
  // The bookings are read after the stamp read with the page, so what is
  // kept under the stamp is never older than it.
  offerLife life;
  out.types = offerFrom(*out.options, bookedDates(Store, page.ID, "", now), now, false, &life);
  if (!keep || life.until <= now) return out;
  auto k = std::make_shared<keptOffer>();
  k->options = out.options;
  k->bookingsChanged = page.BookingsChanged;
  k->madeAt = now;
  k->life = life;
  k->bytes = kKeptOfferOverhead;
  for (typeOffer& o : out.types) {
    auto written = std::make_shared<std::string>(json::encode(o.Slots));
    o.Slots.clear();
    o.Slots.shrink_to_fit();
    k->bytes += written->size();
    o.Slots.written = std::move(written);
  }
  k->types = out.types;
  std::lock_guard lock(booking.offersMu);
  if (booking.offerBytes + k->bytes > kMaxKeptOfferBytes) {
    booking.offers.clear();
    booking.offerBytes = 0;
  }
  auto& slot = booking.offers[page.ID];
  if (slot) booking.offerBytes -= slot->bytes;
  booking.offerBytes += k->bytes;
  slot = std::move(k);
  return out;
}

void jsonWrite(json::Writer& w, const offeredSlots& s) {
  if (s.written) {
    // The kept dates go out as a shared part of the answer, not a copy.
    w.shared(s.written);
    return;
  }
  w.beginArray();
  for (const slotOffer& o : s) w.write(o);
  w.endArray();
}

namespace {

// The places taken per option and date id.
struct dateKeyHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    const std::hash<std::string_view> h;
    return h(k.first) * 31 + h(k.second);
  }
};

std::vector<typeOffer> offerFrom(const pageOptions& options,
                                 const std::vector<store::BookedDate>& bookings, std::int64_t now,
                                 bool admin, offerLife* life) {
  const std::vector<bookingType>& types = options.types;
  const bookingSettings& settings = options.settings;
  const std::string& zone = options.zone;
  // The administrator's offer reaches from now on without a horizon.
  std::int64_t earliest = now;
  std::int64_t horizonEnd = std::numeric_limits<std::int64_t>::max();
  if (!admin) {
    earliest += std::int64_t{settings.minNotice()} * 3600;
    if (settings.horizon() > 0) horizonEnd = util::addLocalDays(now, zone, settings.horizon());
  }

  std::unordered_map<std::string, std::pair<int, int>> buffers;  // seconds before, after
  for (const bookingType& t : types) {
    buffers.emplace(t.ID, std::pair{t.BufferBefore * 60, t.BufferAfter * 60});
  }
  const busyCalendar calendar(bookings, buffers);
  // Bookings of one date id normally share their times, so this is one
  // entry per booked date.
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::int64_t, dateKeyHash>
      taken;
  taken.reserve(bookings.size());
  for (const store::BookedDate& b : bookings) taken[{b.TypeID, b.SlotID}] += b.Seats;

  offerLife ignored;
  offerLife& lasts = life != nullptr ? *life : ignored;
  // A booking that ends no longer counts, nor blocks other dates.
  for (const store::BookedDate& b : bookings) lasts.until = std::min(lasts.until, b.EndsAt);

  std::vector<typeOffer> out;
  out.reserve(types.size());
  for (std::size_t ti = 0; ti < types.size(); ++ti) {
    const bookingType& t = types[ti];
    typeOffer& o = out.emplace_back();
    o.ID = t.ID;
    o.Name = t.Name;
    o.Description = t.Description;
    o.Capacity = t.Capacity;
    o.ShowRemaining = t.ShowRemaining;
    o.formID = t.Form;
    std::vector<pollSlot> generated;
    if (t.Source == "availability") {
      o.Duration = t.Duration;
      generated = generateSlots(settings.Availability ? &*settings.Availability : nullptr, t, zone,
                                now, settings.horizon());
      // The dates are generated from today on.
      lasts.until = std::min(lasts.until, nextLocalDay(now, zone));
    }
    const bool fixed = t.Source != "availability";
    const std::vector<pollSlot>& dates = fixed ? t.Slots : generated;
    const std::int64_t before = std::int64_t{t.BufferBefore} * 60;
    const std::int64_t after = std::int64_t{t.BufferAfter} * 60;
    const int perBooking = t.seatsPerBooking();
    o.Slots.reserve(dates.size());
    for (std::size_t di = 0; di < dates.size(); ++di) {
      const pollSlot& d = dates[di];
      if (d.Cancelled) continue;
      const auto [s, e] = fixed ? options.spans[ti][di] : slotSpan(zone, d);
      if (s < earliest) continue;
      if (s > horizonEnd) {
        lasts.beyondHorizon = std::min(lasts.beyondHorizon, s);
        continue;
      }
      // The date leaves the offer once its start is within the notice.
      lasts.until = std::min(lasts.until, s - (earliest - now) + 1);
      std::int64_t used = 0;
      if (const auto it = taken.find({t.ID, d.ID}); it != taken.end()) used = it->second;
      const bool overlap = calendar.blocks(t.ID, d.ID, s - before, e + after);
      const int left = overlap ? 0 : static_cast<int>(std::max<std::int64_t>(t.Capacity - used, 0));
      slotOffer& so = o.Slots.emplace_back();
      so.slot = d;
      so.Available = left > 0;
      so.From = s;
      so.To = e;
      so.free = left;
      if (t.ShowRemaining) so.Remaining = left;
      so.Blocked = overlap && t.Capacity - used > 0 && admin;
      if (perBooking > 1 && left > 0) so.Seats = std::min(left, perBooking);
    }
  }
  return out;
}

}  // namespace

slotPick Server::pickSlot(const store::BookingPage& page, std::string_view typeID,
                          std::string_view slotID, const store::Booking& b,
                          std::string_view leaveOut, bool admin, store::Tx* tx) {
  slotPick pick;
  pick.code = "booking.changed";
  std::shared_ptr<const pageOptions> options;
  std::vector<typeOffer> offer;
  const std::int64_t now = Store.now();
  try {
    // Options saved a moment ago count. This runs under the lock: the page
    // is read without its count of bookings, and the places from their sums.
    pick.page =
        tx != nullptr ? Store.ReadBookingPage(*tx, page.ID) : Store.ReadBookingPage(page.ID);
    options = bookingOptions(pick.page);
    offer = offerFrom(*options, bookedDates(Store, pick.page.ID, leaveOut, now, tx), now, admin);
  } catch (const std::exception&) {
    return pick;
  }
  const std::vector<bookingType>& types = options->types;
  const auto o =
      std::find_if(offer.begin(), offer.end(), [&](const typeOffer& x) { return x.ID == typeID; });
  if (o == offer.end()) return pick;
  const auto s = std::find_if(o->Slots.begin(), o->Slots.end(),
                              [&](const slotOffer& x) { return x.slot.ID == slotID; });
  if (s == o->Slots.end()) return pick;
  pick.slot = *s;
  const int seats = std::max(b.Seats, 1);
  const auto t = std::find_if(types.begin(), types.end(),
                              [&](const bookingType& x) { return x.ID == typeID; });
  if (!s->Available) {
    pick.code = "booking.slotTaken";
  } else if (t != types.end() && seats > t->seatsPerBooking()) {
    pick.code = "booking.tooManySeats";
  } else if (s->free < seats) {
    pick.code = "booking.notEnoughSeats";
  } else {
    // Only the addresses of this one date are read, and only once its places
    // are known to suffice.
    std::vector<std::pair<std::string, std::string>> bookers;
    try {
      bookers = tx != nullptr ? Store.DateBookers(*tx, pick.page.ID, typeID, slotID, now, b.Email)
                              : Store.DateBookers(pick.page.ID, typeID, slotID, now, b.Email);
    } catch (const std::exception&) {
      return pick;
    }
    const bool booked = std::any_of(bookers.begin(), bookers.end(), [&](const auto& x) {
      return x.first != leaveOut && util::equalFold(x.second, b.Email);
    });
    pick.code = booked ? "booking.alreadyBooked" : "";
  }
  return pick;
}

}  // namespace velmora::server
