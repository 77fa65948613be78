// The example data's road into the instance: one request served in process
// through `loopback` against the same request over a kept-alive loopback
// socket to the same server, in one run (goal: at most half the socket's
// time); the submissions step against the same ten multipart submissions
// sent with curl to a running server (goal: at most 1.2 times their time,
// the waits left out); and the time of each example step on a fresh
// instance.
// Usage: bench_seed DATA_DIR ROUNDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/fonts.hpp"
#include "forms/texts_i18n.hpp"
#include "http/server.hpp"
#include "seed/client.hpp"
#include "seed/content.hpp"
#include "seed/design.hpp"
#include "seed/images.hpp"
#include "server/example/example.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "timing.hpp"
#include "util/alloc.hpp"
#include "workflows/script.hpp"

using namespace velmora;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_seed: %s\n", why.c_str());
  std::exit(1);
}

// A blocking HTTP/1.1 client on one kept-alive connection.
class SocketClient {
 public:
  explicit SocketClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
  }
  ~SocketClient() { ::close(fd_); }

  // Sends the request and reads the whole answer; gives its status.
  int roundTrip(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      fail("send");
    }
    std::string in;
    char buf[16384];
    std::size_t headEnd = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) fail("recv");
      in.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = in.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        const auto cl = in.find("Content-Length: ");
        if (cl == std::string::npos || cl > headEnd) fail("answer without Content-Length");
        want = headEnd + 4 + std::strtoull(in.c_str() + cl + 16, nullptr, 10);
      }
      if (in.size() >= want) break;
    }
    return std::atoi(in.c_str() + 9);
  }

 private:
  int fd_ = -1;
};

struct Instance {
  std::unique_ptr<store::Store> st;
  std::unique_ptr<server::Server> srv;
  std::string token;

  explicit Instance(const std::string& dir, bool waitless = false) {
    std::filesystem::create_directories(dir);
    st = store::Store::Open(dir + "/velmora.db");
    server::Config cfg;
    cfg.DataDir = dir;
    // Without the minimum fill time the steps need not wait.
    if (waitless) cfg.SubmitMinDelay = std::chrono::nanoseconds(-1);
    srv = server::New(*st, cfg);
    token = st->CreateAPIToken("Demo setup", true, "remote", 0).secret;
  }
  ~Instance() {
    srv.reset();
    st->Close();
  }

  http::Handler front() {
    return [s = srv.get()](http::Response& w, http::Request& r) { s->ServeHTTP(w, r); };
  }
};

std::vector<seed::FontFile> fonts() {
  std::vector<seed::FontFile> out;
  for (const std::string_view name : assets::fonts().names()) {
    if (name.ends_with(".ttf")) out.push_back({name, *assets::fonts().find(name)});
  }
  return out;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The forms that the submissions fill, with what they need, on `inst`.
void prepareForms(Instance& inst, const std::string& token) {
  const server::loopback road{inst.front(), token};
  seed::Client c(
      "http://bench.example", [&](http::Call call) { return road.RoundTrip(std::move(call)); },
      nullptr);
  seed::seedFieldTypes(c);
  seed::seedForms(c, {}, {}, forms::defaultTexts());
}

// The submissions step in process against the same ten submissions sent
// with curl, each on two fresh instances without the fill-time wait.
bool submissionsAgainstCurl(const std::string& dir) {
  std::vector<http::Call> posts;
  double inProcess = 0;
  {
    Instance inst(dir + "/submit-loopback", true);
    prepareForms(inst, inst.token);
    const server::loopback road{inst.front(), inst.token};
    seed::Client c(
        "http://bench.example",
        [&](http::Call call) {
          if (call.method == "POST" && call.target.ends_with("/submissions")) posts.push_back(call);
          return road.RoundTrip(std::move(call));
        },
        nullptr);
    c.setPace({[] { return std::chrono::system_clock::now(); }, [](std::chrono::milliseconds) {}});
    const auto start = std::chrono::steady_clock::now();
    seed::seedSubmit(c);
    inProcess = msSince(start);
  }
  if (posts.size() != 10) fail("expected ten submissions, got " + std::to_string(posts.size()));

  Instance inst(dir + "/submit-curl", true);
  prepareForms(inst, inst.token);
  http::Server listener("127.0.0.1:0", inst.front());
  listener.start();
  const server::loopback road{inst.front(), inst.token};
  // Each body carries the start token of the other instance; this one's
  // goes in its place.
  std::map<std::string, std::string> started;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < posts.size(); ++i) {
    http::Call& p = posts[i];
    const std::string prefix = "/api/v1/public/forms/";
    const std::string key = p.target.substr(prefix.size(), p.target.size() - prefix.size() - 12);
    if (!started.contains(key)) {
      http::Call get;
      get.target = prefix + key;
      const auto page = road.RoundTrip(get);
      const auto at = page.body.find("\"started\":\"");
      started[key] = page.body.substr(at + 11, page.body.find('"', at + 11) - at - 11);
    }
    const auto at = p.body.find("\"started\":\"");
    const auto end = p.body.find('"', at + 11);
    p.body.replace(at + 11, end - at - 11, started[key]);
    files.push_back(fmt::format("{}/submit-curl/body-{}", dir, i));
    std::ofstream(files.back(), std::ios::binary) << p.body;
  }
  // Without "Expect:" curl would wait for a 100-continue before each body.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < posts.size(); ++i) {
    std::string type;
    for (const auto& [k, v] : posts[i].headers) {
      if (k == "Content-Type") type = v;
    }
    const std::string cmd = fmt::format(
        "curl -s -o /dev/null -w '%{{http_code}}' -H 'Expect:' -H 'Content-Type: {}' --data-binary "
        "@{} "
        "http://127.0.0.1:{}{} | grep -q 201",
        type, files[i], listener.port(), posts[i].target);
    if (std::system(cmd.c_str()) != 0) fail("curl submission " + std::to_string(i) + " refused");
  }
  const double withCurl = msSince(start);
  listener.shutdown(std::chrono::seconds(5));
  std::printf(
      "submissions step in process %.1f ms, the same ten submissions with curl %.1f ms, ratio "
      "%.2f (goal <= 1.2)\n",
      inProcess, withCurl, inProcess / withCurl);
  return inProcess <= 1.2 * withCurl;
}

template <class F>
void step(const char* name, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  try {
    f();
  } catch (const seed::seedError& e) {
    std::printf("  %-16s not run: %s\n", name, e.what());
    return;
  }
  std::printf(
      "  %-16s %8.1f ms\n", name,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_seed DATA_DIR ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));
  // The custom node's check compiles its script, as in the program.
  const workflows::ScriptEngine scripts;

  // Each step on a fresh instance, in the installer's order.
  {
    Instance inst(dir + "/steps");
    const server::loopback road{inst.front(), inst.token};
    seed::Client c(
        "http://bench.example", [&](http::Call call) { return road.RoundTrip(std::move(call)); },
        nullptr);
    std::printf("example steps on a fresh instance:\n");
    seed::NameIDs images;
    seed::NameIDs themes;
    std::function<void()> votes = [] {};
    step("fonts", [&] { seed::seedFonts(c, fonts()); });
    step("files", [&] { images = seed::seedImages(c); });
    step("field types", [&] { seed::seedFieldTypes(c); });
    step("themes", [&] { themes = seed::seedThemes(c, images); });
    step("forms", [&] { seed::seedForms(c, themes, images, forms::defaultTexts()); });
    step("polls", [&] { votes = seed::seedPolls(c, themes); });
    step("custom node", [&] { seed::seedNodes(c); });
    step("workflows", [&] { seed::seedWorkflows(c); });
    step("submissions", [&] { seed::seedSubmit(c); });  // with its 3.2 s wait
    step("votes", [&] { votes(); });
    // The files step's own work, apart from its uploads.
    step("draw files", [] {
      const seed::RGBA a{58, 123, 213, 255};
      const seed::RGBA b{0, 210, 255, 255};
      for (int i = 0; i < 5; ++i) seed::encodePNG(seed::tileImage(a, b));
      seed::encodePNG(seed::landscapeImage(a, b));
      seed::encodePNG(seed::paperImage(a, b));
      seed::briefingPDF({"Social media guide", "two", "three", "four"});
    });
  }

  const bool submissionsOK = submissionsAgainstCurl(dir);

  // One request both ways against the same server.
  Instance inst(dir + "/road");
  http::Server listener("127.0.0.1:0", inst.front());
  listener.start();
  const server::loopback road{inst.front(), inst.token};
  http::Call call;
  call.target = "/api/v1/flow-nodes";
  call.headers = {{"Host", "bench.example"}, {"X-VL-CSRF", "1"}};
  const double inProcess = bench::medianMS(rounds, [&] {
    if (road.RoundTrip(call).status != 200) fail("in-process request failed");
  });
  SocketClient sock(listener.port());
  const std::string raw = fmt::format(
      "GET /api/v1/flow-nodes HTTP/1.1\r\nHost: bench.example\r\nX-VL-CSRF: 1\r\n"
      "Authorization: Bearer {}\r\n\r\n",
      inst.token);
  const double overSocket = bench::medianMS(rounds, [&] {
    if (sock.roundTrip(raw) != 200) fail("socket request failed");
  });
  std::printf(
      "GET /api/v1/flow-nodes, median of %d: in process %.4f ms, over a socket %.4f ms, "
      "ratio %.2f (goal <= 0.5)\n",
      rounds, inProcess, overSocket, inProcess / overSocket);
  listener.shutdown(std::chrono::seconds(5));
  return inProcess <= 0.5 * overSocket && submissionsOK ? 0 : 1;
}
