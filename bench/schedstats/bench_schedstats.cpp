// Two measurements of the scheduling statistics and exports.
//
// (1) The report over 366 days for 50 booking pages whose counters reach the
// daily caps (50 sites and 50 source-and-campaign pairs per page and day),
// through the server's front in process as a signed-in user, against the
// nine grouped SELECTs that the report runs, run straight on the database
// file with SQLite's own interface in the same run.
// (2) The CSV export of the votes of one date finding with form answers (a
// nested address, a list, a file) against a plain SELECT of the same votes
// and submissions, with the growth of the resident memory during one export
// and over several in a row.
// Usage: bench_schedstats DATA_DIR ROWS_PER_PAGE_AND_DAY VOTES ROUNDS
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/inprocess.hpp"
#include "http/respond.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using namespace std::chrono;

// Ends the process with status 1 without unwinding, so locals in main are not destroyed. Being
// noreturn, it lets statusKB end with a call to it and no return value.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_schedstats: %s\n", what.c_str());
  std::exit(1);
}

// The median time of `rounds` runs, in milliseconds, after one warm-up run.
double median(int rounds, const std::function<void()>& run) {
  // Untimed, so first-use costs such as cold caches stay out of the samples.
  run();
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    ms.push_back(duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this is the upper of the two middle values: 4 rounds give ms[2], the third
  // smallest. It needs at least one round, which main ensures by raising ROUNDS to 1.
  return ms[ms.size() / 2];
}

// A value of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A match at position 0 with the colon included keeps a name from matching inside another
    // line. atol skips the blanks before the number and stops at the unit after it.
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  fail("no " + name + " in /proc/self/status");
}

// How far the resident memory rose above where it stood before `run`, in
// kB: the peak mark is reset first, then read after.
long peakGrowthKB(const std::function<void()>& run) {
  const long before = statusKB("VmRSS");
  // On Linux, writing 5 here sets VmHWM back to the current resident size. The temporary stream is
  // closed at the end of this statement, so the reset reaches the kernel before `run` starts.
  std::ofstream("/proc/self/clear_refs") << "5";
  run();
  // The peak can end up below the first reading if pages were given back before the reset, so a
  // negative difference counts as no growth.
  return std::max(0L, statusKB("VmHWM") - before);
}

// Year, month and day are zero-padded, so comparing the texts gives date order. The `day >= ?1 AND
// day <= ?2` conditions in main depend on that.
std::string dayText(sys_days d) {
  const year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Counts the bytes of a streamed body.
struct Counter : http::BodyWriter {
  // Adds up over all writes, so a new Counter is needed for each response. The data itself is
  // dropped, which keeps the collected body out of the memory figures.
  std::size_t bytes = 0;
  void write(std::string_view data) override { bytes += data.size(); }
};

// Runs a GET through the front as the signed-in user; its streamed body, if
// any, goes to `out`.
void get(server::Server& srv, const std::string& cookie, const std::string& target,
         Counter* out = nullptr) {
  http::Call c;
  c.target = target;
  c.headers = {{"Cookie", cookie}, {"Host", "bench.example"}};
  http::Request r = http::makeRequest(std::move(c));
  http::Response w;
  http::serveGuarded([&](http::Response& res, http::Request& req) { srv.ServeHTTP(res, req); }, w,
                     r);
  if (w.status() != 200) fail(fmt::format("{} answered {}: {}", target, w.status(), w.body()));
  // A streamed body is written when its producer is called, after the status check. Without this
  // call an export would be timed without producing its rows; callers that pass no Counter skip
  // it.
  if (out != nullptr && w.producer()) w.producer()(*out);
}

// One counter of a page's day: event and target by `k`.
std::pair<std::string, std::string> eventOf(long k, int d) {
  // Gives a_1 to a_3, the ids of the three types that main stores in each page. As 3 and 10 share
  // no factor, each kind of event meets all three options within 30 values of `k`.
  const std::string option = fmt::format("a_{}", 1 + k % 3);
  static const char* const buckets[] = {"0", "1", "2-3", "4-7", "8-14", "15-30", "31+"};
  switch (k % 10) {
    case 0:
    case 1:
      return {"view", ""};
    case 2:
      return {"type", option};
    case 3:
      return {"slot", option};
    case 4:
      return {"details", option};
    case 5:
      return {"booked", option};
    case 6:
      return {"seats", option};
    case 7:
      // Option, a number from 0 to 6 and one from 0 to 23. For k = 7 and d = 0 this is "a_2|0|11",
      // as 7 % 3 is 1, 7 % 7 is 0 and 35 % 24 is 11.
      return {"when", fmt::format("{}|{}|{}", option, (d + k) % 7, (k * 5 + d) % 24)};
    case 8:
      return {"lead", fmt::format("{}|{}", option, buckets[(k + d) % 7])};
    default:
      return {"cancel_host", option};
  }
}

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_schedstats DATA_DIR ROWS_PER_PAGE_AND_DAY VOTES ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  // atol and atoi give 0 for text that is not a number, so a bad argument runs as 1. The median
  // relies on this for its rounds.
  const long perDay = std::max(1L, std::atol(argv[2]));
  const int votes = std::max(1, std::atoi(argv[3]));
  const int rounds = std::max(1, std::atoi(argv[4]));
  const std::string dbPath = dir + "/velmora.db";
  constexpr int kDays = 366;
  constexpr int kPages = 50;
  const sys_days first = sys_days(year{2026} / January / 1);
  const std::string from = dayText(first);
  // Both ends belong to the range, hence kDays - 1: 365 days after 2026-01-01 is 2027-01-01.
  const std::string to = dayText(first + days(kDays - 1));

  auto st = store::Store::Open(dbPath);
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  std::fprintf(stderr, "filling %ld counters per page and day for %d pages ...\n", perDay, kPages);
  {
    const char* devices[] = {"", "mobile", "tablet", "desktop"};
    // One transaction holds all pages and counters, so the rows do not each pay for a commit.
    store::Tx tx(*st);
    for (int p = 0; p < kPages; ++p) {
      const std::int64_t page =
          tx.exec(
                "INSERT INTO booking_pages (key, name, timezone, types, settings, created_at, "
                "updated_at) VALUES (?, ?, 'UTC', ?, '{}', ?, ?)",
                fmt::format("page-{}", p), fmt::format("Page {}", p),
                R"([{"id":"a_1","name":"One","source":"fixed","capacity":5,"slots":[]},)"
                R"({"id":"a_2","name":"Two","source":"fixed","capacity":5,"slots":[]},)"
                R"({"id":"a_3","name":"Three","source":"availability","capacity":1}])",
                1'700'000'000 + p, 1'700'000'000'000 + p)
              .lastInsertId;
      for (int d = 0; d < kDays; ++d) {
        const std::string day = dayText(first + days(d));
        for (long k = 0; k < perDay; ++k) {
          // Meeting the caps takes at least 50 counters a day. `(k * 7) % 50` reaches all 50
          // sources, as 7 and 50 share no factor, and it is even exactly when `k` is. Each source
          // therefore keeps one campaign value, which makes 50 pairs and not 100.
          const auto [event, target] = eventOf(k, d);
          // Each day meets the caps: 50 sites and 50 pairs of source and campaign.
          tx.exec(
              "INSERT OR IGNORE INTO sched_stats (kind, ref_id, day, device, site, source, "
              "campaign, event, target, n) VALUES ('booking', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              page, day, devices[k % 4], fmt::format("site{}.example", k % 50),
              fmt::format("source{}", (k * 7) % 50), k % 2 == 0 ? "spring" : "", event, target,
              1 + (k * 13 + d) % 9);
        }
      }
    }
    tx.commit();
  }

  std::fprintf(stderr, "filling %d votes with form answers ...\n", votes);
  std::int64_t pollID = 0;
  {
    // Comes before the submissions, which each store this form's ID.
    const store::Form form = st->CreateForm("extra", "Extra", "{}", "bench");
    store::Tx tx(*st);
    pollID = tx.exec(
                   "INSERT INTO polls (token, name, timezone, lang, slots, settings, status, "
                   "created_at, updated_at) VALUES ('tok', 'Sommerfest', 'UTC', 'en', ?, '{}', "
                   "'open', 1, 1)",
                   R"([{"id":"t_a","date":"2026-06-01","start":"09:00","end":"10:30"},)"
                   R"({"id":"t_b","date":"2026-06-02"},{"id":"t_c","date":"2026-06-03",)"
                   R"("start":"18:00","end":"02:00","end_date":"2026-06-04"}])")
                 .lastInsertId;
    for (int i = 0; i < votes; ++i) {
      // This id ties three things together: the submission's key, the file address inside its data
      // and the vote's submission_id, on which the plain SELECT joins later.
      const std::string sub = fmt::format("s_{:016}", i);
      tx.exec(
          "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, "
          "updated_at) VALUES (?, ?, 1, 'complete', ?, '{}', ?, ?)",
          sub, form.ID,
          fmt::format(R"({{"email":"voter{0}@example.com","address":{{"city":"Berlin",)"
                      R"("zip":"{1:05}"}},"topics":["a","b"],"attachment":{{"url":)"
                      R"("/api/v1/submissions/{2}/files/f_x","name":"cv.pdf"}},"note":"n {0}"}})",
                      i, i % 100000, sub),
          1'700'000'000 + i, 1'700'000'000 + i);
      // Written after its submission, so the id it refers to exists. The creation time grows with
      // `i`, so the SELECT's order by time is the order of insertion.
      tx.exec(
          "INSERT INTO poll_votes (id, poll_id, name, email, comment, answers, created_at, "
          "updated_at, submission_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          fmt::format("v_{:016}", i), pollID, fmt::format("Voter {}", i),
          fmt::format("voter{}@example.com", i), i % 5 == 0 ? "see you, all" : "",
          i % 2 == 0 ? R"({"t_a":"yes","t_c":"maybe"})" : R"({"t_b":"yes"})", 1'700'000'000 + i,
          1'700'000'000 + i, sub);
    }
    tx.commit();
  }
  // Moves the filled rows from the write-ahead log into the database file and empties the log, so
  // the measured reads do not have to look them up there. It has to follow the commit.
  st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // Counted, not computed from the arguments, because OR IGNORE drops a row whose key exists. From
  // 101 counters a day on, keys repeat: k = 0 and k = 100 give the same device, site, source,
  // campaign, event and target.
  const auto stored = st->queryValue<std::int64_t>("SELECT COUNT(*) FROM sched_stats");
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fail("open");
  }
  // Statements are prepared once, outside the timed runs, so the figures cover stepping and
  // reading but not SQL parsing. The caller owns the result and must finalize it before the
  // connection closes.
  const auto prepare = [&](const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      fail(sqlite3_errmsg(db));
    }
    return s;
  };

  // (1) The report against its nine grouped SELECTs.
  const std::string where = "kind = 'booking' AND day >= ?1 AND day <= ?2";
  std::vector<sqlite3_stmt*> nine{
      prepare("SELECT ref_id, day, event, target, SUM(n) FROM sched_stats WHERE " + where +
              " GROUP BY ref_id, day, event, target")};
  // Four columns, twice each, add eight statements to the one above. A column name cannot be a
  // bound parameter, so it is put into the text, from this fixed list; `GROUP BY 1` means that
  // first column.
  for (const char* column : {"device", "site", "source", "campaign"}) {
    for (int i = 0; i < 2; ++i) {
      nine.push_back(prepare(fmt::format(
          "SELECT {}, event, target, SUM(n) FROM sched_stats WHERE {} GROUP BY 1, event, target",
          column, where)));
    }
  }
  long groupedRows = 0;
  const auto selectNine = [&] {
    // Starts over in each run, so the printed number is the rows of one run and not of all rounds.
    groupedRows = 0;
    long long sum = 0;
    for (sqlite3_stmt* s : nine) {
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so `from` and `to` must
      // outlive the stepping. Both live until main ends.
      sqlite3_bind_text(s, 1, from.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 2, to.c_str(), -1, SQLITE_STATIC);
      const int columns = sqlite3_column_count(s);
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // Fetches the grouping columns as text, four in the first statement and three in the
        // others; the last column is the sum, read as an integer below.
        for (int i = 0; i + 1 < columns; ++i) sqlite3_column_text(s, i);
        sum += sqlite3_column_int64(s, columns - 1);
        ++groupedRows;
      }
      if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
      sqlite3_reset(s);
    }
    if (sum < 0) fail("a negative sum");
  };
  const std::string reportTarget =
      fmt::format("/api/v1/stats/scheduling?kind=booking&from={}&to={}", from, to);
  const auto reportOnce = [&] { get(*srv, cookie, reportTarget); };

  const double nineMS = median(rounds, selectNine);
  const double reportMS = median(rounds, reportOnce);
  // Among the filled rows, mobile (k % 4 = 1) and site7 (k % 50 = 7) meet at k = 57, 157, 257 and
  // so on. The first of these with option a_2 (k % 3 = 1) is 157, so with fewer than 158 counters
  // a day no stored row has all three.
  const double filteredMS = median(rounds, [&] {
    get(*srv, cookie, reportTarget + "&device=mobile&site=site7.example&type=a_2");
  });

  // (2) The votes export against a plain SELECT of the same rows.
  sqlite3_stmt* plain = prepare(
      "SELECT v.id, v.name, v.email, v.comment, v.answers, v.created_at, v.updated_at, s.data "
      "FROM poll_votes v LEFT JOIN submissions s ON s.id = v.submission_id "
      "WHERE v.poll_id = ? ORDER BY v.created_at, v.id");
  std::size_t plainBytes = 0;
  const auto plainOnce = [&] {
    sqlite3_bind_int64(plain, 1, pollID);
    plainBytes = 0;
    int rc;
    while ((rc = sqlite3_step(plain)) == SQLITE_ROW) {
      for (int i = 0; i < 8; ++i) {
        sqlite3_column_text(plain, i);
        // Has to follow the text call, which turns the integer times into text; this is then the
        // length of that text in bytes. A NULL column adds 0.
        plainBytes += static_cast<std::size_t>(sqlite3_column_bytes(plain, i));
      }
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(plain);
  };
  std::size_t fileBytes = 0;
  const std::string votesTarget = fmt::format("/api/v1/polls/{}/votes.csv", pollID);
  const auto exportOnce = [&] {
    Counter out;
    get(*srv, cookie, votesTarget, &out);
    fileBytes = out.bytes;
  };

  // One run of each before the memory is measured, so that caches and buffers set up on first use
  // do not count as growth.
  plainOnce();
  exportOnce();
  const long plainKB = peakGrowthKB(plainOnce);
  const long exportKB = peakGrowthKB(exportOnce);
  // The median below makes one warm-up run and `rounds` timed ones, hence the `rounds + 1` exports
  // in the printed line.
  const long rssBefore = statusKB("VmRSS");
  const double exportMS = median(rounds, exportOnce);
  const long rssAfter = statusKB("VmRSS");
  const double plainMS = median(rounds, plainOnce);

  std::printf("(1) %lld counters of %d booking pages over %d days, median of %d rounds\n",
              static_cast<long long>(stored), kPages, kDays, rounds);
  std::printf(
      "%-66s %9.1f ms\n",
      fmt::format("the nine grouped SELECTs straight on the file ({} rows)", groupedRows).c_str(),
      nineMS);
  std::printf("%-66s %9.1f ms %6.2f x\n", "the report of all pages, through the front", reportMS,
              reportMS / nineMS);
  std::printf("%-66s %9.1f ms\n", "the report under a device, a site and an option filter",
              filteredMS);
  std::printf("(2) %d votes with form answers\n", votes);
  std::printf("%-66s %9.1f ms\n",
              fmt::format("the same rows by a plain SELECT ({:.1f} MB of columns)",
                          static_cast<double>(plainBytes) / 1e6)
                  .c_str(),
              plainMS);
  std::printf(
      "%-66s %9.1f ms %6.2f x\n",
      fmt::format("CSV export of the votes ({:.1f} MB file)", static_cast<double>(fileBytes) / 1e6)
          .c_str(),
      exportMS, exportMS / plainMS);
  // The kernel's kB are 1024 bytes, so these lines divide by 1024, while the file and column sizes
  // above are in millions of bytes.
  std::printf("%-66s %9.1f MB\n", "peak resident memory growth, plain SELECT", plainKB / 1024.0);
  std::printf("%-66s %9.1f MB\n", "peak resident memory growth, one export", exportKB / 1024.0);
  // Not held at zero like the peak growth: a negative figure means memory was given back during
  // the exports.
  std::printf(
      "%-66s %9.1f MB\n",
      fmt::format("resident memory after {} more exports, against before", rounds + 1).c_str(),
      (rssAfter - rssBefore) / 1024.0);

  // All statements go before the connection, as sqlite3_close refuses with SQLITE_BUSY while one
  // is still open.
  for (sqlite3_stmt* s : nine) sqlite3_finalize(s);
  sqlite3_finalize(plain);
  sqlite3_close(db);
  // The server was built on the store, so it goes first, while the store is still open.
  srv.reset();
  st->Close();
  return 0;
}
