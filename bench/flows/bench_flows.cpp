// The cost of workflows on the submission road and the queue's throughput,
// on a real server in this process over a database in the given directory:
//  1. submissions per second to a form with two enabled workflows (whose
//     start jobs are written with each submission), next to the same form
//     without workflows, in alternating rounds of the same run;
//  2. jobs completed per second by the queue's runner for a workflow of one
//     node, from a backlog of stored jobs.
// Usage: bench_flows DIRECTORY [SUBMISSIONS_PER_ROUND] [JOBS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "http/inprocess.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"
#include "workflows/context.hpp"

namespace {

using namespace velmora;
using Steady = std::chrono::steady_clock;
namespace bj = boost::json;

constexpr std::string_view kBoundary = "vlBenchBoundary";
constexpr int kRounds = 6;

const char* kDefinition =
    R"({"steps":[{"id":"s1","fields":[)"
    R"({"id":"name","type":"text","key":"name","label":"Name","required":true},)"
    R"({"id":"email","type":"email","key":"email","label":"E-mail"},)"
    R"({"id":"message","type":"textarea","key":"message","label":"Message"}]}],)"
    R"("thanks":{"mode":"message"}})";

std::string flowGraph(const std::string& form, bool withDebug) {
  bj::array nodes{bj::object{{"id", "s"}, {"type", "submission"}, {"config", {{"form", form}}}}};
  bj::array wires;
  if (withDebug) {
    nodes.push_back(bj::object{{"id", "d"}, {"type", "debug"}, {"config", bj::object()}});
    wires.push_back(bj::object{{"from", "s"}, {"out", 0}, {"to", "d"}});
  }
  return bj::serialize(bj::object{{"nodes", nodes}, {"wires", wires}});
}

class Bench {
 public:
  explicit Bench(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    st = store::Store::Open((dir / "velmora.db").string());
    server::Config cfg;
    cfg.DataDir = dir.string();
    cfg.SubmitMinDelay = std::chrono::nanoseconds(-1);
    cfg.SubmitLimit = 1'000'000'000;
    srv = server::New(*st, std::move(cfg));
  }
  ~Bench() {
    srv.reset();
    st->Close();
  }

  void publish(const std::string& key) {
    const store::Form f = st->CreateForm(key, key, kDefinition, "bench");
    st->PublishForm(f.ID, kDefinition, f.DraftUpdatedAt, "bench");
  }

  std::int64_t flow(const std::string& graph) {
    store::Flow f;
    f.Name = "bench " + std::to_string(++made);
    f.Enabled = true;
    f.Graph.text = graph;
    st->CreateFlow(f);
    return f.ID;
  }

  // Submissions per second of `n` submissions to the form.
  double submissions(const std::string& key, int n) {
    const std::string token = srv->startToken(key, srv->now() - std::chrono::seconds(5));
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
      c.target = "/api/v1/public/forms/" + key + "/submissions";
      c.headers = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
      c.body = body;
      const int k = ++made;
      c.remoteIP = fmt::format("10.{}.{}.{}", (k >> 16) & 255, (k >> 8) & 255, k & 255);
      const auto r = http::dispatchInProcess(
          [this](http::Response& w, http::Request& q) { srv->ServeHTTP(w, q); }, std::move(c));
      if (r.status != 201) {
        std::fprintf(stderr, "bench_flows: submission answered %d: %s\n", r.status, r.body.c_str());
        std::exit(1);
      }
    }
    return n / std::chrono::duration<double>(Steady::now() - start).count();
  }

  // Jobs completed per second by the runner, from `n` stored jobs of the
  // workflow's start node.
  double jobs(std::int64_t flowID, int n) {
    {
      store::Tx tx(*st);
      const std::int64_t now = st->nowMS();
      for (int i = 0; i < n; ++i) {
        store::FlowJob j;
        j.ID = util::hexLower(util::randomBytes(12));
        j.FlowID = flowID;
        j.Node = "s";
        j.Msg.text = R"({"payload":{"n":1},"submission":{"n":1},"topic":"submission"})";
        j.NextAt = now;
        j.CreatedAt = now;
        store::saveJob(tx, j);
      }
      tx.commit();
    }
    std::stop_source stop;
    const auto start = Steady::now();
    std::thread runner([this, token = stop.get_token()] { srv->RunJobs(token); });
    while (!st->DueJobs(st->nowMS() + 1, 1).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double secs = std::chrono::duration<double>(Steady::now() - start).count();
    stop.request_stop();
    runner.join();
    return n / secs;
  }

  std::unique_ptr<store::Store> st;
  std::unique_ptr<server::Server> srv;
  int made = 0;
};

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_flows DIRECTORY [SUBMISSIONS_PER_ROUND] [JOBS]\n");
    return 2;
  }
  const int perRound = argc > 2 ? std::atoi(argv[2]) : 500;
  const int jobCount = argc > 3 ? std::atoi(argv[3]) : 2000;
  const std::filesystem::path dir =
      std::filesystem::path(argv[1]) / ("bench-flows-" + util::hexLower(util::randomBytes(4)));
  double plain = 0, flowed = 0, jobRate = 0;
  {
    Bench b(dir);
    b.publish("plain");
    b.publish("flowed");
    b.flow(flowGraph("flowed", true));
    b.flow(flowGraph("flowed", true));
    b.submissions("plain", perRound / 5);  // warm-up
    b.submissions("flowed", perRound / 5);
    for (int i = 0; i < kRounds; ++i) {
      plain += b.submissions("plain", perRound) / kRounds;
      flowed += b.submissions("flowed", perRound) / kRounds;
    }
    // The jobs the submissions queued would run first: they go.
    for (const auto& f : b.st->ListFlows()) b.st->DeleteFlow(f.ID);
    jobRate = b.jobs(b.flow(flowGraph("", false)), jobCount);
  }
  std::filesystem::remove_all(dir);
  std::printf("submissions without workflows: %.0f per second\n", plain);
  std::printf("submissions with two workflows: %.0f per second (%.0f %% of the first)\n", flowed,
              100 * flowed / plain);
  std::printf("jobs of a one-node workflow completed by the queue: %.0f per second\n", jobRate);
  return 0;
}
