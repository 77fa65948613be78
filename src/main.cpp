// Entry point of the Velmora server: reads the flags, opens the listener,
// serves until an interrupt or terminate signal, and stops gracefully.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "http/respond.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "util/flags.hpp"
#include "util/log.hpp"

namespace {

using namespace velmora;

constexpr const char* kVersion = VELMORA_VERSION;
constexpr auto kShutdownGrace = std::chrono::seconds(8);

// An environment variable, with the empty value counting as not set.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

void routes(http::Router& mux) {
  mux.handle("GET /healthz", [](http::Response& res, http::Request&) {
    boost::json::object body;
    body["ok"] = true;
    http::writeJSON(res, 200, body);
  });
  mux.handle("GET /api/v1/version", [](http::Response& res, http::Request&) {
    boost::json::object body;
    body["version"] = kVersion;
    http::writeJSON(res, 200, body);
  });
  mux.handle("/api/", [](http::Response& res, http::Request&) {
    http::writeCode(res, 404, "common.unknownRoute", "unknown API route");
  });
  // There is no admin application yet: everything else is not found.
  mux.handle("/", [](http::Response& res, http::Request&) {
    res.headers().set("Content-Type", "text/plain; charset=utf-8");
    res.headers().set("X-Content-Type-Options", "nosniff");
    res.setStatus(404);
    res.write("404 page not found\n");
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr;
  std::string data;
  util::FlagSet flags(argc > 0 ? argv[0] : "velmora");
  flags.text("addr", &addr, envOr("VL_ADDR", ":8085"), "listen address");
  flags.text("data", &data, envOr("VL_DATA", "./data"), "data directory");
  switch (
      flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cerr)) {
    case util::FlagSet::Result::ok:
      break;
    case util::FlagSet::Result::help:
      return 0;
    case util::FlagSet::Result::error:
      return 2;
  }

  http::Router mux;
  routes(mux);

  std::unique_ptr<http::Server> server;
  try {
    server = std::make_unique<http::Server>(
        addr, [&mux](http::Response& res, http::Request& req) { mux.dispatch(res, req); });
  } catch (const std::exception& e) {
    util::logLine(e.what());
    return 1;
  }
  util::logf("Velmora {} running on http://{}/", kVersion, server->address());

  // The signals go to the watcher alone: blocked here, before any other
  // thread exists, so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  bool clean = true;
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    // Later signals stay pending and blocked: they neither end the process
    // nor start the sequence again.
    if (!server->shutdown(kShutdownGrace)) {
      util::logLine("shutdown: context deadline exceeded");
      clean = false;
    }
  });
  server->serve();
  watcher.join();
  if (!clean) {
    // Requests are still running past the deadline; the process ends
    // without waiting for them.
    std::_Exit(0);
  }
  server.reset();
  return 0;
}
