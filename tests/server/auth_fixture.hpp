// A real `Server` over a temporary data directory, called in process, for the
// tests of sign-in and account administration.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "http/inprocess.hpp"
#include "server/auth/auth.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "test_paths.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace velmora::server::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// An answer with its body read as JSON (null when it is not JSON).
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  boost::json::value json;

  std::string code() const {
    const auto* o = json.if_object();
    if (o == nullptr || !o->contains("code")) return "";
    return std::string(o->at("code").as_string());
  }
};

class ServerFixture : public ::testing::Test {
 protected:
  static constexpr const char* kSetupCode = "setup-code-4711";

  ServerFixture()
      : dir_(std::filesystem::path(velmora::testpaths::artifactsDir()) /
             ("server-auth-" + util::hexLower(util::randomBytes(8)))) {
    std::filesystem::create_directories(dir_);
  }
  ~ServerFixture() override {
    srv.reset();
    st.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    st = store::Store::Open((dir_ / "velmora.db").string());
    Config cfg;
    cfg.SetupToken = kSetupCode;
    start(std::move(cfg));
  }

  /// (Re)builds the server over the same store.
  void start(Config cfg) {
    cfg.DataDir = dir_.string();
    cfg.Now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load()));
    };
    srv.reset();
    srv = New(*st, std::move(cfg));
  }

  /// One request through the whole front. A body goes as JSON.
  Answer call(std::string method, std::string target, std::string body = "", Headers headers = {},
              std::string ip = "127.0.0.1") {
    http::Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    c.headers = std::move(headers);
    c.body = std::move(body);
    c.remoteIP = std::move(ip);
    auto rec = http::dispatchInProcess(
        [this](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c));
    Answer a{rec.status, std::move(rec.headers), std::move(rec.body), nullptr};
    boost::system::error_code ec;
    a.json = boost::json::parse(a.body, ec);
    if (ec) a.json = nullptr;
    return a;
  }

  /// Headers of a browser with that session: the cookie and the cross-site
  /// header that the admin application sends.
  static Headers browser(const std::string& session) {
    return {{"Cookie", "vl_session=" + session}, {"X-VL-CSRF", "1"}};
  }
  static Headers bearer(const std::string& secret) {
    return {{"Authorization", "Bearer " + secret}};
  }

  /// The value of the session cookie set by the answer ("" when none).
  static std::string sessionOf(const Answer& a) {
    for (auto v : a.headers.values("Set-Cookie")) {
      if (!v.starts_with("vl_session=")) continue;
      v.remove_prefix(11);
      return std::string(v.substr(0, v.find(';')));
    }
    return "";
  }

  static std::string credentials(const std::string& user, const std::string& pw) {
    return boost::json::serialize(boost::json::object{{"username", user}, {"password", pw}});
  }

  /// Creates the first account through setup; returns its session.
  std::string setup(const std::string& user = "admin", const std::string& pw = "password1") {
    auto a = call("POST", "/api/v1/auth/setup", credentials(user, pw),
                  {{"X-VL-Setup-Token", kSetupCode}});
    EXPECT_EQ(a.status, 200) << a.body;
    return sessionOf(a);
  }

  /// Signs in; returns the session ("" on failure).
  std::string login(const std::string& user, const std::string& pw,
                    const std::string& ip = "127.0.0.1") {
    return sessionOf(call("POST", "/api/v1/auth/login", credentials(user, pw), {}, ip));
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Server> srv;
  std::atomic<std::int64_t> clock{1'800'000'000};
};

}  // namespace velmora::server::testing
