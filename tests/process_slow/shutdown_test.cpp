// The stop signal while a request is still running: the graceful stop waits
// at most 8 s, logs why it gave up, and the process still ends with status 0.
#include <gtest/gtest.h>

#include <atomic>

#include "http/test_client.hpp"
#include "process/process_testing.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

TEST(Shutdown, SlowRequestIsGivenEightSeconds) {
  ArtifactDir dir;
  Velmora v(dir, {"-data", dir.sub("data"), "-addr", "127.0.0.1:0"});
  const int port = v.port();

  // A body that trickles in keeps its handler busy reading it.
  RawClient client(static_cast<std::uint16_t>(port), 30);
  ASSERT_TRUE(client.send(
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 64\r\n\r\n{"));
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      std::this_thread::sleep_for(500ms);
      if (!client.send(" ")) break;
    }
  });

  std::this_thread::sleep_for(1s);
  const auto start = std::chrono::steady_clock::now();
  v.signal(SIGTERM);
  std::this_thread::sleep_for(1s);
  // A second signal during the shutdown does not end the process early.
  v.signal(SIGINT);
  const auto status = v.wait(30s);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  trickle.join();

  EXPECT_EQ(status, 0);
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 14s);
  EXPECT_NE(v.err().find("shutdown: "), std::string::npos) << v.err();
  EXPECT_EQ(v.err().find("workflows still running"), std::string::npos) << v.err();
}

TEST(Shutdown, IdleServerStopsAtOnce) {
  ArtifactDir dir;
  Velmora v(dir, {"-data", dir.sub("data"), "-addr", "127.0.0.1:0"});
  const int port = v.port();
  RawClient idle(static_cast<std::uint16_t>(port));  // a kept-alive connection, idle
  const auto start = std::chrono::steady_clock::now();
  v.signal(SIGTERM);
  EXPECT_EQ(v.wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(v.err().find("shutdown: "), std::string::npos) << v.err();
}

}  // namespace
}  // namespace velmora::testing
