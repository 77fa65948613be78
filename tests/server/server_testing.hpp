// Helpers of the server tests: a real `Server` over a fresh data directory,
// in-process calls through its front, and callers of every kind (API tokens,
// a signed-in session) made directly in the store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "http/inprocess.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"

namespace velmora::server::testing {

/// A clock in milliseconds since the epoch that the test moves by hand.
struct ManualClock {
  explicit ManualClock(std::int64_t startMs = 1'800'000'000'000) : ms(startMs) {}
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load()));
  }
  void advance(std::chrono::milliseconds d) { ms += d.count(); }

  std::atomic<std::int64_t> ms;
};

/// `cfg` with its clock set to `clock`, which must outlive the server.
inline Config clockedBy(ManualClock& clock, Config cfg = {}) {
  cfg.Now = [&clock] { return clock.now(); };
  return cfg;
}

class TestServer {
 public:
  explicit TestServer(Config cfg = {}) : TestServer(std::move(cfg), [](store::Store&) {}) {}
  /// On `clock`, which must outlive the server.
  explicit TestServer(ManualClock& clock, Config cfg = {})
      : TestServer(clockedBy(clock, std::move(cfg))) {}
  /// `prepare` runs on the store before the server is built.
  template <class Prepare>
  TestServer(Config cfg, Prepare prepare) {
    st_ = store::Store::Open(dir_.file("velmora.db"));
    prepare(*st_);
    if (cfg.DataDir.empty()) cfg.DataDir = dir_.path().string();
    srv_ = New(*st_, std::move(cfg));
  }
  ~TestServer() {
    srv_.reset();
    st_->Close();
  }

  Server& server() { return *srv_; }
  store::Store& store() { return *st_; }
  const std::string dataDir() const { return dir_.path().string(); }
  /// The temporary folder that holds the database and the data directory.
  const std::filesystem::path& dir() const { return dir_.path(); }

  /// Runs a call through `ServeHTTP`, as the transport would.
  http::Recorded call(http::Call c) {
    return http::dispatchInProcess(
        [this](http::Response& w, http::Request& r) { srv_->ServeHTTP(w, r); }, std::move(c));
  }
  http::Recorded get(std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Call c;
    c.target = std::move(target);
    c.headers = std::move(headers);
    return call(std::move(c));
  }

  /// The secret of a new API token.
  std::string token(bool canWrite, std::string_view scope = "") {
    return st_->CreateAPIToken("t" + std::to_string(++made_), canWrite, scope, 0).secret;
  }
  /// The id of a new account.
  std::int64_t user() {
    return st_->CreateUser("user" + std::to_string(++made_), "password-123").ID;
  }
  /// The session token of a new account's session.
  std::string session() { return st_->CreateSession(user()); }

 private:
  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Server> srv_;
  int made_ = 0;
};

/// The JSON body of an answer (null when it is not JSON).
inline boost::json::value bodyJSON(const http::Recorded& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value() : v;
}

/// The `code` of an error answer, or "".
inline std::string codeOf(const http::Recorded& r) {
  const auto v = bodyJSON(r);
  if (!v.is_object()) return "";
  const auto* code = v.as_object().if_contains("code");
  return code && code->is_string() ? std::string(code->as_string()) : "";
}

}  // namespace velmora::server::testing
