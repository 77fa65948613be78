// The field type list against parsing the definitions it reads, in the same
// run: GET /api/v1/field-types over T field types and N forms, each with a
// draft and a published version that use some of the types, called through
// the server's front in process as a signed-in user (the access wrapper, the
// store, the form engine reading every draft and latest version, and the
// JSON answer); and, bare, the form engine parsing those same 2 N definition
// texts once each, as the list does. Prints both medians and the ratio (the
// goal is at most 1.5).
// Usage: bench_fieldtypes DATA_DIR TYPES FORMS ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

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
  std::fprintf(stderr, "bench_fieldtypes: %s\n", what.c_str());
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

// A draft of three steps of ordinary fields and two custom fields of the
// types `a` and `b`, written as the editor stores it.
std::string draftOf(int n, int a, int b) {
  forms::Definition d = forms::NewIn("en");
  d.Steps.clear();
  const char* types[] = {"text", "email", "select", "textarea", "number", "custom"};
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
      if (f.Type == "custom") {
        f.Custom = fmt::format("type-{}", s == 0 ? a : b);
        f.ValueType = "text";
      }
    }
  }
  return json::encode(forms::Parse(json::encode(d)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_fieldtypes DATA_DIR TYPES FORMS ROUNDS\n");
    return 2;
  }
  // The allocator as the server sets it, before any thread starts.
  util::tuneAllocator();
  const std::string dir = argv[1];
  const int typeCount = std::max(1, std::atoi(argv[2]));
  const int formCount = std::atoi(argv[3]);
  const int rounds = std::max(1, std::atoi(argv[4]));

  auto st = store::Store::Open(dir + "/velmora.db");
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  std::fprintf(stderr, "filling %d field types and %d forms ...\n", typeCount, formCount);
  for (int i = 0; i < typeCount; ++i) {
    store::FieldType t;
    t.Key = fmt::format("type-{}", i);
    t.Name = fmt::format("Type {}", i);
    t.Tag = "vl-" + t.Key;
    t.ValueType = "text";
    t.Source = "editor";
    t.Code = std::string(2000, 'x');
    st->CreateFieldType(t);
  }
  std::vector<std::string> texts;
  for (int i = 0; i < formCount; ++i) {
    // The published version and the draft differ in their second type.
    const std::string published = draftOf(i, i % typeCount, (i + 1) % typeCount);
    const std::string draft = draftOf(i, i % typeCount, (i + 2) % typeCount);
    const store::Form f =
        st->CreateForm(fmt::format("form-{}", i), fmt::format("Form {}", i), published, "bench");
    st->PublishForm(f.ID, published, f.DraftUpdatedAt, "bench");
    store::FormUpdate u;
    u.Draft = draft;
    st->UpdateForm(f.ID, u);
    texts.push_back(draft);
    texts.push_back(published);
  }
  st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);

  std::size_t answerBytes = 0;
  const double list = median(rounds, [&] {
    http::Call c;
    c.target = "/api/v1/field-types";
    c.headers = {{"Cookie", cookie}};
    const auto got = http::dispatchInProcess(
        [&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c));
    if (got.status != 200) fail(fmt::format("GET /api/v1/field-types answered {}", got.status));
    answerBytes = got.body.size();
  });
  std::size_t fields = 0;
  const double bare = median(rounds, [&] {
    fields = 0;
    for (const std::string& text : texts) fields += forms::Parse(text).FieldCount();
  });

  std::printf("%-58s %9.2f ms\n",
              fmt::format("GET /api/v1/field-types ({} types, {} forms, {} KB)", typeCount,
                          formCount, answerBytes / 1024)
                  .c_str(),
              list);
  std::printf(
      "%-58s %9.2f ms\n",
      fmt::format("forms::Parse of the {} definitions ({} fields)", texts.size(), fields).c_str(),
      bare);
  const double ratio = bare > 0 ? list / bare : 0.0;
  std::printf("%-58s %9.2f x (goal: at most 1.5)\n", "ratio", ratio);
  srv.reset();
  st->Close();
  return ratio <= 1.5 ? 0 : 1;
}
