/*
 * Builds each line completely before taking the lock, then hands it to the sink or writes it to
 * standard error.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace velmora::util {
namespace {

std::mutex mu;
// Set only by tests; empty means standard error.
std::function<void(std::string_view)> sink;

}  // namespace

void logLine(std::string_view msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  // Held over the whole output so lines do not mix. The mutex is not recursive, so a sink must not
  // log.
  std::lock_guard lock(mu);
  if (sink) {
    sink(line);
    return;
  }
  std::size_t off = 0;
  while (off < line.size()) {
    // One write may take only part of the line; a failed one drops the rest.
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

}  // namespace velmora::util
