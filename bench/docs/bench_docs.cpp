// The manual's two routes against their baselines, measured in the same run
// and the same process, each call through the server's whole request front
// with a read-only API token:
//  1. GET /api/v1/docs/api against a bare cmark-gfm rendering of the same
//     chapter text (the same extensions and options, no heading ids, no
//     listing, no JSON), as time per call;
//  2. GET /api/v1/docs against GET /healthz, as calls per second.
// The two sides of each pair alternate in rounds, so drift hits both.
// Prints the times, the rates and both ratios.
// Usage: bench_docs DATA_DIR SECONDS
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/tree.hpp"
#include "http/inprocess.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_docs: %s\n", what.c_str());
  std::exit(1);
}

std::size_t bareRender(const std::string& text) {
  cmark_parser* p = cmark_parser_new(CMARK_OPT_SMART);
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
    cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(p, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(p);
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(p));
  const std::size_t n = std::strlen(html);
  std::free(html);
  cmark_node_free(doc);
  cmark_parser_free(p);
  return n;
}

// Calls per second of `f` for `seconds`.
template <class F>
double rate(double seconds, F&& f) {
  long n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    f();
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// The rates of two sides, alternating in `rounds` rounds of `seconds` in all.
template <class A, class B>
std::pair<double, double> pair(double seconds, int rounds, A&& a, B&& b) {
  double ra = 0, rb = 0;
  for (int i = 0; i < rounds; ++i) {
    ra += rate(seconds / (2 * rounds), a);
    rb += rate(seconds / (2 * rounds), b);
  }
  return {ra / rounds, rb / rounds};
}

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_docs DATA_DIR SECONDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const double seconds = std::max(1.0, std::atof(argv[2]));
  cmark_gfm_core_extensions_ensure_registered();

  auto st = store::Store::Open(dir + "/velmora.db");
  const std::string token = st->CreateAPIToken("bench", false, "", 0).secret;
  const std::string session = st->CreateSession(st->CreateUser("bench", "bench-password-1").ID);
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);
  const http::Handler serve = [&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); };
  bool sessionAuth = false;
  auto get = [&](const std::string& target, bool auth) {
    http::Call c;
    c.target = target;
    if (auth) c.headers.push_back({"Authorization", "Bearer " + token});
    if (sessionAuth) c.headers.push_back({"Cookie", "vl_session=" + session});
    const http::Recorded got = http::dispatchInProcess(serve, std::move(c));
    if (got.status != 200) fail(fmt::format("{}: {} {}", target, got.status, got.body));
    return got.body.size();
  };

  const auto text = assets::docs().find("manual-en/07-api.md");
  if (!text) fail("no API chapter");
  const std::string chapter(*text);
  if (bareRender(chapter) == 0) fail("empty rendering");
  get("/api/v1/docs/api", true);

  const auto [routeRate, bareRate] = pair(
      seconds, 6, [&] { get("/api/v1/docs/api", true); }, [&] { bareRender(chapter); });
  const auto [listRate, healthRate] = pair(
      seconds, 6, [&] { get("/api/v1/docs", true); }, [&] { get("/healthz", false); });
  // For reference: the cheapest route behind the same token check, which
  // shows what the access wrapper alone costs.
  const double versionRate = rate(seconds / 2, [&] { get("/api/v1/version", true); });
  sessionAuth = true;
  const double sessionListRate = rate(seconds / 2, [&] { get("/api/v1/docs", false); });
  const double sessionVersionRate = rate(seconds / 2, [&] { get("/api/v1/version", false); });
  sessionAuth = false;

  const double routeUs = 1e6 / routeRate, bareUs = 1e6 / bareRate;
  std::printf(
      "API chapter (%zu bytes): route %.1f µs, bare cmark-gfm %.1f µs: %.2f× (goal ≤ 1.5×)\n",
      chapter.size(), routeUs, bareUs, routeUs / bareUs);
  std::printf("chapter list: %.0f/s, /healthz %.0f/s: %.0f %% (goal ≥ 30 %%)\n", listRate,
              healthRate, 100 * listRate / healthRate);
  std::printf("for reference: /api/v1/version with the same token %.0f/s (%.0f %% of /healthz)\n",
              versionRate, 100 * versionRate / healthRate);
  std::printf(
      "with a session instead: chapter list %.0f/s (%.0f %%), /api/v1/version %.0f/s (%.0f %%)\n",
      sessionListRate, 100 * sessionListRate / healthRate, sessionVersionRate,
      100 * sessionVersionRate / healthRate);
  srv.reset();
  st->Close();
  return 0;
}
