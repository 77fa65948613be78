// The file list against the bare work of its usage, in the same run:
// GET /api/v1/images over F files and N forms, each with a draft and a
// published version holding option images and addresses of files, called
// through the server's front in process as a signed-in user (the access
// wrapper, the store, the usage of every file from every form and theme, and
// the JSON answer); and, bare, one SELECT of the same definitions scanned
// with the same address pattern. Prints both medians and the ratio (the goal
// is at most 2).
// Usage: bench_files DATA_DIR FILES FORMS ROUNDS
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <fmt/format.h>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/inprocess.hpp"
#include "json/writer.hpp"
#include "server/files/files.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "timing.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_files: %s\n", what.c_str());
  std::exit(1);
}

// A draft of three steps: a choice field whose four options show library
// images, an HTML field with a picture and a download link, and ordinary
// fields; `n` shifts the files it names.
std::string definitionOf(int n, int files) {
  forms::Definition d = forms::NewIn("en");
  d.Steps.clear();
  for (int s = 0; s < 3; ++s) {
    forms::Step& step = d.Steps.emplace_back();
    step.ID = fmt::format("s{}", s);
    step.Title = "About you";
    forms::Field& choice = step.Fields.emplace_back();
    choice.ID = fmt::format("c{}", s);
    choice.Type = "radio";
    choice.Key = fmt::format("choice{}", s);
    choice.Label = fmt::format("Pick one for form {}", n);
    choice.Display = "tiles";
    for (int o = 0; o < 4; ++o) {
      choice.Options.push_back(forms::Option{fmt::format("o{}", o), fmt::format("Option {}", o),
                                             1 + (n * 7 + s * 4 + o) % files});
    }
    forms::Field& html = step.Fields.emplace_back();
    html.ID = fmt::format("h{}", s);
    html.Type = "html";
    html.HTML = fmt::format(
        "<p>Read the <a href=\"https://forms.example/dl/{}/guide.pdf\">guide</a> first.</p>"
        "<img src=\"https://forms.example/img/{}\" alt=\"\">",
        1 + (n * 3 + s) % files, 1 + (n * 5 + s) % files);
    for (int k = 0; k < 3; ++k) {
      forms::Field& f = step.Fields.emplace_back();
      f.ID = fmt::format("f{}_{}", s, k);
      f.Type = k == 1 ? "email" : "text";
      f.Key = fmt::format("q{}_{}", s, k);
      f.Label = fmt::format("Question {} of form {}", s * 3 + k, n);
    }
  }
  return json::encode(forms::Parse(json::encode(d)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_files DATA_DIR FILES FORMS ROUNDS\n");
    return 2;
  }
  util::tuneAllocator();
  const std::string dir = argv[1];
  const int fileCount = std::max(1, std::atoi(argv[2]));
  const int formCount = std::atoi(argv[3]);
  const int rounds = std::max(1, std::atoi(argv[4]));

  auto st = store::Store::Open(dir + "/velmora.db");
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  std::fprintf(stderr, "filling %d files and %d forms ...\n", fileCount, formCount);
  {
    store::Tx tx(*st);
    for (int i = 0; i < fileCount; ++i) {
      store::Image img;
      img.Name = fmt::format("picture-{}.png", i);
      img.Type = i % 5 == 0 ? "application/pdf" : "image/png";
      img.Size = 100000 + i;
      st->CreateImage(tx, img);
    }
    tx.commit();
  }
  for (int i = 0; i < formCount; ++i) {
    const std::string published = definitionOf(i, fileCount);
    const std::string draft = definitionOf(i + 1, fileCount);
    const store::Form f =
        st->CreateForm(fmt::format("form-{}", i), fmt::format("Form {}", i), published, "bench");
    st->PublishForm(f.ID, published, f.DraftUpdatedAt, "bench");
    store::FormUpdate u;
    u.Draft = draft;
    st->UpdateForm(f.ID, u);
  }
  st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);

  std::size_t answerBytes = 0;
  const double list = bench::medianMS(rounds, [&] {
    http::Call c;
    c.target = "/api/v1/images";
    c.headers = {{"Cookie", cookie}};
    const auto got = http::dispatchInProcess(
        [&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c));
    if (got.status != 200) fail(fmt::format("GET /api/v1/images answered {}", got.status));
    answerBytes = got.body.size();
  });
  std::size_t found = 0;
  const double bare = bench::medianMS(rounds, [&] {
    std::set<std::int64_t> ids;
    for (const store::Row& r :
         st->query("SELECT f.draft, COALESCE(v.definition, '') FROM forms f "
                   "LEFT JOIN form_versions v ON v.form_id = f.id AND v.version = f.version")) {
      server::textFiles(r.get<std::string>(0), ids);
      server::textFiles(r.get<std::string>(1), ids);
    }
    found = ids.size();
  });

  std::printf("%-62s %9.2f ms\n",
              fmt::format("GET /api/v1/images ({} files, {} forms, {} KB)", fileCount, formCount,
                          answerBytes / 1024)
                  .c_str(),
              list);
  std::printf("%-62s %9.2f ms\n",
              fmt::format("SELECT of the definitions, pattern scan ({} ids)", found).c_str(), bare);
  const double ratio = bare > 0 ? list / bare : 0.0;
  std::printf("%-62s %9.2f x (goal: at most 2)\n", "ratio", ratio);
  srv.reset();
  st->Close();
  return ratio <= 2 ? 0 : 1;
}
