// The retention pass of date findings (`purgePolls`) against a plain SELECT
// of the same rows, in the same run. The date findings are closed or fixed
// long after now minus their retention, so none is due and the pass only
// reads and decides; half of them have one of two attached forms, which the
// pass has to read to know whether they still count. Prints the median time
// of each and the ratio.
// Usage: bench_polls DATA_DIR POLLS ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "json/writer.hpp"
#include "poll_forms.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "timing.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using bench::medianMS;
using bench::pollForm;

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_polls DATA_DIR POLLS ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int polls = std::max(1, std::atoi(argv[2]));
  const int rounds = std::max(1, std::atoi(argv[3]));
  auto st = store::Store::Open(dir + "/velmora.db");
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  const std::int64_t forms[] = {pollForm(*st, "order"), pollForm(*st, "apply")};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string slots =
      R"([{"id":"t_a","date":"2030-01-10","start":"19:00"},{"id":"t_b","date":"2030-01-11"}])";
  {
    store::Tx tx(*st);
    for (int i = 0; i < polls; ++i) {
      // Fixed with a form whose deadline lies ahead, or closed an hour ago.
      const bool withForm = i % 2 == 0;
      const std::string settings =
          withForm ? fmt::format(R"({{"maybe":true,"form":{},"form_until":"2030-01-01T12:00"}})",
                                 forms[i % 4 / 2])
                   : std::string(R"({"maybe":true,"retention_days":30})");
      tx.exec(
          "INSERT INTO polls (token, name, timezone, slots, settings, status, final_slot, "
          "status_at, created_at, updated_at) VALUES (?, ?, 'Europe/Berlin', ?, ?, ?, 't_a', ?, "
          "?, ?)",
          fmt::format("token{}", i), fmt::format("Poll {}", i), slots, settings,
          withForm ? "fixed" : "closed", now - 3600, now - 7200, (now - 7200) * 1000);
    }
    tx.commit();
  }

  std::int64_t deleted = 0;
  const double pass = medianMS(rounds, [&] { deleted += srv->purgePolls(); });
  std::size_t rows = 0;
  const double select = medianMS(rounds, [&] {
    rows = st->query(
                 "SELECT p.id, p.token, p.name, p.description, p.location, p.timezone, p.lang, "
                 "p.slots, p.settings, p.password_hash, p.status, p.final_slot, p.status_at, "
                 "p.created_at, p.updated_at, p.updated_by FROM polls p")
               .size();
  });
  if (deleted != 0 || rows != static_cast<std::size_t>(polls)) {
    std::fprintf(stderr, "bench_polls: the pass deleted %lld, the select read %zu\n",
                 static_cast<long long>(deleted), rows);
    return 1;
  }
  std::printf("retention pass over %d date findings (half with a form, none due): %.1f ms\n", polls,
              pass);
  std::printf("plain SELECT of the same rows: %.1f ms\n", select);
  std::printf("pass: %.2f times the SELECT (goal at most 3)\n", pass / select);
  srv.reset();
  st->Close();
  return 0;
}
