// The CSV export of a form's submissions against a plain SELECT of the same
// rows, run straight on the database with SQLite's own interface in the same
// run. The form has three published versions, so the columns are those of all
// three; the submissions are spread over them. The export is called through
// the server's front in process as a signed-in user, and its streamed body is
// counted and dropped, as a socket would take it.
// Prints the median time of each, the ratio, and the growth of the process's
// peak resident memory during one run of each.
// Usage: bench_export DATA_DIR SUBMISSIONS ROUNDS
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/inprocess.hpp"
#include "http/respond.hpp"
#include "json/writer.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_export: %s\n", what.c_str());
  std::exit(1);
}

// The median time of `rounds` runs, in milliseconds, after one warm-up run.
double median(int rounds, const std::function<void()>& run) {
  run();
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A value of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  fail("no " + name + " in /proc/self/status");
}

// How far the resident memory rose above where it stood before `run`, in
// kB: the peak mark is reset first, then read after.
long peakGrowthKB(const std::function<void()>& run) {
  const long before = statusKB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  run();
  return std::max(0L, statusKB("VmHWM") - before);
}

// Three versions: the newest asks for name, email and topics, the one before
// it for name and email with a nested address, the first for name and phone;
// each has a hidden source.
std::string definition(int version) {
  std::string fields = R"({"id":"f1","type":"text","key":"name","label":"Name"})";
  if (version >= 2) fields += R"(,{"id":"f2","type":"email","key":"email","label":"E-mail"})";
  if (version == 2) fields += R"(,{"id":"f4","type":"text","key":"address.city","label":"City"})";
  if (version == 3) {
    fields += R"(,{"id":"f3","type":"checkboxes","key":"topics","label":"Topics","options":[)"
              R"({"value":"pricing","label":"Pricing"},{"value":"support","label":"Support"}]})";
  }
  if (version == 1) fields += R"(,{"id":"f5","type":"tel","key":"phone","label":"Phone"})";
  fields += R"(,{"id":"h1","type":"hidden","key":"src"})";
  return R"({"steps":[{"id":"s1","title":"About you","fields":[)" + fields + "]}]}";
}

std::int64_t fillForm(store::Store& st, int count) {
  store::Form f = st.CreateForm("contact", "Contact", definition(1), "bench");
  for (int v = 1; v <= 3; ++v) {
    store::FormUpdate u;
    u.Draft = definition(v);
    f = st.UpdateForm(f.ID, u);
    st.PublishForm(f.ID, definition(v), f.DraftUpdatedAt, "bench");
  }
  std::mt19937 random(7);
  store::Tx tx(st);
  for (int i = 0; i < count; ++i) {
    const int version = 1 + i % 3;
    boost::json::object data{{"name", fmt::format("Person {}", i)}};
    if (version >= 2) data["email"] = fmt::format("person{}@example.com", i);
    if (version == 2) data["address"] = boost::json::object{{"city", "Berlin"}};
    if (version == 3) data["topics"] = boost::json::array{"pricing", "support"};
    if (version == 1) data["phone"] = fmt::format("030 {}", 100000 + random() % 900000);
    const boost::json::object meta{
        {"hidden", boost::json::object{{"src", "newsletter"}}},
        {"utm", boost::json::object{{"source", "mail"}, {"campaign", "spring"}}},
        {"page", "https://www.example.com/contact"},
        {"end", "thanks"}};
    tx.exec(
        "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, "
        "updated_at) VALUES (?, ?, ?, 'complete', ?, ?, ?, ?)",
        store::NewID("s_"), f.ID, version, json::encode(data), json::encode(meta),
        1'700'000'000 + i, 1'700'000'000 + i);
  }
  tx.commit();
  return f.ID;
}

// A body writer that counts what it is given and keeps nothing.
class Counter : public http::BodyWriter {
 public:
  void write(std::string_view data) override { bytes += data.size(); }
  std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_export DATA_DIR SUBMISSIONS ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  const int rounds = std::max(1, std::atoi(argv[3]));
  const std::string dbPath = dir + "/velmora.db";

  auto st = store::Store::Open(dbPath);
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  std::fprintf(stderr, "filling %d submissions over three versions ...\n", count);
  const std::int64_t formID = fillForm(*st, count);
  st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);

  std::size_t fileBytes = 0;
  const auto exportOnce = [&] {
    http::Call c;
    c.target = fmt::format("/api/v1/forms/{}/submissions.csv", formID);
    c.headers = {{"Cookie", cookie}, {"Host", "bench.example"}};
    http::Request r = http::makeRequest(std::move(c));
    http::Response w;
    http::serveGuarded([&](http::Response& res, http::Request& req) { srv->ServeHTTP(res, req); },
                       w, r);
    if (w.status() != 200 || !w.producer()) {
      fail(fmt::format("the export answered {}: {}", w.status(), w.body()));
    }
    Counter out;
    w.producer()(out);
    fileBytes = out.bytes;
  };

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fail("open");
  }
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, form_id, version, status, data, meta, created_at, updated_at "
                         "FROM submissions WHERE 1 = 1 AND form_id = ? "
                         "ORDER BY created_at DESC, rowid DESC",
                         -1, &select, nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(db));
  }
  sqlite3_bind_int64(select, 1, formID);
  std::size_t selectBytes = 0;
  const auto selectOnce = [&] {
    selectBytes = 0;
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      for (int i = 0; i < 8; ++i) {
        sqlite3_column_text(select, i);
        selectBytes += static_cast<std::size_t>(sqlite3_column_bytes(select, i));
      }
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(select);
  };

  // Memory first, each on a warm cache, before the timed rounds.
  selectOnce();
  exportOnce();
  const long selectKB = peakGrowthKB(selectOnce);
  const long exportKB = peakGrowthKB(exportOnce);

  const double exportMS = median(rounds, exportOnce);
  const double selectMS = median(rounds, selectOnce);

  std::printf("%-62s %9.1f ms\n",
              fmt::format("CSV export of {} submissions ({:.1f} MB file)", count,
                          static_cast<double>(fileBytes) / 1e6)
                  .c_str(),
              exportMS);
  std::printf("%-62s %9.1f ms\n",
              fmt::format("the same rows by a plain SELECT ({:.1f} MB of columns)",
                          static_cast<double>(selectBytes) / 1e6)
                  .c_str(),
              selectMS);
  std::printf("%-62s %9.1f x\n", "ratio", selectMS > 0 ? exportMS / selectMS : 0.0);
  std::printf("%-62s %9.1f MB\n", "peak resident memory growth, export",
              static_cast<double>(exportKB) / 1024);
  std::printf("%-62s %9.1f MB\n", "peak resident memory growth, plain SELECT",
              static_cast<double>(selectKB) / 1024);

  sqlite3_finalize(select);
  sqlite3_close(db);
  srv.reset();
  st->Close();
  return 0;
}
