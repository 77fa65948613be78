// The shared pieces of common.hpp.
#include "server/common.hpp"

#include <fmt/format.h>

#include "server/access.hpp"
#include "util/ascii.hpp"

namespace velmora::server {

std::string author(const http::Request& r) {
  const principal* p = principalFrom(r);
  if (p == nullptr) return "";
  if (p->User) return p->User->Username;
  if (p->Token) return "Token \u201E" + p->Token->Name + "\u201C";
  return "";
}

Reader readerOf(const http::Request& r) {
  const principal* p = principalFrom(r);
  if (p == nullptr) return {};
  if (p->User) return {"u:" + std::to_string(p->User->ID), p->User->CreatedAt};
  if (p->Token) return {"t:" + std::to_string(p->Token->ID), p->Token->CreatedAt};
  return {};
}

std::string decodedPath(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      const int hi = util::hexDigitValue(escaped[i + 1]);
      const int lo = util::hexDigitValue(escaped[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(escaped[i]);
  }
  return out;
}

void Completion::signal() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool Completion::waitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

bool Completion::done() {
  std::lock_guard lock(mu_);
  return done_;
}

void AtomicText::store(std::string v) {
  std::lock_guard lock(mu_);
  value_ = std::move(v);
}

std::string AtomicText::load() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds::zero()) return "0s";
  std::string sign;
  if (d < nanoseconds::zero()) {
    sign = "-";
    d = -d;
  }
  if (d < seconds(1)) {
    if (d < microseconds(1)) return sign + fmt::format("{}ns", d.count());
    if (d < milliseconds(1)) return sign + fmt::format("{:g}µs", d.count() / 1e3);
    return sign + fmt::format("{:g}ms", d.count() / 1e6);
  }
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  const auto rest = d - h - m;
  std::string out = sign;
  if (h.count() > 0) out += fmt::format("{}h", h.count());
  if (h.count() > 0 || m.count() > 0) out += fmt::format("{}m", m.count());
  out += fmt::format("{:g}s", rest.count() / 1e9);
  return out;
}

}  // namespace velmora::server
