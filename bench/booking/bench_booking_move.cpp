// Moving bookings through their personal links: 64 bookings on 64 pages,
// each moved back and forth between two dates of its option by a thread of
// its own through POST /api/v1/public/bookings/{id}/reschedule (the whole
// front, in process), next to single-row transactions straight on SQLite
// with the server's settings on the same disk in the same run, half before
// and half after. Then the booking lock's hold time: the move itself
// (`pickSlot` and the write) timed alone, without waiting for the lock.
// Prints the moves per second, the ceiling, their ratio and the hold time's
// median and p99.
// Usage: bench_booking_move DATA_DIR SECONDS
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "http/inprocess.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 64;

void check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "bench_booking_move: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// Single-row transactions on a table shaped like the bookings: one booking's
// date and times written, its sequence raised, from one thread.
double rawRate(const std::string& file, double seconds) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(file.c_str(), &db), "open");
  check(db,
        sqlite3_exec(db,
                     "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                     "PRAGMA synchronous = FULL; PRAGMA secure_delete = ON; "
                     "CREATE TABLE IF NOT EXISTS bookings (id TEXT PRIMARY KEY, slot_id TEXT, "
                     "date TEXT, start_time TEXT, end_time TEXT, starts_at INTEGER, "
                     "ends_at INTEGER, status TEXT, sequence INTEGER, updated_at INTEGER); "
                     "INSERT OR IGNORE INTO bookings VALUES ('b_aaaaaaaaaaaaaaaa', 't_a', "
                     "'2030-01-10', '09:00', '10:00', 0, 0, 'booked', 0, 0)",
                     nullptr, nullptr, nullptr),
        "set up");
  sqlite3_stmt* st = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "UPDATE bookings SET slot_id = ?, date = '2030-01-11', "
                           "starts_at = ?, ends_at = ?, sequence = sequence + 1, "
                           "updated_at = ? WHERE id = 'b_aaaaaaaaaaaaaaaa' AND status = 'booked'",
                           -1, &st, nullptr),
        "prepare");
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long rows = 0;
  while (Clock::now() < end) {
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
    sqlite3_bind_text(st, 1, rows % 2 ? "t_a" : "t_b", 3, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, rows);
    sqlite3_bind_int64(st, 3, rows + 3600);
    sqlite3_bind_int64(st, 4, rows);
    check(db, sqlite3_step(st), "update");
    sqlite3_reset(st);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    ++rows;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows / took;
}

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_booking_move DATA_DIR SECONDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const double seconds = std::max(1.0, std::atof(argv[2]));
  auto st = store::Store::Open(dir + "/velmora.db");
  server::Config cfg;
  cfg.DataDir = dir;
  // The request limit counts per address; each thread has its own, and no
  // allowance should end the run.
  cfg.SubmitLimit = 100'000'000;
  auto srv = server::New(*st, cfg);

  // Dates years ahead, without a horizon, so that the deadline never comes.
  const std::string types =
      R"([{"id":"a_talk","name":"Talk","source":"fixed","capacity":4,"slots":[)"
      R"({"id":"t_aaaaaaaaaa","date":"2030-01-10","start":"09:00","end":"10:00"},)"
      R"({"id":"t_bbbbbbbbbb","date":"2030-01-11","start":"09:00","end":"10:00"}]}])";
  std::vector<std::string> ids;
  std::vector<store::BookingPage> pages;
  for (int p = 0; p < kPages; ++p) {
    store::BookingPage page;
    page.Key = fmt::format("page-{}", p);
    page.Name = fmt::format("Page {}", p);
    page.TimeZone = "Europe/Berlin";
    page.Lang = "en";
    page.Types.text = types;
    page.Settings.text = R"({"horizon_days":0})";
    st->CreateBookingPage(page);
    store::Booking b;
    b.PageID = page.ID;
    b.TypeID = "a_talk";
    b.SlotID = "t_aaaaaaaaaa";
    b.Date = "2030-01-10";
    b.Start = "09:00";
    b.End = "10:00";
    b.StartsAt = 1894262400;
    b.EndsAt = b.StartsAt + 3600;
    b.Name = "N";
    b.Email = fmt::format("p{}@example.com", p);
    st->CreateBooking(b);
    ids.push_back(b.ID);
    pages.push_back(st->GetBookingPage(page.ID));
  }

  const auto move = [&](int i, const char* slot) {
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/public/bookings/" + ids[i] + "/reschedule";
    c.headers = {{"Content-Type", "application/json"}};
    c.body = boost::json::serialize(
        boost::json::object{{"token", srv->bookingToken(ids[i])}, {"slot", slot}});
    c.remoteIP = fmt::format("10.0.{}.{}", i / 200, 1 + i % 200);
    return http::dispatchInProcess(
               [&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c))
        .status;
  };

  const double rawBefore = rawRate(dir + "/raw.db", seconds / 2);

  std::atomic<bool> stop{false};
  std::atomic<long> moves{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kPages; ++i) {
    threads.emplace_back([&, i] {
      bool there = false;
      while (!stop.load(std::memory_order_relaxed)) {
        if (move(i, there ? "t_aaaaaaaaaa" : "t_bbbbbbbbbb") == 200) {
          ++moves;
          there = !there;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = moves / took;

  const double rawAfter = rawRate(dir + "/raw.db", seconds / 2);
  const double raw = (rawBefore + rawAfter) / 2;

  // The hold time: each move alone, so that the lock is never waited for.
  std::vector<double> holds;
  for (int round = 0; round < 2000; ++round) {
    const int i = round % kPages;
    store::Booking b = st->GetBooking(ids[i]);
    const std::string to = b.SlotID == "t_aaaaaaaaaa" ? "t_bbbbbbbbbb" : "t_aaaaaaaaaa";
    const auto t0 = Clock::now();
    const std::string code = srv->moveBooking(pages[i], b, to, b.ID, false);
    holds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!code.empty()) ++failed;
  }
  std::sort(holds.begin(), holds.end());

  std::printf("moves through the route: %.0f/s from %d threads (%ld refused)\n", rate, kPages,
              failed.load());
  std::printf("single-row SQLite transactions: %.0f/s (before %.0f, after %.0f)\n", raw, rawBefore,
              rawAfter);
  std::printf("ratio: %.0f %% (goal: at least 30 %%)\n", 100 * rate / raw);
  std::printf("lock hold time: median %.3f ms, p99 %.3f ms\n", holds[holds.size() / 2],
              holds[holds.size() * 99 / 100]);
  return 0;
}
