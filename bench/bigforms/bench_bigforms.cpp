// One form with many submissions (1,000,000 by default): what an
// administrator's pages cost there, against the bare SQL of the same answer
// run straight on the database with SQLite's own interface in the same run.
//  - a list page of 50, the first and at offset 900,000: the store's list
//    (total and page) against the page's SELECT alone;
//  - one submission by id: the store's submission with its files and its
//    form against the SELECTs of that row, its files and its form's key;
//  - a search for a submission id: the store's list (total and page) against
//    a primary-key lookup of that id.
// Each also runs through the server's front in process as a signed-in user
// (access check, JSON answer), printed with its ratio to the same bare SQL.
// Prints the median time per call of each and the ratios.
// Usage: bench_bigforms DATA_DIR SUBMISSIONS ROUNDS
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

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_bigforms: %s\n", what.c_str());
  std::exit(1);
}

// The median over `rounds` of the mean time of `reps` calls, in
// milliseconds, after one warm-up call.
double perCall(int rounds, int reps, const std::function<void()>& run) {
  run();
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    for (int r = 0; r < reps; ++r) run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / reps);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

const std::string kDefinition = R"({"steps":[{"id":"s1","title":"About you","fields":[)"
                                R"({"id":"f1","type":"text","key":"name","label":"Name"},)"
                                R"({"id":"f2","type":"email","key":"email","label":"E-mail"},)"
                                R"({"id":"f3","type":"text","key":"ref","label":"Reference"}]}]})";

// Every 10,000th submission names an earlier one in its answers, as a
// reference field would; the last such earlier one is returned, with the
// number of answers that name it.
struct Filled {
  std::int64_t formID = 0;
  std::string named;
  std::string plain;
};

Filled fill(store::Store& st, int count) {
  store::Form f = st.CreateForm("big", "Big", kDefinition, "bench");
  st.PublishForm(f.ID, kDefinition, f.DraftUpdatedAt, "bench");
  Filled out;
  out.formID = f.ID;
  store::Tx tx(st);
  std::string previous;
  for (int i = 0; i < count; ++i) {
    const std::string id = store::NewID("s_");
    std::string data = fmt::format(R"({{"name":"Person {}","email":"person{}@example.com")", i, i);
    if (i % 10'000 == 9'999 && !previous.empty()) {
      data += fmt::format(R"(,"ref":"{}")", previous);
      out.named = previous;
    }
    data += "}";
    // Three submissions a second: equal times are common.
    tx.exec(
        "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, "
        "updated_at) VALUES (?, ?, 1, 'complete', ?, '{}', ?, ?)",
        id, f.ID, data, 1'700'000'000 + i / 3, 1'700'000'000 + i / 3);
    if (i % 10'000 == 5'000) previous = id;
    if (i == count / 2) out.plain = id;
  }
  tx.commit();
  if (out.named.empty()) out.named = out.plain;
  return out;
}

// A prepared statement straight on SQLite, stepped to its end with every
// column read.
class Bare {
 public:
  Bare(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
  ~Bare() { sqlite3_finalize(st_); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  int run(const std::function<void(sqlite3_stmt*)>& bind) {
    bind(st_);
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < sqlite3_column_count(st_); ++i) sqlite3_column_text(st_, i);
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db_));
    sqlite3_reset(st_);
    return rows;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

void bindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_bigforms DATA_DIR SUBMISSIONS ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  const int rounds = std::max(1, std::atoi(argv[3]));
  const std::string dbPath = dir + "/velmora.db";
  const int deep = std::max(0, std::min(900'000, count - 50));

  auto st = store::Store::Open(dbPath);
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  std::fprintf(stderr, "filling %d submissions ...\n", count);
  const Filled data = fill(*st, count);
  st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);

  const auto front = [&](const std::string& target) {
    http::Call c;
    c.target = target;
    c.headers = {{"Cookie", cookie}, {"Host", "bench.example"}};
    http::Request r = http::makeRequest(std::move(c));
    http::Response w;
    http::serveGuarded([&](http::Response& res, http::Request& req) { srv->ServeHTTP(res, req); },
                       w, r);
    if (w.status() != 200) fail(fmt::format("{} answered {}: {}", target, w.status(), w.body()));
  };

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fail("open");
  }
  Bare page(db,
            "SELECT id, form_id, version, status, data, meta, created_at, updated_at "
            "FROM submissions WHERE form_id = ? ORDER BY created_at DESC, rowid DESC "
            "LIMIT 50 OFFSET ?");
  Bare byID(db,
            "SELECT id, form_id, version, status, data, meta, created_at, updated_at "
            "FROM submissions WHERE id = ?");
  Bare files(db,
             "SELECT id, field_key, name, size, type FROM submission_files "
             "WHERE submission_id = ? ORDER BY rowid");
  Bare formKey(db, "SELECT key FROM forms WHERE id = ?");

  const auto barePage = [&](int offset) {
    return [&, offset] {
      page.run([&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, data.formID);
        sqlite3_bind_int(s, 2, offset);
      });
    };
  };
  const auto storePage = [&](int offset) {
    return [&, offset] {
      store::SubmissionQuery q;
      q.FormID = data.formID;
      q.Limit = 50;
      q.Offset = offset;
      if (st->ListSubmissions(q).Items.size() != 50) fail("a short page");
    };
  };
  const auto bareOne = [&] {
    byID.run([&](sqlite3_stmt* s) { bindText(s, 1, data.plain); });
    files.run([&](sqlite3_stmt* s) { bindText(s, 1, data.plain); });
    formKey.run([&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, data.formID); });
  };
  const auto storeOne = [&] {
    const store::Submission s = st->GetSubmission(data.plain);
    st->GetForm(s.FormID);
  };
  const auto bareKey = [&] {
    if (byID.run([&](sqlite3_stmt* s) { bindText(s, 1, data.named); }) != 1) fail("no such id");
  };
  const auto storeSearch = [&] {
    store::SubmissionQuery q;
    q.FormID = data.formID;
    q.Search = data.named;
    q.Limit = 50;
    if (st->ListSubmissions(q).Total < 1) fail("the search found nothing");
  };

  const std::string listPath = fmt::format("/api/v1/forms/{}/submissions", data.formID);
  struct Line {
    std::string what;
    double ms;
    double bareMS;
  };
  std::vector<Line> lines;
  const auto measure = [&](const std::string& what, int reps, const std::function<void()>& bare,
                           const std::function<void()>& viaStore, const std::string& target) {
    const double bareMS = perCall(rounds, reps, bare);
    lines.push_back({what + ", store", perCall(rounds, reps, viaStore), bareMS});
    lines.push_back(
        {what + ", through the front", perCall(rounds, reps, [&] { front(target); }), bareMS});
    lines.push_back({what + ", bare SQL", bareMS, bareMS});
  };
  measure("list page", 200, barePage(0), storePage(0), listPath);
  measure(fmt::format("list page at offset {}", deep), 1, barePage(deep), storePage(deep),
          listPath + fmt::format("?offset={}", deep));
  measure("one submission by id", 500, bareOne, storeOne, "/api/v1/submissions/" + data.plain);
  measure("search for a submission id", 500, bareKey, storeSearch, listPath + "?q=" + data.named);

  std::printf("one form with %d submissions, median of %d rounds\n", count, rounds);
  for (const auto& l : lines) {
    std::printf("%-58s %10.4f ms %7.2f x\n", l.what.c_str(), l.ms,
                l.bareMS > 0 ? l.ms / l.bareMS : 0.0);
  }

  sqlite3_close(db);
  srv.reset();
  st->Close();
  return 0;
}
