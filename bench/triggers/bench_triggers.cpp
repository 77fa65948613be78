// What workflows cost the public road when the instance holds many of them:
// two real servers in this process over two databases in the given
// directory, both with the same published forms, one of them also with
// workflows of other forms whose run logs are full (and some failed runs and
// dead jobs to count). Form fetches and submissions of a form that no
// workflow names are timed on both in alternating rounds; the ratio of the
// first server's rate to the second's is what workflows cost (goal: at
// least 90 %).
// The medians of ten rounds are compared.
// Usage: bench_triggers DIRECTORY [FORMS] [WORKFLOWS] [RUNS_PER_WORKFLOW] [CALLS_PER_ROUND]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "http/inprocess.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace {

using namespace velmora;
using Steady = std::chrono::steady_clock;
namespace bj = boost::json;

constexpr std::string_view kBoundary = "vlBenchBoundary";
constexpr int kRounds = 10;

const char* kDefinition =
    R"({"steps":[{"id":"s1","fields":[)"
    R"({"id":"name","type":"text","key":"name","label":"Name","required":true},)"
    R"({"id":"email","type":"email","key":"email","label":"E-mail"}]},)"
    R"({"id":"s2","fields":[)"
    R"({"id":"message","type":"textarea","key":"message","label":"Message"}]}],)"
    R"("thanks":{"mode":"message"}})";

// A workflow of form `key` as an administrator builds one: starts on a
// submission, a partial save and a step while filling, a script, a switch
// and a debug node.
std::string flowGraph(const std::string& key) {
  auto node = [](const char* id, const char* type, bj::object config) {
    return bj::object{{"id", id}, {"type", type}, {"config", std::move(config)}};
  };
  const bj::array nodes{
      node("s", "submission", {{"form", key}}),
      node("p", "partial", {{"form", key}}),
      node("l", "filling", {{"form", key}, {"on", "step"}, {"step", "s1"}, {"timeout", 3}}),
      node("a", "form-answer",
           {{"values", bj::object{{"message", "{{ msg.payload.data.name }}"}}}}),
      node(
          "f", "function",
          {{"code", "msg.payload = { name: msg.payload.data.name, at: Date.now() }; return msg;"}}),
      node("w", "switch",
           {{"property", "payload.name"},
            {"rules", bj::array{bj::object{{"t", "eq"}, {"v", "Ada"}}}}}),
      node("d", "debug", {{"property", "payload"}})};
  auto wire = [](const char* from, const char* to) {
    return bj::object{{"from", from}, {"out", 0}, {"to", to}};
  };
  const bj::array wires{wire("s", "f"), wire("p", "f"), wire("f", "w"), wire("w", "d"),
                        wire("l", "a")};
  return bj::serialize(bj::object{{"nodes", nodes}, {"wires", wires}});
}

class Instance {
 public:
  explicit Instance(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    st = store::Store::Open((dir / "velmora.db").string());
    server::Config cfg;
    cfg.DataDir = dir.string();
    cfg.SubmitMinDelay = std::chrono::nanoseconds(-1);
    cfg.SubmitLimit = 1'000'000'000;
    srv = server::New(*st, std::move(cfg));
  }
  ~Instance() {
    srv.reset();
    st->Close();
  }

  void forms(int n) {
    for (int i = 0; i < n; ++i) publish(i == 0 ? "contact" : fmt::format("form{}", i));
  }

  // `n` workflows of forms other than the timed one, each with `runs` runs
  // in its log (every tenth failed within the last day) and two dead jobs.
  void workflows(int n, int runs) {
    const std::int64_t now = st->nowMS();
    for (int i = 0; i < n; ++i) {
      store::Flow f;
      f.Name = fmt::format("workflow {}", i);
      f.Enabled = i % 10 != 9;
      f.Graph.text = flowGraph(fmt::format("form{}", i + 1));
      st->CreateFlow(f);
      store::Tx tx(*st);
      for (int r = 0; r < runs; ++r) {
        const bool failed = r % 10 == 0;
        tx.exec(
            "INSERT INTO flow_runs (flow_id, job_id, trigger, submission_id, status, error, "
            "attempt, logs, started_at, duration_ms) VALUES (?, ?, 'submission', ?, ?, ?, 0, ?, "
            "?, 12)",
            f.ID, util::hexLower(util::randomBytes(12)),
            "s_" + util::hexLower(util::randomBytes(8)), failed ? "error" : "ok",
            failed ? "node f: TypeError" : "",
            R"([{"level":"info","node":"d","text":"{\"name\":\"Ada\",\"at\":1800000000000}"}])",
            now - static_cast<std::int64_t>(runs - r) * 60'000);
      }
      for (int j = 0; j < 2; ++j) {
        store::FlowJob job;
        job.ID = util::hexLower(util::randomBytes(12));
        job.FlowID = f.ID;
        job.Node = "f";
        job.Msg.text = R"({"payload":{},"submission":{},"topic":"submission"})";
        job.NextAt = now;
        job.CreatedAt = now;
        store::saveJob(tx, job);
      }
      tx.exec("UPDATE flow_jobs SET dead = 1, dead_at = ? WHERE flow_id = ?", now, f.ID);
      tx.commit();
    }
  }

  // Form fetches per second.
  double fetches(int n) {
    const auto start = Steady::now();
    for (int i = 0; i < n; ++i) {
      http::Call c;
      c.target = "/api/v1/public/forms/contact";
      c.remoteIP = nextIP();
      expect(200, call(std::move(c)));
    }
    return n / std::chrono::duration<double>(Steady::now() - start).count();
  }

  // Submissions per second.
  double submissions(int n) {
    const std::string token = srv->startToken("contact", srv->now() - std::chrono::seconds(5));
    const std::string body =
        "--" + std::string(kBoundary) +
        "\r\nContent-Disposition: form-data; name=\"submission\"\r\n\r\n"
        R"({"started":")" +
        token +
        R"(","answers":{"name":"Ada","email":"ada@example.org","message":"Hello from the benchmark"}})"
        "\r\n--" +
        std::string(kBoundary) + "--\r\n";
    const auto start = Steady::now();
    for (int i = 0; i < n; ++i) {
      http::Call c;
      c.method = "POST";
      c.target = "/api/v1/public/forms/contact/submissions";
      c.headers = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
      c.body = body;
      c.remoteIP = nextIP();
      expect(201, call(std::move(c)));
    }
    return n / std::chrono::duration<double>(Steady::now() - start).count();
  }

  std::unique_ptr<store::Store> st;
  std::unique_ptr<server::Server> srv;

 private:
  void publish(const std::string& key) {
    const store::Form f = st->CreateForm(key, key, kDefinition, "bench");
    st->PublishForm(f.ID, kDefinition, f.DraftUpdatedAt, "bench");
  }
  http::Recorded call(http::Call c) {
    return http::dispatchInProcess(
        [this](http::Response& w, http::Request& q) { srv->ServeHTTP(w, q); }, std::move(c));
  }
  static void expect(int status, const http::Recorded& r) {
    if (r.status == status) return;
    std::fprintf(stderr, "bench_triggers: answered %d: %s\n", r.status, r.body.c_str());
    std::exit(1);
  }
  std::string nextIP() {
    const int k = ++calls_;
    return fmt::format("10.{}.{}.{}", (k >> 16) & 255, (k >> 8) & 255, k & 255);
  }
  int calls_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_triggers DIRECTORY [FORMS] [WORKFLOWS] [RUNS_PER_WORKFLOW] "
                 "[CALLS_PER_ROUND]\n");
    return 2;
  }
  const int formCount = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int flowCount = argc > 3 ? std::atoi(argv[3]) : 200;
  const int runCount = argc > 4 ? std::atoi(argv[4]) : 500;
  const int perRound = argc > 5 ? std::atoi(argv[5]) : 300;
  const std::filesystem::path dir =
      std::filesystem::path(argv[1]) / ("bench-triggers-" + util::hexLower(util::randomBytes(4)));
  // The median of the rounds, as the machine's other load comes in bursts.
  std::vector<double> fetchWith, fetchWithout, submitWith, submitWithout;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  {
    Instance with(dir / "with"), without(dir / "without");
    with.forms(formCount);
    without.forms(formCount);
    with.workflows(flowCount, runCount);
    // Warm-up: caches, statements, the first index.
    with.fetches(perRound / 5);
    without.fetches(perRound / 5);
    with.submissions(perRound / 5);
    without.submissions(perRound / 5);
    for (int i = 0; i < kRounds; ++i) {
      // Each server goes first in every other round, so neither always
      // follows the other's disk syncs.
      Instance& first = i % 2 ? without : with;
      Instance& second = i % 2 ? with : without;
      auto& fetchFirst = i % 2 ? fetchWithout : fetchWith;
      auto& fetchSecond = i % 2 ? fetchWith : fetchWithout;
      auto& submitFirst = i % 2 ? submitWithout : submitWith;
      auto& submitSecond = i % 2 ? submitWith : submitWithout;
      fetchFirst.push_back(first.fetches(perRound));
      fetchSecond.push_back(second.fetches(perRound));
      submitFirst.push_back(first.submissions(perRound));
      submitSecond.push_back(second.submissions(perRound));
    }
  }
  std::filesystem::remove_all(dir);
  const double fetchRatio = 100 * median(fetchWith) / median(fetchWithout);
  const double submitRatio = 100 * median(submitWith) / median(submitWithout);
  std::printf("%d forms; %d workflows of other forms with %d runs each\n", formCount, flowCount,
              runCount);
  std::printf("form fetches: %.0f per second with workflows, %.0f without (%.0f %%)\n",
              median(fetchWith), median(fetchWithout), fetchRatio);
  std::printf("submissions: %.0f per second with workflows, %.0f without (%.0f %%)\n",
              median(submitWith), median(submitWithout), submitRatio);
  std::printf("goal: at least 90 %% for both\n");
  return fetchRatio >= 90 && submitRatio >= 90 ? 0 : 1;
}
