// What hostile and careless clients once did to the transport, replayed
// against the real binary all at once while a probe keeps asking /healthz:
// every probe is answered promptly (the faults held answers for minutes; the
// margin here is wide, for loaded test machines), the process stays alive
// with its threads within the bound, its memory does not grow with a crowd of
// unfinished bodies, and the stop signal still ends it in time.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "forms/texts_i18n.hpp"
#include "http/test_client.hpp"
#include "json/writer.hpp"
#include "process/process_testing.hpp"
#include "store/store.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The threads of a process, as the kernel counts them.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The open files of a process.
int filesOf(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// The resident memory of a process in MiB, as the kernel counts it.
double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

// Many clients on non-blocking sockets, each sending its own request as far
// as the server takes it.
class Crowd {
 public:
  Crowd(int port, int n, std::string request) : request_(std::move(request)) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) throw std::runtime_error("socket");
      // A small send buffer: what the server does not read stays with the
      // client instead of filling the kernel.
      const int sndbuf = 64 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      fds_.push_back(fd);
      sent_.push_back(0);
    }
  }
  ~Crowd() { close(); }

  // Sends what the sockets take, for `time`.
  void push(Clock::duration time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end) {
      bool progress = false;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 || sent_[i] == request_.size()) continue;
        const ssize_t n = ::send(fds_[i], request_.data() + sent_[i], request_.size() - sent_[i],
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent_[i] += static_cast<std::size_t>(n);
          progress = true;
        }
      }
      if (!progress) std::this_thread::sleep_for(20ms);
    }
  }
  // Sends one more byte on every socket that has sent all of its request.
  void trickle(char c) {
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] >= 0 && sent_[i] == request_.size()) ::send(fds_[i], &c, 1, MSG_NOSIGNAL);
    }
  }
  void close() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  std::string request_;
  std::vector<int> fds_;
  std::vector<std::size_t> sent_;
};

// Sends one request on a fresh connection: its status (0 without an answer)
// and how long the answer took.
std::pair<int, Clock::duration> timed(int port, const std::string& request) {
  const auto start = Clock::now();
  int status = 0;
  try {
    RawClient c(static_cast<std::uint16_t>(port), 10);
    if (c.send(request)) {
      if (const auto r = c.read()) status = r->status;
    }
  } catch (const std::exception&) {
  }
  return {status, Clock::now() - start};
}

constexpr std::string_view kBoundary = "vlHostileBoundary";

std::string submissionRequest(std::string_view key, std::uint64_t length, std::string_view body) {
  return "POST /api/v1/public/forms/" + std::string(key) +
         "/submissions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
         "boundary=" +
         std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
         std::string(body);
}

// The head of a form-data part, and the part "submission" whole.
std::string partHead(std::string_view disposition) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; " +
         std::string(disposition) + "\r\n\r\n";
}
std::string submissionPart(std::string_view json) {
  return partHead("name=\"submission\"") + std::string(json) + "\r\n";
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

  // What the failed probes got, for the message of a failed test.
  std::string failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  void run() {
    const auto begin = Clock::now();
    while (!stop_) {
      const auto start = Clock::now();
      bool ok = false;
      std::string got = "no answer";
      try {
        RawClient c(static_cast<std::uint16_t>(port_), 10);
        ok = c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto r = ok ? c.read() : std::nullopt;
        ok = r && r->status == 200;
        if (r) got = std::to_string(r->status) + " " + r->body;
      } catch (const std::exception& e) {
        ok = false;
        got = e.what();
      }
      if (!ok) {
        std::lock_guard lock(mu_);
        failed_ += "at " + std::to_string(seconds(start - begin)) + " s: " + got + "\n";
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
  std::mutex mu_;
  std::string failed_;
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
  // A published form with one file field, for the submission road.
  {
    std::filesystem::create_directories(dir.sub("data"));
    auto st = store::Store::Open(dir.sub("data") + "/velmora.db");
    forms::Definition d = forms::NewIn("en");
    forms::Field file;
    file.ID = "cv";
    file.Type = "file";
    file.Key = "cv";
    file.Label = "CV";
    d.Steps[0].Fields.push_back(file);
    const std::string def = json::encode(d);
    const auto f = st->CreateForm("contact", "Contact", def, "admin");
    st->PublishForm(f.ID, def, f.DraftUpdatedAt, "admin");
    st->Close();
  }
  // Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB
  // before it is reused or returned, which would read as memory the server
  // keeps; a small quarantine lets the resident size show what it holds.
  Velmora v(dir, {"-data", dir.sub("data"), "-addr", "127.0.0.1:0"},
            {{"ASAN_OPTIONS", "quarantine_size_mb=16"}});
  const int port = v.port();
  const auto port16 = static_cast<std::uint16_t>(port);
  Probe probe(port);
  const auto begin = Clock::now();

  // A start token, old enough by the time it is used.
  std::string started;
  {
    RawClient c(port16, 10);
    ASSERT_TRUE(c.send("GET /api/v1/public/forms/contact HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    const std::smatch m = [&] {
      std::smatch out;
      std::regex_search(r->body, out, std::regex(R"re("started":"([^"]+)")re"));
      return out;
    }();
    ASSERT_FALSE(m.empty()) << r->body;
    started = m[1];
  }
  std::this_thread::sleep_for(3100ms);
  const std::string startedJSON = R"({"started":")" + started + R"(","answers":{}})";

  {
    SCOPED_TRACE("200 submissions of 50 MiB that trickle, 16 of them holding files");
    // Their handlers wait for bytes that come one at a time; they must not
    // keep any other request out, nor hold every upload slot.
    constexpr std::uint64_t kDeclared = 50u << 20;
    // They arrive in groups: more than the handler bound at the very same
    // moment would be refused as busy by design, and so would the probe.
    std::vector<std::unique_ptr<Crowd>> crowds;
    for (int i = 0; i < 8; ++i) {
      crowds.push_back(std::make_unique<Crowd>(
          port, 23,
          submissionRequest("contact", kDeclared,
                            partHead("name=\"submission\"") + R"({"started":")")));
      crowds.back()->push(200ms);
    }
    crowds.push_back(std::make_unique<Crowd>(
        port, 16,
        submissionRequest("contact", kDeclared,
                          submissionPart(startedJSON) +
                              partHead(R"(name="file:cv"; filename="cv.bin")") + "abc")));
    crowds.back()->push(200ms);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(1s);
      for (auto& c : crowds) c->trickle('x');
    }
    const std::string normal =
        submissionPart(startedJSON) + "--" + std::string(kBoundary) + "--\r\n";
    const auto health = timed(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto signIn = timed(
        port, loginRequest("Content-Length: 35\r\n", R"({"username":"a","password":"bbbbb"})"));
    const auto submission = timed(port, submissionRequest("contact", normal.size(), normal));
    std::printf(
        "trickling bodies: /healthz %d in %.3f s, sign-in %d in %.3f s, submission %d in %.3f s\n",
        health.first, seconds(health.second), signIn.first, seconds(signIn.second),
        submission.first, seconds(submission.second));
    EXPECT_EQ(health.first, 200);
    EXPECT_GE(signIn.first, 400);
    EXPECT_LT(signIn.first, 500);
    EXPECT_EQ(submission.first, 201);
    // The fault held them for ten minutes; the margin allows for a loaded
    // machine, where the sign-in's password hash alone takes seconds.
    for (const auto& [status, took] : {health, signIn, submission}) {
      EXPECT_LT(took, 20s) << seconds(took) << " s";
    }
  }

  {
    SCOPED_TRACE("1,500 JSON bodies of 1 MiB, all but their last byte sent, then given up");
    std::this_thread::sleep_for(500ms);
    const double before = residentMiB(v.pid());
    const int filesBefore = filesOf(v.pid());
    constexpr std::size_t kBody = 1u << 20;
    const std::string body = R"({"username":")" + std::string(kBody - 21, 'a') + R"(","x":1})";
    Crowd crowd(port, 1500,
                loginRequest("Content-Length: " + std::to_string(body.size()) + "\r\n",
                             body.substr(0, body.size() - 1)));
    // The resident size every 100 ms, from now until 10 s after the crowd
    // left: a body given up must not take more memory on its way out than
    // while it was read.
    struct Sample {
      Clock::time_point at;
      double grown;
      int threads;
    };
    std::vector<Sample> samples;
    std::atomic<bool> sampling = true;
    std::thread sampler([&] {
      while (sampling) {
        samples.push_back({Clock::now(), residentMiB(v.pid()) - before, threadsOf(v.pid())});
        std::this_thread::sleep_for(100ms);
      }
    });
    std::printf("crowd of unfinished bodies from %.1f s\n", seconds(Clock::now() - begin));
    crowd.push(6s);
    const auto health = timed(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    crowd.close();
    const auto left = Clock::now();
    std::printf("crowd gone at %.1f s\n", seconds(left - begin));
    for (const auto until = left + 60s;
         filesOf(v.pid()) > filesBefore + 20 && Clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
    }
    const auto letGo = Clock::now() - left;
    std::this_thread::sleep_until(left + 10s);
    sampling = false;
    sampler.join();
    double during = 0, after = 0, settled = 0;
    int threads = 0;
    for (const Sample& s : samples) {
      double& peak = s.at < left ? during : after;
      peak = std::max(peak, s.grown);
      if (s.at >= left + 5s) settled = std::max(settled, s.grown);
      threads = std::max(threads, s.threads);
    }
    std::printf(
        "unfinished bodies: resident %.0f MiB before; at most +%.0f MiB while sent, +%.0f MiB "
        "after they were given up, +%.0f MiB from 5 s after; at most %d threads; sockets let "
        "go in %.1f s; /healthz %d in %.3f s\n",
        before, during, after, settled, threads, seconds(letGo), health.first,
        seconds(health.second));
    // Without a bound the crowd took well over a gigabyte and kept it. When
    // given-up bodies went through handlers to find out that their clients
    // had left, they took more on their way out than while they were read,
    // on a hundred threads, and held it for a minute.
    EXPECT_LT(during, 250);
    EXPECT_LT(after, 250);
    EXPECT_LT(settled, 60);
    EXPECT_EQ(health.first, 200);
    EXPECT_LT(health.second, 5s) << seconds(health.second) << " s";
  }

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
  // Handlers, handlers waiting for their bodies, one per lane, and the
  // process's own.
  const int bound = 128 + 128 + static_cast<int>(std::thread::hardware_concurrency()) + 16;
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, bound);

  probe.stop();
  EXPECT_GT(probe.answered(), 20);
  EXPECT_EQ(probe.failures(), 0) << probe.failed();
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
