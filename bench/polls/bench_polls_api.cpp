// The list of date findings (GET /api/v1/polls through the server's front)
// against a plain SELECT of the same rows with their vote counts, in the
// same run. Half of the date findings have one of two attached forms, which
// the list reads to give each its state and planned deletion. Prints the
// median time of each and the ratio.
// Usage: bench_polls_api DATA_DIR POLLS ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/inprocess.hpp"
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
    std::fprintf(stderr, "usage: bench_polls_api DATA_DIR POLLS ROUNDS\n");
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
  const std::string slots =
      R"([{"id":"t_a","date":"2030-01-10","start":"19:00"},{"id":"t_b","date":"2030-01-11"}])";
  {
    store::Tx tx(*st);
    for (int i = 0; i < polls; ++i) {
      const std::string settings =
          i % 2 == 0 ? fmt::format(R"({{"maybe":true,"form":{}}})", forms[i % 4 / 2])
                     : std::string(R"({"maybe":true,"retention_days":30})");
      // A fresh database numbers the date findings from 1.
      tx.exec(
          "INSERT INTO polls (token, name, timezone, slots, settings, status, created_at, "
          "updated_at) VALUES (?, ?, 'Europe/Berlin', ?, ?, 'open', ?, ?)",
          fmt::format("token{}", i), fmt::format("Poll {}", i), slots, settings, 1000 + i,
          (1000 + i) * 1000);
      for (int v = 0; v < 3; ++v) {
        tx.exec(
            "INSERT INTO poll_votes (id, poll_id, name, created_at, updated_at) VALUES (?, ?, "
            "'Ann', 1, 1)",
            fmt::format("v_{:016}", i * 3 + v), i + 1);
      }
    }
    tx.commit();
  }
  st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);

  std::size_t bytes = 0;
  const double list = medianMS(rounds, [&] {
    http::Call c;
    c.target = "/api/v1/polls";
    c.headers = {{"Cookie", cookie}};
    const auto got = http::dispatchInProcess(
        [&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c));
    if (got.status != 200) {
      std::fprintf(stderr, "GET /api/v1/polls answered %d\n", got.status);
      std::exit(1);
    }
    bytes = got.body.size();
  });
  std::size_t rows = 0;
  const double select = medianMS(rounds, [&] {
    rows = st->query(
                 "SELECT p.id, p.token, p.name, p.description, p.location, p.timezone, p.lang, "
                 "p.slots, p.settings, p.password_hash, p.status, p.final_slot, p.status_at, "
                 "p.created_at, p.updated_at, p.updated_by, "
                 "(SELECT COUNT(*) FROM poll_votes v WHERE v.poll_id = p.id) "
                 "FROM polls p ORDER BY p.created_at DESC, p.id DESC")
               .size();
  });
  if (rows != static_cast<std::size_t>(polls)) {
    std::fprintf(stderr, "bench_polls_api: the select read %zu\n", rows);
    return 1;
  }
  std::printf("GET /api/v1/polls, %d date findings, half with a form (%zu KB): %.1f ms\n", polls,
              bytes / 1024, list);
  std::printf("plain SELECT of the same rows with their vote counts: %.1f ms\n", select);
  std::printf("list: %.2f times the SELECT (goal at most 3)\n", list / select);
  srv.reset();
  st->Close();
  return 0;
}
