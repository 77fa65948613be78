// The scheduling statistics and the date validator against their baselines,
// measured in the same run:
//  1. `CountSched` on its worst path: the day of the booking page holds 50
//     sites and 50 pairs of source and campaign already, and every count
//     brings a new site and a new source, so both caps read twice and
//     answer "~other" before the upsert. The baseline is the single-row
//     upsert of the same table straight on SQLite with the store's settings
//     (WAL, synchronous FULL), each its own transaction, in a file beside
//     the store's; it runs half before and half after, as the disk drifts.
//  2. `cleanSlots` of 200 dates (with ids, several with times and last
//     days) against a bare parse of the same JSON text by the system's JSON
//     reader (and, for reference, by Boost's own parser).
// Prints the rates, the times and both ratios.
// Usage: bench_sched DATA_DIR SECONDS
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "json/parse.hpp"
#include "server/polls/polls.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_sched: %s\n", what.c_str());
  std::exit(1);
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  fail(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

// Single-row upserts per second for `seconds`, each its own transaction.
double rawUpserts(const std::string& file, double seconds) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(file.c_str(), &db), "open");
  check(db,
        sqlite3_exec(db,
                     "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                     "PRAGMA synchronous = FULL; PRAGMA secure_delete = ON; "
                     "CREATE TABLE IF NOT EXISTS sched_stats (kind TEXT NOT NULL, "
                     "ref_id INTEGER NOT NULL, day TEXT NOT NULL, device TEXT NOT NULL DEFAULT '', "
                     "site TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '', "
                     "campaign TEXT NOT NULL DEFAULT '', event TEXT NOT NULL, "
                     "target TEXT NOT NULL DEFAULT '', n INTEGER NOT NULL DEFAULT 0, "
                     "PRIMARY KEY (kind, ref_id, day, device, site, source, campaign, event, "
                     "target))",
                     nullptr, nullptr, nullptr),
        "schema");
  sqlite3_stmt* st = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO sched_stats (kind, ref_id, day, device, site, source, "
                           "campaign, event, target, n) VALUES ('booking', 1, '2027-01-15', '', "
                           "'~other', '~other', '', 'view', '', 1) "
                           "ON CONFLICT(kind, ref_id, day, device, site, source, campaign, event, "
                           "target) DO UPDATE SET n = n + excluded.n",
                           -1, &st, nullptr),
        "prepare");
  long n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    check(db, sqlite3_step(st), "upsert");
    sqlite3_reset(st);
    ++n;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n / took;
}

// Counts per second on the worst path for `seconds`.
double worstCounts(store::Store& st, double seconds) {
  long n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    store::StatDims d;
    d.Site = fmt::format("new{}.example.com", n);
    d.Source = fmt::format("source{}", n);
    st.CountSched("booking", 1, "view", "", d, 1);
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// The median time of `f` over `rounds` runs, in microseconds.
template <class F>
double median(int rounds, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string twoHundredDates() {
  std::string out = "[";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) out += ',';
    const int day = 1 + i % 28;
    const int month = 1 + (i / 28) % 12;
    if (i % 3 == 0) {
      out += fmt::format(R"({{"id":"t_d{}","date":"2027-{:02}-{:02}"}})", i, month, day);
    } else if (i % 3 == 1) {
      out += fmt::format(
          R"({{"id":"t_d{}","date":"2027-{:02}-{:02}","start":"{:02}:00","end":"{:02}:30"}})", i,
          month, day, 8 + i % 10, 9 + i % 10);
    } else {
      out += fmt::format(
          R"({{"id":"t_d{}","date":"2027-{:02}-{:02}","start":"18:00","end":"02:00","end_date":"2027-{:02}-{:02}"}})",
          i, month, day, month, day + 1);
    }
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_sched DATA_DIR SECONDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const double seconds = std::max(1.0, std::atof(argv[2]));

  auto st = store::Store::Open(dir + "/velmora.db");
  // The day's caps full: 50 sites and 50 pairs of source and campaign.
  for (int i = 0; i < 50; ++i) {
    store::StatDims site;
    site.Site = fmt::format("site{}.example.com", i);
    st->CountSched("booking", 1, "view", "", site, 1);
    store::StatDims pair;
    pair.Source = "news";
    pair.Campaign = fmt::format("c{}", i);
    st->CountSched("booking", 1, "view", "", pair, 1);
  }
  const double rawBefore = rawUpserts(dir + "/raw.db", seconds / 4);
  const double counts = worstCounts(*st, seconds / 2);
  const double rawAfter = rawUpserts(dir + "/raw.db", seconds / 4);
  const double raw = (rawBefore + rawAfter) / 2;
  const auto other =
      st->query("SELECT COUNT(*) FROM sched_stats WHERE site = '~other' AND source = '~other'");
  if (other.empty() || other.front().get<std::int64_t>(0) != 1)
    fail("the worst path was not taken");
  st->Close();

  const std::string dates = twoHundredDates();
  if (server::cleanSlots(dates).size() < dates.size() / 2) fail("the dates were not kept");
  const double clean = median(301, [&] { server::cleanSlots(dates); });
  // The system's one JSON reader, which every stored and received text goes
  // through, and Boost's own parser beside it.
  const double parse = median(301, [&] {
    boost::system::error_code ec;
    (void)json::parse(dates, ec);
  });
  const double boostParse = median(301, [&] { (void)boost::json::parse(dates); });

  std::printf(
      "CountSched, both caps full: %.0f counts/s; SQLite single-row upserts: %.0f rows/s "
      "(%.0f before, %.0f after)\n",
      counts, raw, rawBefore, rawAfter);
  std::printf("CountSched: %.0f %% of the raw upserts (goal at least 50 %%)\n", 100 * counts / raw);
  std::printf(
      "cleanSlots of 200 dates: %.1f us; JSON parse of the same text: %.1f us (Boost's own "
      "parser: %.1f us)\n",
      clean, parse, boostParse);
  std::printf("cleanSlots: %.2f times the parse (goal at most 3); %.2f times Boost's parser\n",
              clean / parse, clean / boostParse);
  return 0;
}
