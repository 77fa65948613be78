// The ceiling of the submission benchmark: single-row transactions straight on
// SQLite with the server's settings (WAL, synchronous FULL, secure delete),
// each inserting one row shaped like a submission without files (a random id,
// answers and meta data of the benchmark's size) into a table with the
// submissions' index, from one thread with one prepared statement. Prints the
// rate in rows per second.
// Usage: bench_sqlite_submissions DATABASE_FILE SECONDS
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

void check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "bench_sqlite_submissions: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_sqlite_submissions DATABASE_FILE SECONDS\n");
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
                     "CREATE TABLE IF NOT EXISTS submissions (id TEXT PRIMARY KEY, "
                     "form_id INTEGER NOT NULL, version INTEGER NOT NULL, status TEXT NOT NULL, "
                     "data TEXT NOT NULL, meta TEXT NOT NULL, created_at INTEGER NOT NULL, "
                     "updated_at INTEGER NOT NULL); "
                     "CREATE INDEX IF NOT EXISTS submissions_form "
                     "ON submissions(form_id, created_at)",
                     nullptr, nullptr, nullptr),
        "set up");
  sqlite3_stmt* st = nullptr;
  check(db,
        sqlite3_prepare_v2(
            db,
            "INSERT INTO submissions VALUES (?, 1, 1, 'complete', "
            "'{\"email\":\"ada@example.org\",\"message\":\"Hello from the benchmark\",\"name\":"
            "\"Ada\"}', '{\"end\":null,\"hidden\":{},\"page\":null,\"utm\":{}}', 1700000000, "
            "1700000000)",
            -1, &st, nullptr),
        "prepare");

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + seconds;
  long rows = 0;
  std::mt19937_64 random(std::random_device{}());
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  while (std::chrono::steady_clock::now() < end) {
    char id[19] = "s_";
    for (int i = 2; i < 18; ++i) id[i] = alphabet[random() % 32];
    sqlite3_bind_text(st, 1, id, 18, SQLITE_STATIC);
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
