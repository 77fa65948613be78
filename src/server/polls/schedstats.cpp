// The administrators' report over the scheduling statistics of date findings
// and booking pages: totals, the funnel by day, the breakdowns with the
// choices of their filters, and for booking pages the weekday-and-hour heat
// map, the lead times, the options and the occupancy of their fixed dates.
// The store groups the counters; everything else is summed here in memory.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "http/request.hpp"
#include "http/respond.hpp"
#include "http/response.hpp"
#include "json/writer.hpp"
#include "server/booking/booking.hpp"
#include "server/common.hpp"
#include "server/polls/sched.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/decimal.hpp"

namespace velmora::server {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int kDefaultDays = 30;
constexpr int kMaxDays = 366;

// The lead-time buckets in the order the answer lists them.
constexpr std::string_view kLeadBuckets[] = {"0", "1", "2-3", "4-7", "8-14", "15-30", "31+"};

// Zero padding gives the same ten-character shape as the day texts `schedStats` looks up, such as
// 2024-03-05, so that equal days are equal texts and text order is calendar order.
std::string dayText(sys_days d) {
  const year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The weekday and hour of a "when" target (option, weekday, hour), or
// nothing for a target of another shape.
std::optional<std::pair<int, int>> heatCell(std::string_view target) {
  // For "t1|3|14" the bars are at 2 and 4, so the weekday is read from "3" and the hour from "14".
  const std::size_t a = target.find('|');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = target.find('|', a + 1);
  if (b == std::string_view::npos || target.find('|', b + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto weekday = util::decimal<int>(target.substr(a + 1, b - a - 1));
  const auto hour = util::decimal<int>(target.substr(b + 1));
  // `schedStats` indexes its 7 by 24 table with this pair and checks nothing itself, so a value
  // outside these ranges has to stop here.
  if (!weekday || !hour || *weekday < 0 || *weekday > 6 || *hour < 0 || *hour > 23) {
    return std::nullopt;
  }
  return std::pair{*weekday, *hour};
}

// A day's funnel counts from one row.
void addToDay(schedDay& d, std::string_view event, std::int64_t n) {
  // Other events are passed over. One booking also writes "seats", "when" and "lead" counters, and
  // adding those would count it several times.
  if (event == "view") {
    d.views += n;
  } else if (event == "vote") {
    d.votes += n;
  } else if (event == "booked" || event == "admin") {
    d.bookings += n;
  } else if (event == "cancel_self" || event == "cancel_host") {
    d.cancelled += n;
  }
}

// The values of a breakdown: grouped in the order they first appear, then
// most views first, equal views keeping that order.
std::vector<schedValue> breakdownValues(const std::vector<store::SchedRow>& rows,
                                        std::string_view type) {
  std::vector<schedValue> out;
  // Holds positions in `out` rather than pointers, because a later push_back may move the
  // elements.
  std::unordered_map<std::string, std::size_t> at;
  for (const store::SchedRow& r : rows) {
    if (!schedTargetPasses(r.Target, type)) continue;
    // The size before the push is the index the new value is about to get; for a known key the
    // stored index stays as it was.
    auto [it, fresh] = at.try_emplace(r.Key, out.size());
    if (fresh) {
      schedValue v;
      v.value = r.Key;
      out.push_back(std::move(v));
    }
    schedValue& v = out[it->second];
    // A key that has rows of other events only still gets its entry, with zeros. Bookings are the
    // "booked" ones alone here, whereas the day and item counts add "admin" to them.
    if (r.Event == "view") {
      v.views += r.N;
    } else if (r.Event == "booked") {
      v.bookings += r.N;
    } else if (r.Event == "vote") {
      v.votes += r.N;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const schedValue& a, const schedValue& b) { return a.views > b.views; });
  return out;
}

// The values a dimension has in the range, each once, in the order they
// first appear.
std::vector<std::string> optionValues(const std::vector<store::SchedRow>& rows) {
  std::vector<std::string> out;
  // The keys are views into `rows`, which outlives this map and is not changed meanwhile.
  std::unordered_map<std::string_view, bool> seen;
  for (const store::SchedRow& r : rows) {
    if (seen.try_emplace(r.Key, true).second) out.push_back(r.Key);
  }
  return out;
}

std::int64_t countOf(const std::map<std::string, std::int64_t>& counts, std::string_view event) {
  const auto it = counts.find(std::string(event));
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

bool schedTargetPasses(std::string_view target, std::string_view type) {
  // An empty target passes under every filter, so counts that belong to no option stay in a
  // filtered report.
  if (type.empty() || target.empty() || target == type) return true;
  // The bar keeps options with a common beginning apart: "ab" lets "ab|3|14" through but not
  // "abc|3|14". The size test has to come first, as it makes the index valid.
  return target.size() > type.size() && target.starts_with(type) && target[type.size()] == '|';
}

std::vector<occType> Server::occupancy(const store::BookingPage& page, std::string_view firstDay,
                                       std::string_view typeID) {
  // Places (at least one per booking) by option and date, and bookings by
  // option, of what is booked from the first day on.
  std::map<std::pair<std::string, std::string>, std::int64_t> taken;
  std::map<std::string, std::int64_t> bookings;
  // Works from the bookings themselves and not from the counters, so the report's dimension
  // filters and its last day have no effect on these numbers.
  for (const store::Booking& b : Store.ListBookings(page.ID)) {
    // Days are compared as text, which is right as long as both have the year-month-day shape.
    if (b.Status != "booked" || b.Date < firstDay) continue;
    taken[{b.TypeID, b.SlotID}] += std::max(b.Seats, 1);
    ++bookings[b.TypeID];
  }
  std::vector<occType> out;
  // The page's options lead: bookings of an option the page no longer has were summed above but
  // are never read out.
  for (const bookingType& t : bookingTypesOf(page)) {
    if (!typeID.empty() && t.ID != typeID) continue;
    occType o;
    o.id = t.ID;
    o.name = t.Name;
    o.source = t.Source.empty() ? "fixed" : t.Source;
    o.capacity = t.Capacity;
    // Counts bookings of every source and also those on cancelled dates, unlike `taken` and
    // `offered` below. An "availability" option keeps those two at 0 and has no slots.
    if (const auto it = bookings.find(t.ID); it != bookings.end()) o.bookings = it->second;
    if (o.source != "availability") {
      for (const pollSlot& s : t.Slots) {
        if (s.Date < firstDay) continue;
        occSlot slot{s.ID,      s.Date, s.Start,    s.End,
                     s.EndDate, 0,      t.Capacity, s.Cancelled.has_value()};
        if (const auto it = taken.find({t.ID, s.ID}); it != taken.end()) slot.taken = it->second;
        // A cancelled date is still listed with its places but stays out of the sums. With
        // capacity 10, a cancelled date with 4 taken and an open one with 3 give taken 3 and
        // offered 10.
        if (!slot.cancelled) {
          o.taken += slot.taken;
          o.offered += t.Capacity;
        }
        o.slots.push_back(std::move(slot));
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

void Server::schedStats(http::Response& w, http::Request& r) {
  const std::string kind = r.queryValue("kind");
  if (kind != "booking" && kind != "poll") {
    throw http::HttpError(400, "stats.kindInvalid", "kind must be booking or poll");
  }
  // Each end is replaced on its own below, so a query with only "from" keeps the default end.
  auto [from, to] = Store.StatRange(kDefaultDays);
  // A value of another shape is ignored; one of the right shape must be a
  // real day.
  if (const std::string v = r.queryValue("from"); dayShaped(v)) from = v;
  if (const std::string v = r.queryValue("to"); dayShaped(v)) to = v;
  const auto first = calendarDay(from);
  const auto last = calendarDay(to);
  // The two presence tests must precede the comparisons that read the values. The limit also
  // bounds the day loop below, which adds one entry per day.
  if (!first || !last || *last < *first || (*last - *first).count() > kMaxDays) {
    throw http::HttpError(400, "stats.rangeInvalid",
                          "the date range is invalid (at most 366 days)");
  }

  // A negative id names no object, like one that does not read.
  const std::int64_t id = std::max<std::int64_t>(
      util::decimal<std::int64_t>(r.queryValue("id"), util::PlusSign::Allowed).value_or(0), 0);
  const bool booking = kind == "booking";
  std::optional<store::BookingPage> page;
  if (id > 0) {
    if (booking) {
      page = Store.GetBookingPage(id);
    } else {
      // The result is dropped, since a poll adds nothing but its counters to the answer, while a
      // page is kept for its options and occupancy.
      Store.GetPoll(id);
    }
  }
  const std::string type = r.queryValue("type");

  store::SchedFilter all;
  all.Kind = kind;
  all.RefID = id;
  all.From = from;
  all.To = to;
  // Copied before the dimensions are set: `f` selects what is counted, `all` keeps the full range
  // for the filter choices.
  store::SchedFilter f = all;
  f.Device = r.queryValue("device");
  f.Site = r.queryValue("site");
  f.Source = r.queryValue("source");
  f.Campaign = r.queryValue("campaign");

  schedAnswer out;
  out.from = from;
  out.to = to;
  std::map<std::string, schedDay> byDay;
  std::unordered_map<std::int64_t, std::map<std::string, std::int64_t>> byRef;
  std::vector<std::vector<std::int64_t>> heat(7, std::vector<std::int64_t>(24, 0));
  // The transparent comparison lets the bucket names, which are string views, be looked up without
  // building strings.
  std::map<std::string, std::int64_t, std::less<>> lead;
  for (const store::SchedRow& row : Store.SchedRows(f)) {
    // The option is matched here and not in the store filter, because a target may carry more than
    // the option.
    if (!schedTargetPasses(row.Target, type)) continue;
    out.totals[row.Event] += row.N;
    byRef[row.RefID][row.Event] += row.N;
    addToDay(byDay[row.Day], row.Event, row.N);
    if (row.Event == "lead") {
      // The bucket follows the last bar: "t1|4-7" adds to "4-7". Texts that are not in
      // `kLeadBuckets` are summed but not listed.
      if (const std::size_t bar = row.Target.rfind('|'); bar != std::string::npos) {
        lead[row.Target.substr(bar + 1)] += row.N;
      }
    } else if (row.Event == "when") {
      if (const auto cell = heatCell(row.Target)) heat[cell->first][cell->second] += row.N;
    }
  }
  // Both ends are included and days without rows appear with zeros: March 1 to March 3 gives three
  // entries.
  for (sys_days d = *first; d <= *last; d += days(1)) {
    std::string text = dayText(d);
    schedDay day;
    if (const auto it = byDay.find(text); it != byDay.end()) day = it->second;
    // Set after the copy, because the entries in `byDay` never had their own `day` filled.
    day.day = std::move(text);
    out.days.push_back(std::move(day));
  }

  for (const auto& [dim, column] : store::schedBreakdownColumns) {
    const std::string name(dim);
    out.breakdown[name] = breakdownValues(Store.SchedBreakdown(f, dim), type);
    // Read without the dimension filters and without the option, so that choosing one value does
    // not remove the others from the choices.
    out.options[name] = optionValues(Store.SchedBreakdown(all, dim));
  }

  if (booking) {
    out.heat = std::move(heat);
    out.lead.emplace();
    for (const std::string_view b : kLeadBuckets) {
      const auto it = lead.find(b);
      out.lead->push_back(schedLead{std::string(b), it == lead.end() ? 0 : it->second});
    }
  }

  // Set only for a chosen booking page. A chosen poll takes neither branch and gets no types,
  // occupancy or items.
  if (page) {
    out.types.emplace();
    for (const bookingType& t : bookingTypesOf(*page)) {
      // Lists every option even when `type` is set, while the occupancy below is narrowed to that
      // one.
      out.types->push_back(schedTypeChoice{t.ID, t.Name, t.Form > 0});
    }
    out.occupancy = occupancy(*page, from, type);
  } else if (id == 0) {
    out.items.emplace();
    // Static, so that the reference returned for an object without rows stays valid after the
    // lambda ends.
    static const std::map<std::string, std::int64_t> kNone;
    const auto countsOf = [&](std::int64_t ref) -> const std::map<std::string, std::int64_t>& {
      const auto it = byRef.find(ref);
      return it == byRef.end() ? kNone : it->second;
    };
    if (booking) {
      // Walks the stored pages and not the counters, so a page without counts is listed with
      // zeros, and counts of an id not in the list show up in the totals only.
      for (const store::BookingPage& p : Store.ListBookingPages()) {
        const auto& c = countsOf(p.ID);
        schedRef ref;
        ref.id = p.ID;
        ref.name = p.Name;
        ref.key = p.Key;
        ref.views = countOf(c, "view");
        ref.bookings = countOf(c, "booked") + countOf(c, "admin");
        ref.seats = countOf(c, "seats");
        ref.cancelled = countOf(c, "cancel_self") + countOf(c, "cancel_host");
        out.items->push_back(std::move(ref));
      }
    } else {
      for (const store::Poll& p : Store.ListPolls()) {
        const auto& c = countsOf(p.ID);
        schedRef ref;
        ref.id = p.ID;
        ref.name = p.Name;
        ref.views = countOf(c, "view");
        ref.votes = countOf(c, "vote");
        ref.forms = countOf(c, "form");
        out.items->push_back(std::move(ref));
      }
    }
  }
  // Written last, so an exception anywhere above leaves no half-built answer in the response.
  http::writeJSON(w, 200, out);
}

}  // namespace velmora::server
