// The example data's road into the instance: one request served in process
// through `loopback` against the same request over a kept-alive loopback
// socket to the same server, in one run (goal: at most half the socket's
// time); the submissions step against the same ten multipart submissions
// sent with curl to a running server (goal: at most 1.2 times their time,
// the waits left out); and the time of each example step on a fresh
// instance. On the installed example data: the statistics restore
// (download, rewrite, restore) against a plain restore of the same archive
// through the API (goal: at most 1.3 times its time), and the statistics
// dashboard over 43 days against a plain SELECT summing the counters of
// that range (goal: at most 3 times).
// Usage: bench_seed DATA_DIR ROUNDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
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
#include <boost/json/object.hpp>

#include "assets/fonts.hpp"
#include "forms/texts_i18n.hpp"
#include "http/formdata.hpp"
#include "http/server.hpp"
#include "seed/client.hpp"
#include "seed/content.hpp"
#include "seed/design.hpp"
#include "seed/images.hpp"
#include "seed/stats.hpp"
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

// The statistics figures on a fresh instance with the whole example data.
bool statistics(const std::string& dir, int rounds) {
  Instance inst(dir + "/stats", true);
  const server::loopback road{inst.front(), inst.token};
  seed::Client c(
      "http://bench.example", [&](http::Call call) { return road.RoundTrip(std::move(call)); },
      nullptr);
  c.setPace({[] { return std::chrono::system_clock::now(); }, [](std::chrono::milliseconds) {}});
  const seed::Builtins builtins = server::exampleBuiltins();
  if (std::exception_ptr err = seed::Run(c, builtins)) {
    try {
      std::rethrow_exception(err);
    } catch (const seed::seedError& e) {
      fail(std::string("example data: ") + e.what());
    }
  }

  // Rows of the 42 days before the history, so that they join the tables
  // without meeting a row of the same key.
  const auto today = seed::localDay(std::chrono::system_clock::now());
  seed::Draws g;
  std::vector<boost::json::object> formRows;
  for (int n = 84; n > 42; --n) {
    for (auto& row : seed::statHistoryDay(1, 1, today - std::chrono::days{n}, 42, g, 38,
                                          {{"s1", {{"f1", "text", true}}}}, false)) {
      formRows.push_back(std::move(row));
    }
  }
  std::vector<boost::json::object> schedRows =
      seed::schedHistory(c, 42, today - std::chrono::days{42}, g);
  auto start = std::chrono::steady_clock::now();
  seed::statRestore(c, builtins.zip, formRows, schedRows);
  const double rewritten = msSince(start);

  http::Call get;
  get.target = "/api/v1/backup?submissions=1";
  const std::string archive = road.RoundTrip(get).body;
  http::FormDataWriter form;
  form.file("file", "plain.zip", "application/zip", archive);
  const std::string type = form.contentType();
  const std::string body = form.finish();
  start = std::chrono::steady_clock::now();
  if (c.send("POST", "/backup", type, body).status >= 400) fail("plain restore refused");
  const double plain = msSince(start);
  std::printf(
      "statistics restore (download, rewrite, restore) %.1f ms, plain restore of the same "
      "archive %.1f ms, ratio %.2f (goal <= 1.3)\n",
      rewritten, plain, rewritten / plain);

  const std::string from = seed::dayText(today - std::chrono::days{42});
  const std::string to = seed::dayText(today);
  http::Call dash;
  dash.target = "/api/v1/stats?from=" + from + "&to=" + to;
  const double dashboard = bench::medianMS(rounds, [&] {
    if (road.RoundTrip(dash).status != 200) fail("dashboard failed");
  });
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir + "/stats/velmora.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    fail("open");
  }
  sqlite3_stmt* sum = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT event, SUM(n) FROM stat_counts WHERE day >= ? AND day <= ? "
                         "GROUP BY event",
                         -1, &sum, nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(db));
  }
  long long total = 0;
  const double select = bench::medianMS(rounds, [&] {
    sqlite3_bind_text(sum, 1, from.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(sum, 2, to.c_str(), -1, SQLITE_STATIC);
    total = 0;
    int rc;
    while ((rc = sqlite3_step(sum)) == SQLITE_ROW) total += sqlite3_column_int64(sum, 1);
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(sum);
  });
  sqlite3_finalize(sum);
  sqlite3_close(db);
  std::printf(
      "dashboard over 43 days, median of %d: %.2f ms, a plain SELECT summing stat_counts "
      "(%lld counted) %.2f ms, ratio %.2f (goal <= 3)\n",
      rounds, dashboard, total, select, dashboard / select);
  return rewritten <= 1.3 * plain && dashboard <= 3 * select;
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
    std::function<void()> trainings = [] {};
    std::function<void()> recruiting = [] {};
    step("fonts", [&] { seed::seedFonts(c, fonts()); });
    step("files", [&] { images = seed::seedImages(c); });
    step("field types", [&] { seed::seedFieldTypes(c); });
    step("themes", [&] { themes = seed::seedThemes(c, images); });
    step("forms", [&] { seed::seedForms(c, themes, images, forms::defaultTexts()); });
    step("polls", [&] { votes = seed::seedPolls(c, themes); });
    step("trainings", [&] { trainings = seed::seedBookings(c); });
    step("recruiting", [&] { recruiting = seed::seedRecruiting(c); });
    step("party", [&] { seed::seedParty(c); });
    step("custom node", [&] { seed::seedNodes(c); });
    step("workflows", [&] { seed::seedWorkflows(c); });
    step("submissions", [&] { seed::seedSubmit(c); });  // with its 3.2 s wait
    step("votes", [&] { votes(); });
    step("trainings bookings", [&] { trainings(); });
    step("recruiting booking", [&] { recruiting(); });
    step("statistics", [&] { seed::seedStats(c, server::exampleBuiltins().zip); });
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
  const bool statisticsOK = statistics(dir, rounds);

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
  return inProcess <= 0.5 * overSocket && submissionsOK && statisticsOK ? 0 : 1;
}
