// The stop signal while a request is still running: the graceful stop waits
// at most 8 s, logs why it gave up, and the process still ends with status 0.
// A stop signal sent the instant the server says it runs goes through the
// same shutdown.
#include <poll.h>
#include <sched.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "http/test_client.hpp"
#include "process/process_testing.hpp"
#include "test_paths.hpp"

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

// Starts the binary with its standard error on a pipe, sends SIGTERM the
// moment the start-up line has come through it, and returns the exit status
// (-signal when a signal ended the process).
int stopAtOnce(const ArtifactDir& dir) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {velmora::testpaths::serverBinary(), "-data", dir.sub("data"),
                                   "-addr", "127.0.0.1:0"};
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("VL_")) envText.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string log;
  char buf[4096];
  bool signalled = false;
  for (;;) {
    // A process that neither starts nor ends within the time is stopped hard
    // and counted as ended by that signal.
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 120'000) == 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
    if (!signalled && log.find("running on http://") != std::string::npos) {
      ::kill(pid, SIGTERM);
      signalled = true;
    }
  }
  ::close(pipeFds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!signalled) throw std::runtime_error("no start-up line: " + log);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

// Threads that keep every processor this test may use busy while they live,
// as other work does on a busy host.
class Contention {
 public:
  Contention() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    for (int i = 0; i < 2 * std::max(1, CPU_COUNT(&cpus)); ++i) {
      threads_.emplace_back([this] {
        while (spin_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~Contention() {
    spin_ = false;
    for (auto& t : threads_) t.join();
  }
  Contention(const Contention&) = delete;
  Contention& operator=(const Contention&) = delete;

 private:
  std::atomic<bool> spin_ = true;
  std::vector<std::thread> threads_;
};

// On a busy host the server's threads are often set aside at any instant of
// its start-up, the instant after the start-up line included.
TEST(Shutdown, SignalAtTheStartUpLineIsGraceful) {
  ArtifactDir dir;
  std::vector<int> statuses;
  {
    Contention busy;
    for (int i = 0; i < 10; ++i) statuses.push_back(stopAtOnce(dir));
  }
  EXPECT_THAT(statuses, ::testing::Each(0));
}

}  // namespace
}  // namespace velmora::testing
