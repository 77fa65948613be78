// The ceiling of the booking road: single-row transactions straight on
// SQLite as the server writes them. THREADS threads take one write
// connection in turn (WAL, secure delete, the server's group commit of
// store/durable.hpp: commits without waiting for the disk, then a wait for
// the sync of the write-ahead log that covers the commit, shared by the
// commits queued meanwhile), each inserting one row shaped like a booking
// into a table with the bookings' indexes on one of 64 pages. Prints the
// rate in rows per second.
// Usage: bench_sqlite_bookings DATABASE_FILE SECONDS THREADS
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/durable.hpp"

namespace {

void check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "bench_sqlite_bookings: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_sqlite_bookings DATABASE_FILE SECONDS THREADS\n");
    return 2;
  }
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  const int threads = std::max(1, std::atoi(argv[3]));
  sqlite3* db = nullptr;
  check(db, sqlite3_open(argv[1], &db), "open");
  check(db,
        sqlite3_exec(db,
                     "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON; "
                     "PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON; "
                     "CREATE TABLE IF NOT EXISTS bookings (id TEXT PRIMARY KEY, "
                     "page_id INTEGER NOT NULL, type_id TEXT NOT NULL, slot_id TEXT NOT NULL, "
                     "date TEXT NOT NULL, start_time TEXT NOT NULL, end_time TEXT NOT NULL, "
                     "starts_at INTEGER NOT NULL, ends_at INTEGER NOT NULL, status TEXT NOT NULL, "
                     "name TEXT NOT NULL, email TEXT NOT NULL, lang TEXT NOT NULL, "
                     "submission_id TEXT NOT NULL, created_at INTEGER NOT NULL, "
                     "updated_at INTEGER NOT NULL, created_by TEXT NOT NULL, "
                     "seats INTEGER NOT NULL, sequence INTEGER NOT NULL, "
                     "cancelled_at INTEGER NOT NULL, cancel_reason TEXT NOT NULL, "
                     "cancelled_by TEXT NOT NULL, end_date TEXT NOT NULL); "
                     "CREATE INDEX IF NOT EXISTS bookings_page_time ON bookings(page_id, "
                     "starts_at); "
                     "CREATE INDEX IF NOT EXISTS bookings_upcoming ON bookings(page_id, status, "
                     "ends_at, type_id, slot_id, starts_at, seats); "
                     "CREATE INDEX IF NOT EXISTS bookings_feed ON bookings(page_id, status, date, "
                     "start_time, type_id, slot_id)",
                     nullptr, nullptr, nullptr),
        "set up");
  velmora::store::GroupSync sync;
  sync.attach(db);
  sqlite3_stmt* st = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO bookings VALUES (?, ?, 'a_o0', 't_0', '2030-01-07', "
                           "'09:00', '09:30', 1893920400, 1893922200, 'booked', 'Guest', ?, "
                           "'en', '', 1700000000, 1700000000, '', 1, 0, 0, '', '', '')",
                           -1, &st, nullptr),
        "prepare");

  std::mutex writer;
  std::atomic<long> rows{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + seconds;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937_64 random(std::random_device{}() + static_cast<unsigned>(t));
      const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
      while (std::chrono::steady_clock::now() < end) {
        char id[19] = "b_";
        for (int i = 2; i < 18; ++i) id[i] = alphabet[random() % 32];
        const std::string email = std::string(id + 2, 16) + "@example.org";
        std::uint64_t commit = 0;
        {
          std::lock_guard lock(writer);
          const std::uint64_t before = sync.commits();
          sqlite3_bind_text(st, 1, id, 18, SQLITE_STATIC);
          sqlite3_bind_int(st, 2, 1 + static_cast<int>(random() % 64));
          sqlite3_bind_text(st, 3, email.c_str(), static_cast<int>(email.size()), SQLITE_STATIC);
          check(db, sqlite3_step(st), "insert");
          sqlite3_reset(st);
          if (sync.commits() != before) commit = sync.commits();
        }
        if (commit != 0) sync.waitDurable(commit);
        rows.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::printf("%.0f\n", static_cast<double>(rows.load()) / took);
  return 0;
}
