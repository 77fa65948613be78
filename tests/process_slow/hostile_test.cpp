// What hostile and careless clients once did to the transport, replayed
// against the real binary all at once while a probe keeps asking /healthz:
// every probe is answered promptly (the faults held answers for minutes; the
// margin here is wide, for loaded test machines), the process stays alive
// with its threads within the bound, and the stop signal still ends it in
// time.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "http/test_client.hpp"
#include "process/process_testing.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The threads of a process, as the kernel counts them.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Raises the open-file limit as far as allowed; returns how many sockets of
// the test's own that leaves room for (the server needs as many).
int socketBudget() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20) / 2) - 100;
}

// Asks /healthz on a fresh connection every 50 ms and keeps the worst wait.
class Probe {
 public:
  explicit Probe(int port) : port_(port), thread_([this] { run(); }) {}
  ~Probe() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Clock::duration worst() const { return Clock::duration(worst_.load()); }
  int failures() const { return failures_; }
  int answered() const { return answered_; }

 private:
  void run() {
    while (!stop_) {
      const auto start = Clock::now();
      bool ok = false;
      try {
        RawClient c(static_cast<std::uint16_t>(port_), 10);
        ok = c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto r = ok ? c.read() : std::nullopt;
        ok = r && r->status == 200;
      } catch (const std::exception&) {
        ok = false;
      }
      const auto took = (Clock::now() - start).count();
      if (took > worst_) worst_ = took;
      if (ok) {
        ++answered_;
      } else {
        ++failures_;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  int port_;
  std::atomic<bool> stop_ = false;
  std::atomic<Clock::rep> worst_ = 0;
  std::atomic<int> failures_ = 0;
  std::atomic<int> answered_ = 0;
  std::thread thread_;
};

std::string loginRequest(std::string_view framing, std::string_view body) {
  return "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\n" +
         std::string(framing) + "\r\n" + std::string(body);
}

TEST(Hostile, NoClientStallsOrCrashesTheServer) {
  const int budget = socketBudget();
  const int slowBodies = std::min(1000, budget - 100);
  ASSERT_GT(slowBodies, 100) << "the open-file limit is too small for this test";

  ArtifactDir dir;
  Velmora v(dir, {"-data", dir.sub("data"), "-addr", "127.0.0.1:0"});
  const int port = v.port();
  const auto port16 = static_cast<std::uint16_t>(port);
  Probe probe(port);

  {
    SCOPED_TRACE("a trailer of 70,000 bytes");
    RawClient c(port16, 10);
    ASSERT_TRUE(c.send(loginRequest("Transfer-Encoding: chunked\r\n",
                                    "2\r\n{}\r\n0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n")));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_GE(r->status, 400);
    EXPECT_LT(r->status, 500);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    SCOPED_TRACE("the largest length there is, with the body {}");
    RawClient c(port16, 10);
    ASSERT_TRUE(c.send(loginRequest("Content-Length: 18446744073709551615\r\n", "{}")));
    const auto r = c.read();
    ASSERT_TRUE(r);
    // The sign-in's own refusal of an empty sign-in, at once.
    EXPECT_GE(r->status, 400);
    EXPECT_LT(r->status, 500);
  }
  {
    SCOPED_TRACE("a body framed twice, with a request smuggled behind it");
    RawClient c(port16, 10);
    ASSERT_TRUE(c.send(loginRequest("Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", "{}") +
                       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closedByPeer());
  }

  // Sixteen requests that declare a body and never send it.
  std::vector<std::unique_ptr<RawClient>> unsent;
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<RawClient>(port16, 10);
    ASSERT_TRUE(c->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"));
    const auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    unsent.push_back(std::move(c));
  }

  // Forty pipelined requests for the largest asset, on a socket that never
  // reads its answers.
  std::string asset = "/";
  {
    RawClient c(port16, 10);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    std::smatch m;
    if (std::regex_search(r->body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) {
      asset = m[1];
    }
  }
  RawClient nonReader(port16, 10);
  std::string pipelined;
  for (int i = 0; i < 40; ++i) pipelined += "GET " + asset + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(nonReader.send(pipelined));

  // Many bodies that start and never finish.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < slowBodies; ++i) {
    auto c = std::make_unique<RawClient>(port16, 10);
    ASSERT_TRUE(c->send(loginRequest("Content-Length: 64\r\n", "{")));
    slow.push_back(std::move(c));
  }
  std::this_thread::sleep_for(2s);
  const int threads = threadsOf(v.pid());
  const int bound = 128 + static_cast<int>(std::thread::hardware_concurrency()) + 16;
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, bound);

  probe.stop();
  EXPECT_GT(probe.answered(), 20);
  EXPECT_EQ(probe.failures(), 0);
  EXPECT_LT(probe.worst(), 5s) << std::chrono::duration<double>(probe.worst()).count() << " s";

  // The stop signal under all of this: 8 s for the requests under way, then
  // the process ends.
  const auto stopAt = Clock::now();
  v.signal(SIGTERM);
  const auto status = v.wait(40s);
  const auto took = Clock::now() - stopAt;
  EXPECT_EQ(status, 0) << v.err();
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace velmora::testing
