// The baseline of the store's write benchmark: single-row inserts, each its
// own transaction synced to the disk before the next (WAL, synchronous FULL:
// the durability the server gives every change), into a table shaped like the
// API tokens, from one thread with one prepared statement. Prints the rate in
// rows per second.
// Usage: bench_sqlite_writes DATABASE_FILE SECONDS
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

void check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "bench_sqlite_writes: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_sqlite_writes DATABASE_FILE SECONDS\n");
    return 2;
  }
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  sqlite3* db = nullptr;
  check(db, sqlite3_open(argv[1], &db), "open");
  check(db,
        sqlite3_exec(db,
                     "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON; "
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                     "PRAGMA secure_delete = ON; "
                     "CREATE TABLE IF NOT EXISTS tokens (id INTEGER PRIMARY KEY, "
                     "name TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE, prefix TEXT NOT NULL, "
                     "can_write INTEGER NOT NULL, created_at INTEGER NOT NULL)",
                     nullptr, nullptr, nullptr),
        "set up");
  sqlite3_stmt* st = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO tokens (name, token_hash, prefix, can_write, created_at) "
                           "VALUES ('bench', ?, 'vl_abcdefg', 1, 1700000000)",
                           -1, &st, nullptr),
        "prepare");

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + seconds;
  long rows = 0;
  std::mt19937_64 random(std::random_device{}());
  while (std::chrono::steady_clock::now() < end) {
    // A random 64-character key, like the hash of a token: it lands anywhere
    // in the unique index, as a token's does.
    char hash[65];
    std::snprintf(
        hash, sizeof hash, "%016llx%016llx%016llx%016llx",
        static_cast<unsigned long long>(random()), static_cast<unsigned long long>(random()),
        static_cast<unsigned long long>(random()), static_cast<unsigned long long>(random()));
    sqlite3_bind_text(st, 1, hash, 64, SQLITE_STATIC);
    check(db, sqlite3_step(st), "insert");
    sqlite3_reset(st);
    ++rows;
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::printf("%.0f\n", rows / took);
  return 0;
}
