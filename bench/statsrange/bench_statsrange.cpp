// The statistics dashboard over a long range against one covering scan of
// the same counters, run straight on the database with SQLite's own
// interface in the same run. One published form holds the counters of 366
// days (461,000 by default), spread over versions, devices, sites,
// campaigns, events and the targets of its steps and fields. The dashboard
// is called through the server's front in process as a signed-in user, with
// the form (funnel) and without it (table of forms); for comparison the
// grouped queries that each figure would otherwise run on its own are timed
// too. Prints the median time of each and the ratios to the scan.
// Usage: bench_statsrange DATA_DIR COUNTERS ROUNDS
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/inprocess.hpp"
#include "http/respond.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using namespace std::chrono;

// Ends the process with status 1, where a wrong argument count returns 2 from main. std::exit does
// not unwind main, so its locals, such as the store, are not destroyed on this path.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_statsrange: %s\n", what.c_str());
  std::exit(1);
}

// The median time of `rounds` runs, in milliseconds, after one warm-up run.
double median(int rounds, const std::function<void()>& run) {
  run();
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    ms.push_back(duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this takes the upper of the two middle values: of 4 times, index 2, the
  // third smallest. It needs at least one round, which main ensures by raising ROUNDS to 1.
  return ms[ms.size() / 2];
}

// The zero padding makes text order equal date order, which the scan relies on when it compares
// day with >= and <= as text.
std::string dayText(sys_days d) {
  const year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Four steps of five text fields.
std::string definition() {
  std::string steps;
  for (int s = 1; s <= 4; ++s) {
    if (s > 1) steps += ",";
    steps += fmt::format(R"({{"id":"s{}","title":"Step {}","fields":[)", s, s);
    for (int i = 1; i <= 5; ++i) {
      // Numbers the fields on across the steps: step 1 holds f1 to f5, step 4 holds f16 to f20.
      // These ids and s1 to s4 must match the targets that combos() makes.
      const int f = (s - 1) * 5 + i;
      if (i > 1) steps += ",";
      steps +=
          fmt::format(R"({{"id":"f{}","type":"text","key":"k{}","label":"Field {}"}})", f, f, f);
    }
    steps += "]}";
  }
  return R"({"steps":[)" + steps + "]}";
}

// One set of key values for a counter, without form and day. The char pointers refer to string
// literals and stay valid after combos() returns; event and target own their text because some of
// it is formatted at run time.
struct Combo {
  int version;
  const char* device;
  const char* site;
  const char* source;
  const char* campaign;
  std::string event;
  std::string target;
};

// Builds the full cross product: 3 versions x 3 devices x 10 sites x 4 source and campaign pairs x
// 32 events (4 without a target, 8 for steps, 20 for fields) = 11520 entries, with the event
// varying fastest.
std::vector<Combo> combos() {
  const char* devices[] = {"mobile", "tablet", "desktop"};
  const char* sites[] = {"",
                         "shop.example.com",
                         "blog.example.com",
                         "example.org",
                         "news.test",
                         "partner.test",
                         "a.example.net",
                         "b.example.net",
                         "c.example.net",
                         "d.example.net"};
  const std::pair<const char*, const char*> campaigns[] = {
      {"", ""}, {"mail", "spring"}, {"mail", "autumn"}, {"social", ""}};
  std::vector<std::pair<std::string, std::string>> events = {
      {"view", ""}, {"start", ""}, {"partial", ""}, {"complete", ""}};
  for (int s = 1; s <= 4; ++s) {
    events.emplace_back("step", fmt::format("s{}", s));
    events.emplace_back("done", fmt::format("s{}", s));
  }
  for (int f = 1; f <= 20; ++f) events.emplace_back("field", fmt::format("f{}", f));
  std::vector<Combo> out;
  for (int v = 1; v <= 3; ++v) {
    for (const char* d : devices) {
      for (const char* site : sites) {
        for (const auto& [source, campaign] : campaigns) {
          for (const auto& [event, target] : events) {
            out.push_back({v, d, site, source, campaign, event, target});
          }
        }
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_statsrange DATA_DIR COUNTERS ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long counters = std::atol(argv[2]);
  const int rounds = std::max(1, std::atoi(argv[3]));
  const std::string dbPath = dir + "/velmora.db";
  constexpr int kDays = 366;
  const sys_days first = sys_days(year{2026} / January / 1);
  const std::string from = dayText(first);
  // Both ends are inclusive, hence the minus one: 365 days after 2026-01-01 is 2027-01-01.
  const std::string to = dayText(first + days(kDays - 1));

  auto st = store::Store::Open(dbPath);
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  std::fprintf(stderr, "filling %ld counters over %d days ...\n", counters, kDays);
  const std::string def = definition();
  store::Form form = st->CreateForm("stats", "Stats", def, "bench");
  for (int v = 1; v <= 3; ++v) {
    store::FormUpdate u;
    // Cuts the closing brace off the definition and appends a member, such as ,"v":1} in the first
    // pass, so each of the three published texts differs.
    u.Draft = def.substr(0, def.size() - 1) + fmt::format(R"(,"v":{}}})", v);
    // The returned form replaces the old one so that PublishForm gets the DraftUpdatedAt belonging
    // to the draft just saved.
    form = st->UpdateForm(form.ID, u);
    st->PublishForm(form.ID, *u.Draft, form.DraftUpdatedAt, "bench");
  }
  const auto all = combos();
  // The division rounds down, so slightly fewer rows than asked may be written: 461000 / 366 gives
  // 1259 a day, 460794 in all. Below 366 counters it is one a day until the count is reached.
  const long perDay = std::max(1L, counters / kDays);
  {
    // One transaction holds the whole filling, which spares a commit for every row.
    store::Tx tx(*st);
    long written = 0;
    for (int d = 0; d < kDays && written < counters; ++d) {
      const std::string day = dayText(first + days(d));
      for (long k = 0; k < perDay && written < counters; ++k, ++written) {
        // 7919 shares no factor with 11520, so a day repeats no combination before k reaches
        // 11520. On day 0, k = 1 picks index 7919: version 3, mobile, shop.example.com, social,
        // field f4. The d * 31 shifts the starting point from day to day.
        const Combo& c = all[static_cast<std::size_t>((k * 7919 + d * 31) % all.size())];
        tx.exec(
            "INSERT OR IGNORE INTO stat_counts (form_id, day, version, device, site, source, "
            "campaign, event, target, n) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            form.ID, day, c.version, c.device, c.site, c.source, c.campaign, c.event, c.target,
            1 + (k * 13 + d) % 40);
      }
    }
    tx.commit();
  }
  // Moves the filled rows from the write-ahead log into the database file and empties the log, so
  // the timed reads do not have to look them up there.
  st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // Counts the rows really in the table, since the loop's own count also includes inserts that OR
  // IGNORE skipped.
  const auto stored = st->queryValue<std::int64_t>("SELECT COUNT(*) FROM stat_counts");
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);

  const auto dashboard = [&](const std::string& query) {
    // The query is copied because it is a parameter of the outer lambda and is gone when the
    // returned closure runs. The other captures are locals of main, which outlive the
    // measurements.
    return [&, query] {
      http::Call c;
      c.target = "/api/v1/stats?from=" + from + "&to=" + to + query;
      c.headers = {{"Cookie", cookie}, {"Host", "bench.example"}};
      http::Request r = http::makeRequest(std::move(c));
      http::Response w;
      http::serveGuarded([&](http::Response& res, http::Request& req) { srv->ServeHTTP(res, req); },
                         w, r);
      // An error answer must stop the run, or its time would pass for that of a dashboard.
      if (w.status() != 200)
        fail(fmt::format("the dashboard answered {}: {}", w.status(), w.body()));
    };
  };

  // The grouped queries one per figure: the days, the five breakdowns under
  // the filter and again for the options, and the funnel's targets.
  const auto grouped = [&] {
    store::StatFilter f;
    f.FormID = form.ID;
    f.From = from;
    f.To = to;
    st->StatDays(f);
    // Two calls per dimension: with five dimensions, the days and the targets this makes 1 + 2 x 5
    // + 1 = 12 queries, the number in the printed label.
    for (const auto& [dim, column] : store::statBreakdownColumns) {
      st->StatBreakdown(dim, f);
      st->StatBreakdown(dim, f);
    }
    st->StatTargets(f);
  };

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fail("open");
  }
  sqlite3_stmt* scan = nullptr;
  // INDEXED BY makes the preparation fail if that index is missing or unusable, instead of quietly
  // timing another plan.
  if (sqlite3_prepare_v2(db,
                         "SELECT form_id, day, version, device, site, source, campaign, event, "
                         "target, n FROM stat_counts INDEXED BY stat_counts_cover "
                         "WHERE form_id = ? AND day >= ? AND day <= ?",
                         -1, &scan, nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(db));
  }
  long scanned = 0;
  const auto scanOnce = [&] {
    sqlite3_bind_int64(scan, 1, form.ID);
    sqlite3_bind_text(scan, 2, from.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(scan, 3, to.c_str(), -1, SQLITE_STATIC);
    // Reset on each run, so after the rounds it holds the rows of one scan, which the report
    // prints.
    scanned = 0;
    long long sum = 0;
    int rc;
    while ((rc = sqlite3_step(scan)) == SQLITE_ROW) {
      // Fetches columns 1 to 8 as text, version included, so the scan also pays for reading the
      // values. Column 0 is the form's id, the same in every row.
      for (int i = 1; i < 9; ++i) sqlite3_column_text(scan, i);
      sum += sqlite3_column_int64(scan, 9);
      ++scanned;
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    // The statement must be reset before the next run can bind its parameters again.
    sqlite3_reset(scan);
    if (sum < 0) fail("a negative sum");
  };

  const double scanMS = median(rounds, scanOnce);
  const double withForm = median(rounds, dashboard(fmt::format("&form={}", form.ID)));
  const double withoutForm = median(rounds, dashboard(""));
  // The filter matches one version of three and one site of ten, 384 of the 11520 combinations.
  const double filtered =
      median(rounds, dashboard(fmt::format("&form={}&version=2&site=example.org", form.ID)));
  const double groupedMS = median(rounds, grouped);

  std::printf("%ld counters in %d days (%lld stored), median of %d rounds\n", counters, kDays,
              static_cast<long long>(stored), rounds);
  const auto line = [&](const std::string& what, double ms) {
    // The ratio is relative to the scan, so the scan's own line shows 1.00; a scan time of zero
    // prints 0.00 instead of dividing by it.
    std::printf("%-62s %9.1f ms %6.2f x\n", what.c_str(), ms, scanMS > 0 ? ms / scanMS : 0.0);
  };
  line(fmt::format("one covering scan of the range ({} rows)", scanned), scanMS);
  line("dashboard of the form, through the front", withForm);
  line("dashboard of all forms, through the front", withoutForm);
  line("dashboard of the form with a version and a site filter", filtered);
  line("the grouped queries one per figure (12 scans), for comparison", groupedMS);

  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(scan);
  sqlite3_close(db);
  // The server was built on the store, so it is destroyed before the store closes.
  srv.reset();
  st->Close();
  return 0;
}
