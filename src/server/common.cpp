// The shared pieces of common.hpp.
#include "server/common.hpp"

#include "server/access.hpp"
#include "util/decimal.hpp"

namespace velmora::server {

std::string author(const http::Request& r) {
  const principal* p = principalFrom(r);
  if (p == nullptr) return "";
  if (p->User) return p->User->Username;
  if (p->Token) return "Token \u201E" + p->Token->Name + "\u201C";
  return "";
}

bool dayShaped(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::optional<std::chrono::sys_days> calendarDay(std::string_view s) {
  using namespace std::chrono;
  if (!dayShaped(s)) return std::nullopt;
  const auto y = util::decimal<int>(s.substr(0, 4));
  const auto m = util::decimal<unsigned>(s.substr(5, 2));
  const auto d = util::decimal<unsigned>(s.substr(8, 2));
  const year_month_day ymd{year{*y}, month{*m}, day{*d}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

Reader readerOf(const http::Request& r) {
  const principal* p = principalFrom(r);
  if (p == nullptr) return {};
  if (p->User) return {"u:" + std::to_string(p->User->ID), p->User->CreatedAt};
  if (p->Token) return {"t:" + std::to_string(p->Token->ID), p->Token->CreatedAt};
  return {};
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

}  // namespace velmora::server
