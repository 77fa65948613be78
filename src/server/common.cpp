// The shared pieces of common.hpp.
#include "server/common.hpp"

#include "server/access.hpp"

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
