// A queued workflow job outlives the process: the server is stopped while the
// job's run waits for an answer, either killed outright or by the stop signal
// that gives the running jobs their 8 s and then ends the process without
// them. The restarted server runs the job again to its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "process/process_testing.hpp"
#include "safenet/http_stub.hpp"
#include "store/store.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// What a sanitizer writes when it finds a fault; a stop must show none.
bool sanitizerReport(const std::string& log) {
  return log.find("ERROR: AddressSanitizer") != std::string::npos ||
         log.find("ERROR: LeakSanitizer") != std::string::npos ||
         log.find("runtime error:") != std::string::npos;
}

TEST(FlowJobs, AJobStoppedDuringItsRunRunsAgainAfterTheRestart) {
  struct Case {
    const char* name;
    int sig;
    int wantStatus;
    // The line the stop logs, when it logs one.
    std::optional<std::string> wantLog;
  };
  const Case cases[] = {
      {"killed", SIGKILL, -SIGKILL, std::nullopt},
      // The run would take 20 s, longer than the stop waits for it.
      {"stop signal", SIGTERM, 0, "shutdown: workflows still running after 8s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first request is held for 20 s, or until the first server is gone;
    // later ones are answered at once.
    std::atomic<int> hits = 0;
    std::atomic<bool> release = false;
    safenet::testing::HttpStub hook(
        [&](const safenet::testing::StubRequest&, const auto& stopping) {
          if (++hits == 1) {
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!release && !stopping && std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(10ms);
            }
          }
          return safenet::testing::reply(200, "{}", {{"Content-Type", "application/json"}});
        });

    ArtifactDir dir;
    const std::string data = dir.sub("data");
    std::filesystem::create_directories(data);
    const std::string db = (std::filesystem::path(data) / "velmora.db").string();
    std::int64_t flowID = 0;
    {
      auto st = store::Store::Open(db);
      store::Flow f;
      f.Name = "hook";
      f.Enabled = true;
      f.Graph.text = boost::json::serialize(boost::json::object{
          {"nodes",
           {{{"id", "s"}, {"type", "submission"}, {"config", boost::json::object()}},
            {{"id", "h"},
             {"type", "http-request"},
             {"config",
              {{"url", "http://127.0.0.1:" + std::to_string(hook.port()) + "/"},
               {"method", "POST"}}}},
            {{"id", "d"}, {"type", "debug"}, {"config", boost::json::object()}}}},
          {"wires",
           {{{"from", "s"}, {"out", 0}, {"to", "h"}}, {{"from", "h"}, {"out", 0}, {"to", "d"}}}}});
      st->CreateFlow(f);
      flowID = f.ID;
      store::FlowJob j;
      j.ID = "0123456789abcdef01234567";
      j.FlowID = f.ID;
      j.Node = "s";
      j.Msg.text = R"({"payload":{"n":1},"submission":{"n":1},"topic":"submission"})";
      j.NextAt = st->nowMS();
      j.CreatedAt = j.NextAt;
      st->SaveJob(j);
      st->Close();
    }

    {
      Velmora first(dir, {"-data", data, "-addr", "127.0.0.1:0"});
      first.port();
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (hits == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_EQ(hits, 1) << first.err();
      first.signal(c.sig);
      EXPECT_EQ(first.wait(20s), c.wantStatus) << first.err();
      const std::string log = first.err();
      if (c.wantLog) {
        EXPECT_NE(log.find(*c.wantLog), std::string::npos) << log;
      }
      EXPECT_FALSE(sanitizerReport(log)) << log;
      // The job was neither finished nor recorded as a run.
      auto st = store::Store::Open(db);
      EXPECT_EQ(st->FlowJobs(flowID).size(), 1u);
      EXPECT_TRUE(st->ListRuns(flowID, 10).empty());
      st->Close();
    }
    release = true;

    Velmora second(dir, {"-data", data, "-addr", "127.0.0.1:0"});
    second.port();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (hits < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(hits, 2) << second.err();
    // A graceful stop lets the run finish and log itself.
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(20s), 0) << second.err();
    EXPECT_FALSE(sanitizerReport(second.err())) << second.err();

    auto st = store::Store::Open(db);
    const auto runs = st->ListRuns(flowID, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Status, "ok") << runs[0].Error;
    EXPECT_EQ(runs[0].JobID, "0123456789abcdef01234567");
    EXPECT_TRUE(st->FlowJobs(flowID).empty());
    st->Close();
  }
}

}  // namespace
}  // namespace velmora::testing
