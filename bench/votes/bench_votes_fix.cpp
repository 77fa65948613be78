// Fixing a date finding of many votes: the "poll-fixed" starts of every vote
// for three matching start nodes (one job each, written in one transaction),
// against the same number of rows of the same size inserted straight into
// the job table in one transaction, in the same run. Prints the median time
// of each and the ratio.
// Usage: bench_votes_fix DATA_DIR VOTES ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/server.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_votes_fix DATA_DIR VOTES ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int votes = std::max(1, std::atoi(argv[2]));
  const int rounds = std::max(1, std::atoi(argv[3]));
  auto st = store::Store::Open(dir + "/velmora.db");
  server::Config cfg;
  cfg.DataDir = dir;
  cfg.PublicURL = "https://forms.example.org";
  auto srv = server::New(*st, cfg);

  store::Poll p;
  p.Name = "Sommerfest";
  p.TimeZone = "Europe/Berlin";
  p.Lang = "en";
  p.Slots.text =
      R"([{"id":"t_a","date":"2030-01-10","start":"19:00","end":"22:00"},)"
      R"({"id":"t_b","date":"2030-01-11","start":"18:00"},{"id":"t_c","date":"2030-01-12"}])";
  p.Settings.text = R"({"maybe":true})";
  st->CreatePoll(p);
  for (int i = 0; i < votes; ++i) {
    store::PollVote v;
    v.PollID = p.ID;
    v.Name = fmt::format("Participant {}", i);
    v.Email = fmt::format("p{}@example.org", i);
    v.Answers.text = R"({"t_a":"yes","t_c":"maybe"})";
    st->CreatePollVote(v);
  }
  const std::string settings[] = {R"("")", std::to_string(p.ID), fmt::format(R"("{}")", p.ID)};
  for (const std::string& poll : settings) {
    store::Flow f;
    f.Name = "fixed " + poll;
    f.Enabled = true;
    f.Graph.text = fmt::format(
        R"({{"nodes":[{{"id":"s","type":"poll-fixed","config":{{"poll":{}}}}},)"
        R"({{"id":"d","type":"debug","config":{{}}}}],"wires":[{{"from":"s","out":0,"to":"d"}}]}})",
        poll);
    st->CreateFlow(f);
  }
  st->SetPollStatus(p.ID, "fixed", "t_a");
  const std::int64_t flowID = st->ListFlows().front().ID;

  const auto clear = [&] {
    store::Tx tx(*st);
    tx.exec("DELETE FROM flow_jobs");
    tx.commit();
  };
  const auto jobs = [&] {
    return st->query("SELECT count(*) FROM flow_jobs").front().get<std::int64_t>(0);
  };
  const std::int64_t want = 3 * static_cast<std::int64_t>(votes);
  std::vector<double> fixes, raws;
  for (int round = 0; round <= rounds; ++round) {
    clear();
    auto start = Clock::now();
    srv->startFixedFlows(p.ID);
    const double fix = ms(Clock::now() - start);
    if (jobs() != want) {
      std::fprintf(stderr, "bench_votes_fix: %lld jobs, not %lld\n", static_cast<long long>(jobs()),
                   static_cast<long long>(want));
      return 1;
    }
    // The raw rows carry a real job's message, so both write the same bytes.
    const std::string msg =
        st->query("SELECT msg FROM flow_jobs LIMIT 1").front().get<std::string>(0);
    clear();
    start = Clock::now();
    {
      store::Tx tx(*st);
      for (std::int64_t i = 0; i < want; ++i) {
        tx.exec(
            "INSERT INTO flow_jobs (id, flow_id, node, msg, attempt, next_at, created_at) "
            "VALUES (?, ?, 's', ?, 0, 0, 0)",
            store::NewID("j_"), flowID, msg);
      }
      tx.commit();
    }
    const double raw = ms(Clock::now() - start);
    if (round > 0) {  // the first round warms up
      fixes.push_back(fix);
      raws.push_back(raw);
    }
  }
  const double fix = median(fixes);
  const double raw = median(raws);
  std::printf("fixing a date finding of %d votes, 3 matching start nodes: %.1f ms\n", votes, fix);
  std::printf("%lld raw inserts of the same rows in one transaction: %.1f ms\n",
              static_cast<long long>(want), raw);
  std::printf("fixing: %.2f times the raw inserts (goal at most 3)\n", fix / raw);
  srv.reset();
  st->Close();
  return fix / raw <= 3 ? 0 : 1;
}
