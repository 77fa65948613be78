// Collects what the process logger writes while it lives, for tests that check
// a log line. Lines are kept without their date and time.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace velmora::util {

class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      // "2026/12/16 05:22:16 " is 20 bytes; the final line feed goes too.
      line.remove_prefix(std::min<std::size_t>(20, line.size()));
      if (line.ends_with('\n')) line.remove_suffix(1);
      const std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The lines so far.
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::util
