// The example statistics (stats.hpp): twelve visits of today per published
// form, and the counter rows of the 42 days before, for forms, booking pages
// and date findings, restored from a rewritten backup. One generator serves
// every draw in a fixed order, so an install on the same example data always
// gets the same figures.
#include "seed/stats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/error_code.hpp>

#include "http/formdata.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "util/space.hpp"

namespace velmora::seed {

namespace bj = boost::json;
using std::chrono::days;
using std::chrono::sys_days;

namespace {

// The made-up hosts of the example bakery, which embeds the forms, and of
// the example studio, which links its trainings.
constexpr std::string_view kBakerySite = "www.sonnenkorn.example";
constexpr std::string_view kStudioSite = "www.velmora-studio.example";

// The audiences of the form figures.
struct visitContext {
  // Device, site, source and campaign are written to the counters as they stand; an empty text
  // means the visit has no such origin.
  std::string_view device;
  std::string_view site;
  std::string_view source;
  std::string_view campaign;
  // The part of a day's views that this audience gets. The six shares add up to 1, so changing one
  // alone also changes the total.
  double share;
  // Scales the rate at which this audience finishes a step; 1.00 leaves the basic rate as it is.
  double quality;
};

constexpr std::array<visitContext, 6> kContexts{{
    {"mobile", "", "", "", 0.22, 0.82},
    {"desktop", "", "", "", 0.14, 0.95},
    {"mobile", kBakerySite, "google", "herbst-seo", 0.20, 0.78},
    {"desktop", kBakerySite, "google", "herbst-seo", 0.14, 0.93},
    {"tablet", kBakerySite, "newsletter", "oktober", 0.10, 0.90},
    {"desktop", kBakerySite, "", "", 0.20, 1.00},
}};

// Form views by weekday, Sunday first.
constexpr std::array<double, 7> kWeekdayFactor{0.55, 1.15, 1.2, 1.1, 1.05, 0.9, 0.6};

// bookingDay picks a label by index, so the order and the number of entries matter to the ranges
// it draws.
constexpr std::array<std::string_view, 7> kLeadBuckets{"0",    "1",     "2-3", "4-7",
                                                       "8-14", "15-30", "31+"};

// Hidden fields and html blocks get no field counters, neither in the history nor in the visits of
// today.
bool counted(const seedField& f) { return f.type != "hidden" && f.type != "html"; }

// Yields 0 for a missing or non-numeric member. Callers use that as "none", for example for a
// version, a form or a view total.
std::int64_t numberOf(const bj::value& v, std::string_view key) {
  const bj::value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m != nullptr && m->is_number() ? m->to_number<std::int64_t>() : 0;
}

bool flagOf(const bj::value& v, std::string_view key) {
  const bj::value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m != nullptr && m->is_bool() && m->as_bool();
}

// Returns a reference into v, or to a shared empty array when the member is missing or no array.
// The value passed in must therefore outlive the loop over the result.
const bj::array& arrayOf(const bj::value& v, std::string_view key) {
  static const bj::array none;
  const bj::value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m != nullptr && m->is_array() ? m->as_array() : none;
}

// A member that a listing may carry as JSON text rather than as JSON.
bj::value jsonMember(const bj::value& v, std::string_view key) {
  const bj::value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  if (m == nullptr) return nullptr;
  // Text is parsed into a value of its own. Text that fails to parse becomes null, which callers
  // treat like a missing member.
  if (!m->is_string()) return *m;
  boost::system::error_code ec;
  bj::value parsed = json::parse(m->as_string(), ec);
  return ec ? bj::value(nullptr) : parsed;
}

// A request of a simulated visitor: answers and failures alike are of no
// interest, as a browser's beacons are.
void beacon(Client& c, std::string_view method, const std::string& path, std::string body) {
  std::string type = body.empty() ? "" : "text/plain";
  try {
    c.plain(method, path, std::move(type), std::move(body));
  } catch (const std::exception&) {
    // The visit goes on without this request.
  }
}

// The scheduling counters of the generated days, added up per key.
struct schedKey {
  std::string kind;
  std::int64_t ref = 0;
  std::string day;
  std::string device;
  std::string site;
  std::string source;
  std::string campaign;
  std::string ev;
  std::string tgt;
  // The map in schedAcc needs this order. It compares the members as declared, so the rows come
  // out by kind, then id, then day.
  auto operator<=>(const schedKey&) const = default;
};

// Adds up equal keys, so many visits with the same day, origin, event and target end as one row
// with their sum in n.
struct schedAcc {
  std::map<schedKey, std::int64_t> counts;

  void add(schedKey k, std::int64_t n) { counts[std::move(k)] += n; }

  std::vector<bj::object> rows() const {
    std::vector<bj::object> out;
    out.reserve(counts.size());
    for (const auto& [k, n] : counts) {
      out.push_back({{"kind", k.kind},
                     {"ref_id", k.ref},
                     {"day", k.day},
                     {"device", k.device},
                     {"site", k.site},
                     {"source", k.source},
                     {"campaign", k.campaign},
                     {"event", k.ev},
                     {"target", k.tgt},
                     {"n", n}});
    }
    return out;
  }
};

// A date of a booking option as the statistics read it.
struct seedSlot {
  std::string date;
  std::string start;
};

// A booking option cut down to what the draws need: form 0 means booking without a form, and
// maxSeats below 2 means one place per booking.
struct seedType {
  std::string id;
  std::int64_t form = 0;
  std::int64_t maxSeats = 0;
  std::vector<seedSlot> slots;
};

// The options may arrive as JSON text, hence jsonMember. Anything but a list gives an empty
// result, and schedHistory then skips the page.
std::vector<seedType> typesOf(const bj::value& page) {
  std::vector<seedType> out;
  const bj::value types = jsonMember(page, "types");
  if (!types.is_array()) return out;
  for (const bj::value& t : types.as_array()) {
    seedType o{textOf(t, "id"), numberOf(t, "form"), numberOf(t, "max_seats"), {}};
    for (const bj::value& s : arrayOf(t, "slots")) {
      o.slots.push_back({textOf(s, "date"), textOf(s, "start")});
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The weekday of a date "YYYY-MM-DD", Sunday = 0, as the "when" counter
// of a real booking numbers it.
unsigned weekdayOf(const std::string& date, unsigned fallback) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  // Text that doesn't parse and dates that don't exist both give the fallback: "2025-02-30" parses
  // but fails ok(). "2025-10-03" is a Friday and gives 5.
  if (std::sscanf(date.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return fallback;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m},
                                        std::chrono::day{d}};
  if (!ymd.ok()) return fallback;
  return std::chrono::weekday{sys_days{ymd}}.c_encoding();
}

// The leading number of a time "HH:MM"; `fallback` without one.
int hourOf(const std::string& start, int fallback) {
  // Reading stops at the colon, and %d reads decimal even with a leading zero, so "09:30" gives 9.
  int h = 0;
  return std::sscanf(start.c_str(), "%d", &h) == 1 ? h : fallback;
}

bool weekend(sys_days d) {
  const std::chrono::weekday w{d};
  return w == std::chrono::Saturday || w == std::chrono::Sunday;
}

// One page's visits of one day.
void bookingDay(schedAcc& acc, Draws& g, std::int64_t pageID, bool trainings,
                const std::vector<seedType>& options, sys_days day, double base) {
  const std::string dayKey = dayText(day);
  const std::string site(trainings ? kStudioSite : "");
  const std::string source = trainings ? "newsletter" : "linkedin";
  const std::string campaign = trainings ? "winter-trainings" : "frontend-hiring";
  // Must be at least 1, because pick(0) would give -1 as an index. The caller skips pages without
  // options.
  const int count = static_cast<int>(options.size());
  const double factor = weekend(day) ? 0.45 : 1;
  // With base 26 and u() between 0 and 1, a weekday gets 18 to 34 visits; the weekend factor 0.45
  // lowers that to 8 to 15.
  const std::int64_t visits = nearest((0.7 + 0.6 * g.u()) * factor * base);
  for (std::int64_t v = 0; v < visits; ++v) {
    const Dims d = pickDims(g, site, source, campaign, 0.3);
    // All events of one visit share the origin drawn above, so its path through the steps stays
    // within one audience.
    auto add = [&](std::string ev, std::string tgt, std::int64_t n = 1) {
      acc.add({"booking", pageID, dayKey, d.device, d.site, d.source, d.campaign, std::move(ev),
               std::move(tgt)},
              n);
    };
    add("view", "");
    // Each continue is a visitor who leaves, keeping the counters up to that point. Of 100 views
    // about 72 choose an option, 49 a slot and 39 reach the details; about 36 book without a form
    // and 29 with one.
    if (g.u() > 0.72) continue;
    const seedType& o = options[static_cast<std::size_t>(g.pick(count))];
    add("type", o.id);
    if (g.u() > 0.68) continue;
    add("slot", o.id);
    if (g.u() > 0.8) continue;
    add("details", o.id);
    if (o.form != 0) {
      add("form", o.id);
      if (g.u() > 0.75) continue;
    } else if (g.u() > 0.92) {
      continue;
    }
    add("booked", o.id);
    std::int64_t places = 1;
    // With four seats, pick(3) + 2 gives 2 to 4 places. An option with fewer than two seats takes
    // no draw here, as the first test already fails.
    if (o.maxSeats >= 2 && g.u() < 0.3) places = g.pick(static_cast<int>(o.maxSeats) - 1) + 2;
    add("seats", o.id, places);
    // Monday to Friday, counted from Sunday = 0.
    unsigned weekday = static_cast<unsigned>(g.pick(5)) + 1;
    // Gives 9 to 16. Weekday and hour are drawn even when a real slot replaces them below, so they
    // can serve as fallback for a date or time that can't be read.
    int hour = g.pick(8) + 9;
    if (!o.slots.empty()) {
      const seedSlot& s =
          o.slots[static_cast<std::size_t>(g.pick(static_cast<int>(o.slots.size())))];
      weekday = weekdayOf(s.date, weekday);
      if (!s.start.empty()) hour = hourOf(s.start, hour);
    }
    // The target joins option, weekday and hour, so a Friday slot at 19:00 ends in "|5|19".
    add("when", fmt::format("{}|{}|{}", o.id, weekday, hour));
    // Index 1 to 4 covers "1" to "8-14"; trainings are booked further ahead with 3 to 6, "4-7" to
    // "31+".
    int bucket = g.pick(4) + 1;
    if (trainings) bucket = g.pick(4) + 3;
    bucket = std::min(bucket, 6);
    add("lead", o.id + "|" + std::string(kLeadBuckets[static_cast<std::size_t>(bucket)]));
    // One draw decides both cases, so a booking is either cancelled (6 %) or moved (7 %), not
    // both. Its booked counter stays in either case.
    const double fate = g.u();
    if (fate < 0.06) {
      add("cancel_self", o.id);
    } else if (fate < 0.13) {
      add("moved", o.id);
    }
  }
  // Events on the host's side have no visitor behind them, so device, site, source and campaign
  // stay empty.
  auto host = [&](std::string ev, const std::string& tgt) {
    acc.add({"booking", pageID, dayKey, "", "", "", "", std::move(ev), tgt}, 1);
  };
  // On about 15 % of days the host enters one booking, which also counts one seat. The 4 % chance
  // of a host's cancellation below is drawn separately.
  if (g.u() < 0.15) {
    const seedType& o = options[static_cast<std::size_t>(g.pick(count))];
    host("admin", o.id);
    host("seats", o.id);
  }
  if (g.u() < 0.04) {
    const seedType& o = options[static_cast<std::size_t>(g.pick(count))];
    host("cancel_host", o.id);
  }
}

}  // namespace

// Gives 0 to k - 1 and needs k of at least 1: for k = 5, a draw of 0.7 gives 3. The min keeps a
// product that reaches k from leaving the range.
int Draws::pick(int k) { return std::min(k - 1, static_cast<int>(u() * k)); }

// Rounds up with the chance of the fraction: 3.3 becomes 4 in 30 % of draws and 3 otherwise. Small
// counts so keep their average, where plain rounding would turn each 0.4 into 0. Zero or less
// takes no draw.
std::int64_t Draws::randRound(double x) {
  if (x <= 0) return 0;
  const double whole = std::floor(x);
  return static_cast<std::int64_t>(whole) + (u() < x - whole ? 1 : 0);
}

// Halves go away from zero, so 2.5 gives 3.
std::int64_t nearest(double x) { return std::llround(x); }

// The device split is 45 % mobile, 10 % tablet and 45 % desktop. An empty site or source skips its
// draw, so the arguments also decide how many numbers are taken from the generator.
Dims pickDims(Draws& g, std::string site, std::string source, std::string campaign, double p) {
  Dims d;
  const double device = g.u();
  d.device = device < 0.45 ? "mobile" : device < 0.55 ? "tablet" : "desktop";
  if (!site.empty() && g.u() < 0.4) d.site = std::move(site);
  // The campaign is set together with the source, so no row has a campaign without one.
  if (!source.empty() && p > g.u()) {
    d.source = std::move(source);
    d.campaign = std::move(campaign);
  }
  return d;
}

// Steps and fields keep the order of the definition, which statHistoryDay relies on to pass
// visitors from one step to the next.
std::vector<seedStep> stepsOf(const bj::value& definition) {
  std::vector<seedStep> out;
  for (const bj::value& s : arrayOf(definition, "steps")) {
    seedStep step{textOf(s, "id"), {}};
    for (const bj::value& f : arrayOf(s, "fields")) {
      step.fields.push_back({textOf(f, "id"), textOf(f, "type"), flagOf(f, "required")});
    }
    out.push_back(std::move(step));
  }
  return out;
}

std::vector<bj::object> statHistoryDay(std::int64_t formID, std::int64_t version, sys_days day,
                                       int back, Draws& g, double base,
                                       const std::vector<seedStep>& steps, bool partial) {
  const std::string dayKey = dayText(day);
  const double wf = kWeekdayFactor[std::chrono::weekday{day}.c_encoding()];
  // Views grow towards today: 42 days back the factor is 1, one day back about 1.34.
  const double trend = 1 + 0.35 * (42 - back) / 42.0;
  std::vector<bj::object> rows;
  for (const visitContext& c : kContexts) {
    auto row = [&](std::string_view event, std::string_view target, std::int64_t n) {
      // Empty counters are left out. The drawn amounts are worked out before this test, so a
      // skipped row doesn't shift later draws.
      if (n <= 0) return;
      rows.push_back({{"form_id", formID},
                      {"day", dayKey},
                      {"version", version},
                      {"device", c.device},
                      {"site", c.site},
                      {"source", c.source},
                      {"campaign", c.campaign},
                      {"event", event},
                      {"target", target},
                      {"n", n}});
    };
    const double spread = 0.85 + 0.3 * g.u();
    // With base 38 on a Monday 42 days back, spread 1 and share 0.22 this is 38 * 1.15 * 0.22 =
    // 9.6, so 9 or 10 views.
    const std::int64_t views = g.randRound(spread * wf * base * trend * c.share);
    const std::int64_t starts = g.randRound(static_cast<double>(views) * 0.6);
    row("view", "", views);
    row("start", "", starts);
    std::int64_t reached = views;
    for (std::size_t j = 0; j < steps.size(); ++j) {
      // The second step loses the most visitors, 0.62 against 0.86 elsewhere, before the
      // audience's quality is applied.
      const double w = c.quality * (j == 1 ? 0.62 : 0.86);
      // The first step is shown to all viewers but finished only by those who started. With 10
      // views, 6 starts and quality 0.95, 6 * 0.86 * 0.95 = 4.9 gives 4 or 5 finished, who then
      // reach the second step.
      const std::int64_t finished = g.randRound(static_cast<double>(j == 0 ? starts : reached) * w);
      row("step", steps[j].id, reached);
      for (const seedField& f : steps[j].fields) {
        if (!counted(f)) continue;
        const double share = f.required ? 1 : 0.45;
        // Those who finish fill a required field, and 40 % of those who stop have filled it too.
        // With 10 reached and 6 finished that is 7.6; an optional field gets 45 % of it, 3.4.
        row("field", f.id,
            g.randRound(share * (0.4 * static_cast<double>(reached - finished) +
                                 static_cast<double>(finished))));
      }
      row("done", steps[j].id, finished);
      if (j == 0 && partial) row("partial", "", finished);
      reached = finished;
    }
    row("complete", "", reached);
  }
  return rows;
}

// Plays the visits through the public form routes instead of writing counters. The result is the
// number of visits played, whatever the server answered, because beacon drops failures.
int statVisitsToday(Client& c, const std::string& key, std::int64_t version,
                    const std::vector<seedStep>& steps, Draws& g) {
  constexpr int kVisits = 12;
  const std::string base = "/public/forms/" + key;
  for (int i = 0; i < kVisits; ++i) {
    // Twelve visits over six audiences give each audience exactly two, regardless of its share.
    const visitContext& ctx = kContexts[static_cast<std::size_t>(i % 6)];
    std::string query = fmt::format("?d={}", ctx.device);
    if (!ctx.site.empty()) query += fmt::format("&s={}", ctx.site);
    if (!ctx.source.empty()) query += fmt::format("&us={}&uc={}", ctx.source, ctx.campaign);
    beacon(c, "GET", base + query, "");
    // Visits 3, 7 and 11 end after the view, which leaves nine that start the form.
    if (i % 4 == 3) continue;

    const bj::object context{
        {"d", ctx.device}, {"s", ctx.site}, {"us", ctx.source}, {"uc", ctx.campaign}};
    // Members in the order a visitor's page sends them.
    beacon(c, "POST", base + "/start",
           bj::serialize(bj::value{{"version", version}, {"ctx", context}}));
    if (steps.empty()) continue;
    // The step at which the visitor gives up. It gets a step event but no done event, and no visit
    // sends the form.
    const int last = g.pick(static_cast<int>(steps.size()));
    auto event = [&](std::string_view e, const std::string& id) {
      beacon(
          c, "POST", base + "/event",
          bj::serialize(bj::value{{"e", e}, {"id", id}, {"version", version}, {"ctx", context}}));
    };
    for (int j = 0; j <= last; ++j) {
      const seedStep& step = steps[static_cast<std::size_t>(j)];
      event("step", step.id);
      for (const seedField& f : step.fields) {
        if (!counted(f)) continue;
        // On the last step each field is left out half of the time; earlier steps are filled in
        // completely and take no draw.
        if (j == last && g.pick(2) == 0) continue;
        event("field", f.id);
      }
      if (j < last) event("done", step.id);
    }
  }
  return kVisits;
}

// Collects booking pages first and polls second in one accumulator. The draws follow the order of
// the two listings, so another order would give other figures.
std::vector<bj::object> schedHistory(Client& c, int history, sys_days today, Draws& g) {
  schedAcc acc;
  bj::value pages;
  c.Do("GET", "/booking-pages", nullptr, &pages);
  if (pages.is_array()) {
    for (const bj::value& page : pages.as_array()) {
      const std::vector<seedType> options = typesOf(page);
      if (options.empty()) continue;
      const bool trainings = textOf(page, "key") == "trainings";
      // Runs from the oldest day to yesterday; today gets no generated rows here.
      for (int d = history; d >= 1; --d) {
        bookingDay(acc, g, numberOf(page, "id"), trainings, options, today - std::chrono::days{d},
                   trainings ? 26 : 14);
      }
    }
  }

  bj::value polls;
  c.Do("GET", "/polls", nullptr, &polls);
  if (polls.is_array()) {
    for (const bj::value& poll : polls.as_array()) {
      const std::int64_t id = numberOf(poll, "id");
      const bool hasForm = numberOf(jsonMember(poll, "settings"), "form") != 0;
      // Findings get at most the last 14 days, however long the history is.
      for (int b = std::min(history, 14); b >= 1; --b) {
        const std::string dayKey = dayText(today - std::chrono::days{b});
        // Interest rises towards today: 14 days back this gives 0 or 1 visit, yesterday 4 to 13.
        const std::int64_t visits = nearest((0.5 + g.u()) * 6 * (15 - b) / 10);
        for (std::int64_t v = 0; v < visits; ++v) {
          const Dims d = pickDims(g, "", "", "", 0);
          auto add = [&](std::string ev) {
            acc.add({"poll", id, dayKey, d.device, "", "", "", std::move(ev), ""}, 1);
          };
          add("view");
          // About 45 % of views lead to a vote. The second draw happens just for the others, so a
          // changed vote follows about 4 % of all views.
          if (g.u() < 0.45) {
            add("vote");
            if (hasForm) add("form");
          } else if (g.u() < 0.08) {
            add("changed");
          }
        }
      }
    }
  }
  return acc.rows();
}

// Fetches the full backup, appends the rows to its two statistics tables and posts the archive
// back. The other entries are passed on as they were read, so the restore carries the data present
// at the time of the download.
void statRestore(Client& c, const ZipCodec& zip, const std::vector<bj::object>& formRows,
                 const std::vector<bj::object>& schedRows) {
  const http::Recorded got = c.plain("GET", "/backup?submissions=1", "", "");
  if (got.status != 200) throw seedError(fmt::format("GET /backup: {}", got.status), got.status);

  std::vector<ZipEntry> entries;
  try {
    entries = zip.read(got.body);
  } catch (const std::exception& e) {
    throw seedError(fmt::format("backup archive: {}", e.what()));
  }
  // Adds to the rows already in the table instead of replacing them. An entry that is not a JSON
  // list ends the step with an error naming it, before anything is posted.
  auto append = [](ZipEntry& entry, const std::vector<bj::object>& rows) {
    boost::system::error_code ec;
    bj::value table = json::parse(entry.data, ec);
    if (ec || !table.is_array()) {
      throw seedError(fmt::format("{}: {}", entry.name, ec ? ec.message() : "not a list"));
    }
    bj::array& list = table.as_array();
    list.reserve(list.size() + rows.size());
    for (const bj::object& r : rows) list.push_back(r);
    entry.data = json::encode(table);
  };
  bool hasSched = false;
  for (ZipEntry& e : entries) {
    if (e.name == "tables/stat_counts.json") append(e, formRows);
    if (e.name == "tables/sched_stats.json") {
      append(e, schedRows);
      hasSched = true;
    }
  }
  // A backup without the scheduling table gets a new one, started as an empty list so that append
  // can fill it like an existing one.
  if (!hasSched) {
    ZipEntry e{"tables/sched_stats.json", "[]"};
    append(e, schedRows);
    entries.push_back(std::move(e));
  }

  std::string archive;
  try {
    archive = zip.write(entries);
  } catch (const std::exception& e) {
    throw seedError(fmt::format("backup archive: {}", e.what()));
  }
  http::FormDataWriter body;
  body.file("file", "seed-statistics.zip", "application/zip", archive);
  // A multipart type names the boundary that separates the parts, so it has to come from the same
  // writer as the body.
  const std::string type = body.contentType();
  const http::Recorded put = c.send("POST", "/backup", type, body.finish());
  if (put.status >= 400) {
    throw seedError(fmt::format("POST /backup: {} {}", put.status, util::trimSpace(put.body)),
                    put.status);
  }
}

// Runs after the other seeding steps, since it reads their forms, pages and findings and then
// restores a backup that should contain them.
void seedStats(Client& c, const ZipCodec& zip) {
  bj::value forms;
  c.Do("GET", "/forms", nullptr, &forms);
  const sys_days today = localDay(c.pace().now());
  bj::value totals;
  c.Do("GET",
       fmt::format("/stats?from={}&to={}", dayText(today - days{42}), dayText(today - days{1})),
       nullptr, &totals);
  // The range ends yesterday, so visits made today don't count as existing statistics. A missing
  // totals member reads as 0 views, and the seeding goes on.
  if (numberOf(totals.is_object() ? totals.as_object()["totals"] : bj::value(), "views") > 0) {
    c.logf("  statistics   exist\n");
    return;
  }

  // The fixed seed makes the figures repeatable. Each later step draws from this one generator, so
  // an added or dropped draw changes all figures after it.
  Draws g(42);
  int visits = 0;
  std::vector<bj::object> formRows;
  if (forms.is_array()) {
    for (const bj::value& f : forms.as_array()) {
      const std::int64_t version = numberOf(f, "version");
      // Version 0 marks a form without a published version, which has no public page to visit.
      if (version == 0) continue;
      const std::int64_t id = numberOf(f, "id");
      const std::string key = textOf(f, "key");
      bj::value published;
      c.Do("GET", fmt::format("/forms/{}/versions/{}", id, version), nullptr, &published);
      const bj::value definition =
          published.is_object() ? published.as_object()["definition"] : bj::value();
      const std::vector<seedStep> steps = stepsOf(definition);
      const bool partial = flagOf(jsonMember(definition, "settings"), "partial");
      // Played before statRestore downloads the backup, so the restore doesn't put back a state
      // from before these visits.
      visits += statVisitsToday(c, key, version, steps, g);
      const double base = key == "contact" ? 22 : 38;
      // n is both the distance of the day from today and the value that sets the trend in
      // statHistoryDay.
      for (int n = 42; n >= 1; --n) {
        for (bj::object& row :
             statHistoryDay(id, version, today - days{n}, n, g, base, steps, partial)) {
          formRows.push_back(std::move(row));
        }
      }
    }
  }
  const std::vector<bj::object> schedRows = schedHistory(c, 42, today, g);
  statRestore(c, zip, formRows, schedRows);
  c.logf(fmt::format(
      "  statistics   {} visits today, {} days of history ({} + {} counters, restored from a "
      "backup)\n",
      visits, 42, formRows.size(), schedRows.size()));
}

}  // namespace velmora::seed
