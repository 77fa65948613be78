// The baseline of the beacon benchmark: the counter upserts that beacons
// cause, straight on SQLite with the server's settings (WAL, synchronous
// FULL, foreign keys) into the server's statistics table, from one thread
// with one prepared statement. The rows are drawn as the storm draws its
// beacons: one form, starts and the step, done and field events of its four
// steps and twenty fields, three devices, ten sites. BATCH rows share one
// transaction (1: each upsert is its own). Prints the rate in rows per
// second.
// Usage: bench_stat_upserts DATABASE_FILE SECONDS BATCH
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

void check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "bench_stat_upserts: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

const char* const kDevices[] = {"mobile", "tablet", "desktop"};
const char* const kSites[] = {"",
                              "shop.example.com",
                              "blog.example.com",
                              "example.org",
                              "news.test",
                              "partner.test",
                              "a.example.net",
                              "b.example.net",
                              "c.example.net",
                              "d.example.net"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_stat_upserts DATABASE_FILE SECONDS BATCH\n");
    return 2;
  }
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  const long batch = std::max(1L, std::atol(argv[3]));
  sqlite3* db = nullptr;
  check(db, sqlite3_open(argv[1], &db), "open");
  exec(db,
       "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
       "PRAGMA synchronous = FULL; PRAGMA secure_delete = ON; "
       "CREATE TABLE IF NOT EXISTS forms (id INTEGER PRIMARY KEY); "
       "INSERT OR IGNORE INTO forms (id) VALUES (1); "
       "CREATE TABLE IF NOT EXISTS stat_counts ("
       "form_id INTEGER NOT NULL REFERENCES forms(id) ON DELETE CASCADE, day TEXT NOT NULL, "
       "version INTEGER NOT NULL DEFAULT 0, device TEXT NOT NULL DEFAULT '', "
       "site TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '', "
       "campaign TEXT NOT NULL DEFAULT '', event TEXT NOT NULL, target TEXT NOT NULL DEFAULT '', "
       "n INTEGER NOT NULL DEFAULT 0, "
       "PRIMARY KEY (form_id, day, version, device, site, source, campaign, event, target))");
  // The statement the server's writer runs for each counter.
  sqlite3_stmt* st = nullptr;
  check(db,
        sqlite3_prepare_v2(
            db,
            "INSERT INTO stat_counts (form_id, day, version, device, site, source, campaign, "
            "event, target, n) SELECT 1, '2027-01-15', 1, ?, ?, '', '', ?, ?, 1 "
            "WHERE EXISTS (SELECT 1 FROM forms WHERE id = 1) "
            "ON CONFLICT (form_id, day, version, device, site, source, campaign, event, target) "
            "DO UPDATE SET n = n + excluded.n",
            -1, &st, nullptr),
        "prepare");

  std::mt19937 random(std::random_device{}());
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + seconds;
  long rows = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (batch > 1) exec(db, "BEGIN IMMEDIATE");
    for (long i = 0; i < batch; ++i) {
      const unsigned pick = random() % 10;
      std::string event, target;
      if (pick == 0) {
        event = "start";
      } else if (pick <= 3) {
        event = "step";
        target = "s" + std::to_string(1 + random() % 4);
      } else if (pick <= 6) {
        event = "done";
        target = "s" + std::to_string(1 + random() % 4);
      } else {
        event = "field";
        target = "f" + std::to_string(1 + random() % 20);
      }
      sqlite3_bind_text(st, 1, kDevices[random() % 3], -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, kSites[random() % 10], -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, event.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, target.c_str(), -1, SQLITE_TRANSIENT);
      check(db, sqlite3_step(st), "upsert");
      sqlite3_reset(st);
    }
    if (batch > 1) exec(db, "COMMIT");
    rows += batch;
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::printf("%.0f\n", rows / took);
  return 0;
}
