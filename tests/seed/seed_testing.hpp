// Helpers of the example data's tests: a local zone set for one test, a
// scripted transport and a clock the test moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "seed/client.hpp"

namespace velmora::seed::testing {

// Runs the test body with the process's local zone set to `zone`.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

inline std::chrono::system_clock::time_point at(std::int64_t unix) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
}

// A transport that answers by method and path from a script and records
// each call; unscripted calls answer 200 with "{}".
struct Scripted {
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<http::Call> calls;

  Transport bind() {
    return [this](http::Call c) {
      calls.push_back(c);
      http::Recorded r;
      r.status = 200;
      r.body = "{}";
      if (const auto a = answers.find(c.method + " " + c.target); a != answers.end()) {
        std::tie(r.status, r.body) = a->second;
      }
      return r;
    };
  }
  std::vector<std::string> sent(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const http::Call& c : calls) {
      const std::string line = c.method + " " + c.target;
      if (line.starts_with(prefix)) out.push_back(c.body);
    }
    return out;
  }
};

// A clock the test moves; sleeping moves it too and is recorded.
struct FakePace {
  std::chrono::system_clock::time_point t = at(1796374800);
  std::vector<std::chrono::milliseconds> slept;
  Pace bind() {
    return {[this] { return t; },
            [this](std::chrono::milliseconds d) {
              slept.push_back(d);
              t += d;
            }};
  }
};

}  // namespace velmora::seed::testing
