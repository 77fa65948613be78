// The theme list against parsing what it reads, in the same run: GET
// /api/v1/themes over T themes, N forms (a draft and a published version
// each, naming some of the themes) and P date findings (their settings
// naming some), called through the server's front in process as a signed-in
// user (the access wrapper, the store, the usage of every theme and the JSON
// answer); and, bare, the JSON parser reading those same 2 N definitions and
// P settings once each, as the list does. Prints both medians and the ratio
// (the goal is at most 1.5).
// Usage: bench_themes DATA_DIR THEMES FORMS POLLS ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/inprocess.hpp"
#include "json/writer.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_themes: %s\n", what.c_str());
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

// A definition of three steps of ordinary fields under the theme, written
// as the editor stores it.
std::string definitionOf(int n, std::int64_t theme) {
  forms::Definition d = forms::NewIn("en");
  d.Settings.Theme = theme;
  d.Steps.clear();
  const char* types[] = {"text", "email", "select", "textarea", "number", "rating"};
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
      if (f.Type == "select") {
        for (int o = 0; o < 4; ++o) {
          f.Options.push_back(forms::Option{fmt::format("o{}", o), fmt::format("Option {}", o), 0});
        }
      }
    }
  }
  return json::encode(forms::Parse(json::encode(d)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_themes DATA_DIR THEMES FORMS POLLS ROUNDS\n");
    return 2;
  }
  // The allocator as the server sets it, before any thread starts.
  util::tuneAllocator();
  const std::string dir = argv[1];
  const int themeCount = std::max(1, std::atoi(argv[2]));
  const int formCount = std::atoi(argv[3]);
  const int pollCount = std::atoi(argv[4]);
  const int rounds = std::max(1, std::atoi(argv[5]));

  auto st = store::Store::Open(dir + "/velmora.db");
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  std::fprintf(stderr, "filling %d themes, %d forms and %d date findings ...\n", themeCount,
               formCount, pollCount);
  std::vector<std::int64_t> themes;
  for (int i = 0; i < themeCount; ++i) {
    store::Theme t;
    t.Name = fmt::format("Theme {}", i);
    t.Settings.text = R"({"accent":"#1e40af","font":"serif","radius":6,"shadow":"soft"})";
    t.CSS = ".vl-card { letter-spacing: 0.01em; }";
    st->CreateTheme(t);
    themes.push_back(t.ID);
  }
  std::vector<std::string> texts;
  for (int i = 0; i < formCount; ++i) {
    // The published version and the draft name different themes; every
    // fourth form none.
    const std::int64_t a = i % 4 == 0 ? 0 : themes[i % themeCount];
    const std::int64_t b = i % 4 == 0 ? 0 : themes[(i + 1) % themeCount];
    const std::string published = definitionOf(i, a);
    const std::string draft = definitionOf(i, b);
    const store::Form f =
        st->CreateForm(fmt::format("form-{}", i), fmt::format("Form {}", i), published, "bench");
    st->PublishForm(f.ID, published, f.DraftUpdatedAt, "bench");
    store::FormUpdate u;
    u.Draft = draft;
    st->UpdateForm(f.ID, u);
    texts.push_back(draft);
    texts.push_back(published);
  }
  const std::size_t definitions = texts.size();
  for (int i = 0; i < pollCount; ++i) {
    store::Poll p;
    p.Name = fmt::format("Date finding {}", i);
    p.TimeZone = "Europe/Berlin";
    p.Settings.text =
        fmt::format(R"({{"maybe":true,"theme":{},"visibility":"names","retention_days":90}})",
                    i % 3 == 0 ? 0 : themes[i % themeCount]);
    st->CreatePoll(p);
    texts.push_back(p.Settings.text);
  }
  st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);

  std::size_t answerBytes = 0;
  const double list = median(rounds, [&] {
    http::Call c;
    c.target = "/api/v1/themes";
    c.headers = {{"Cookie", cookie}, {"Host", "bench.test"}};
    const auto got = http::dispatchInProcess(
        [&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c));
    if (got.status != 200) fail(fmt::format("GET /api/v1/themes answered {}", got.status));
    answerBytes = got.body.size();
  });
  // Bare, two ways: the form engine reading each definition (as the field
  // type list's benchmark counts it) with the JSON parser reading each date
  // finding's settings; and the JSON parser alone reading all of them.
  std::size_t values = 0;
  const double bare = median(rounds, [&] {
    values = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      values += i < definitions ? forms::Parse(texts[i]).FieldCount()
                                : boost::json::parse(texts[i]).as_object().size();
    }
  });
  const double plain = median(rounds, [&] {
    for (const std::string& text : texts) values += boost::json::parse(text).as_object().size();
  });

  std::printf("%-64s %9.2f ms\n",
              fmt::format("GET /api/v1/themes ({} themes, {} forms, {} date findings, {} KB)",
                          themeCount, formCount, pollCount, answerBytes / 1024)
                  .c_str(),
              list);
  std::printf("%-64s %9.2f ms\n",
              fmt::format("the same {} definitions and {} settings parsed bare", definitions,
                          texts.size() - definitions)
                  .c_str(),
              bare);
  std::printf("%-64s %9.2f ms\n", "the same texts through the JSON parser alone", plain);
  const double ratio = list / bare;
  std::printf("ratio %.2f (goal: at most 1.5); against the JSON parser alone %.2f\n", ratio,
              list / plain);
  return ratio <= 1.5 ? 0 : 1;
}
