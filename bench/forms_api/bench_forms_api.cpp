// The form list and the submission search, each against the same SELECT run
// straight on the database with SQLite's own interface in the same run.
//  - GET /api/v1/forms over N forms (half of them published), called through
//    the server's front in process, as a signed-in user: the access wrapper,
//    the store, the form engine reading every draft, and the JSON answer.
//  - A search over M submissions of one form through the store's submission
//    list (count and first page), whose route comes with the submissions
//    administration.
// Prints the median time of each, its baseline and the ratio.
// Usage: bench_forms_api DATA_DIR FORMS SUBMISSIONS ROUNDS
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/inprocess.hpp"
#include "json/writer.hpp"
#include "server/connections/connections.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_forms_api: %s\n", what.c_str());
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

// A draft as the editor makes them: a few steps of ordinary fields.
std::string draftOf(int n) {
  forms::Definition d = forms::NewIn(n % 2 == 0 ? "en" : "de");
  d.Steps.clear();
  const char* types[] = {"text", "email", "select", "textarea", "number"};
  for (int s = 0; s < 3; ++s) {
    forms::Step& step = d.Steps.emplace_back();
    step.ID = fmt::format("s{}", s);
    step.Title = "About you";
    for (int k = 0; k < 4; ++k) {
      forms::Field& f = step.Fields.emplace_back();
      f.ID = fmt::format("f{}_{}", s, k);
      f.Type = types[(s * 4 + k) % std::size(types)];
      f.Key = fmt::format("q{}_{}", s, k);
      f.Label = fmt::format("Question {} of form {}", s * 4 + k, n);
      f.Required = k == 0;
      if (f.Type == "select") {
        for (int o = 0; o < 4; ++o) {
          f.Options.push_back(forms::Option{fmt::format("o{}", o), fmt::format("Option {}", o), 0});
        }
      }
    }
  }
  return json::encode(forms::Parse(json::encode(d)));
}

void fillForms(store::Store& st, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string draft = draftOf(i);
    const store::Form f =
        st.CreateForm(fmt::format("form-{}", i), fmt::format("Form {}", i), draft, "bench");
    if (i % 2 == 0) st.PublishForm(f.ID, draft, f.DraftUpdatedAt, "bench");
  }
}

// Answers of a contact form; one in a thousand mentions the word searched.
void fillSubmissions(store::Store& st, std::int64_t formID, int count) {
  const char* words[] = {"delivery", "invoice", "question", "garden", "window",  "kitchen",
                         "weekend",  "offer",   "repair",   "colour", "morning", "station"};
  std::mt19937 random(7);
  store::Tx tx(st);
  for (int i = 0; i < count; ++i) {
    std::string message;
    for (int w = 0; w < 12; ++w) {
      message += words[random() % std::size(words)];
      message += ' ';
    }
    if (i % 1000 == 0) message += "Needle";
    const std::string data =
        json::encode(boost::json::object{{"name", fmt::format("Person {}", i)},
                                         {"email", fmt::format("person{}@example.com", i)},
                                         {"message", message}});
    tx.exec(
        "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, "
        "updated_at) VALUES (?, ?, 1, 'complete', ?, '{}', ?, ?)",
        store::NewID("s_"), formID, data, 1'700'000'000 + i, 1'700'000'000 + i);
  }
  tx.commit();
}

// Runs a statement on a connection of its own to its end, reading every
// column of every row as text, as the store copies them out.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      fail("open");
    }
  }
  ~Raw() {
    for (auto* st : statements_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      fail(sqlite3_errmsg(db_));
    }
    statements_.push_back(st);
    return st;
  }

  std::size_t run(sqlite3_stmt* st) {
    std::size_t bytes = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        sqlite3_column_text(st, i);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      }
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db_));
    sqlite3_reset(st);
    return bytes;
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

void report(const char* what, double ours, const char* baseline, double theirs) {
  std::printf("%-58s %9.2f ms\n", what, ours);
  std::printf("%-58s %9.2f ms\n", baseline, theirs);
  std::printf("%-58s %9.1f x\n\n", "ratio", theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_forms_api DATA_DIR FORMS SUBMISSIONS ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int formCount = std::atoi(argv[2]);
  const int submissionCount = std::atoi(argv[3]);
  const int rounds = std::max(1, std::atoi(argv[4]));
  const std::string dbPath = dir + "/velmora.db";

  auto st = store::Store::Open(dbPath);
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  std::fprintf(stderr, "filling %d forms and %d submissions ...\n", formCount, submissionCount);
  fillForms(*st, formCount);
  const store::Form searched = st->CreateForm("contact", "Contact", draftOf(0), "bench");
  fillSubmissions(*st, searched.ID, submissionCount);
  st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);

  // ---- The form list ----
  std::size_t answerBytes = 0;
  const double list = median(rounds, [&] {
    http::Call c;
    c.target = "/api/v1/forms";
    c.headers = {{"Cookie", cookie}};
    const auto got = http::dispatchInProcess(
        [&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c));
    if (got.status != 200) fail(fmt::format("GET /api/v1/forms answered {}", got.status));
    answerBytes = got.body.size();
  });
  Raw raw(dbPath);
  sqlite3_stmt* listSQL = raw.prepare(
      "SELECT f.id, f.key, f.name, f.draft_updated_at, f.draft_updated_by, f.version, "
      "f.created_at, COALESCE(v.published_at, 0), COALESCE(v.definition, ''), f.draft, "
      "f.retention_days, f.partial_retention_days, "
      "(SELECT COUNT(*) FROM submissions s WHERE s.form_id = f.id) "
      "FROM forms f LEFT JOIN form_versions v ON v.form_id = f.id AND v.version = f.version "
      "ORDER BY f.draft_updated_at DESC, f.id DESC");
  const double listRaw = median(rounds, [&] { raw.run(listSQL); });
  report(
      fmt::format("GET /api/v1/forms, {} forms ({} KB answer)", formCount + 1, answerBytes / 1024)
          .c_str(),
      list, "the same SELECT, straight on SQLite", listRaw);

  // ---- The submission search ----
  store::SubmissionQuery q;
  q.FormID = searched.ID;
  q.Search = "needle";
  q.Limit = 50;
  std::int64_t total = 0;
  const double search = median(rounds, [&] { total = st->ListSubmissions(q).Total; });
  if (total != (submissionCount + 999) / 1000) fail(fmt::format("search found {}", total));
  sqlite3_stmt* countSQL = raw.prepare(
      "SELECT COUNT(*) FROM submissions WHERE 1 = 1 AND form_id = ?1 "
      "AND (data LIKE ?2 ESCAPE '\\' OR id = ?3)");
  sqlite3_stmt* pageSQL = raw.prepare(
      "SELECT id, form_id, version, status, data, meta, created_at, updated_at FROM submissions "
      "WHERE 1 = 1 AND form_id = ?1 AND (data LIKE ?2 ESCAPE '\\' OR id = ?3) "
      "ORDER BY created_at DESC, rowid DESC LIMIT 50 OFFSET 0");
  for (sqlite3_stmt* s : {countSQL, pageSQL}) {
    sqlite3_bind_int64(s, 1, searched.ID);
    sqlite3_bind_text(s, 2, "%needle%", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, "needle", -1, SQLITE_STATIC);
  }
  const double searchRaw = median(rounds, [&] {
    raw.run(countSQL);
    raw.run(pageSQL);
  });
  report(fmt::format("search of {} submissions ({} found, first page)", submissionCount, total)
             .c_str(),
         search, "the same two SELECTs, straight on SQLite", searchRaw);

  srv.reset();
  st->Close();
  return 0;
}
