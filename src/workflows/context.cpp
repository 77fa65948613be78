/*
 * Ends contexts by cancellation or deadline and tells those waiting on them. Handles share a
 * `CancelState`, which knows its children by weak pointers; every end goes through `finish`, which
 * sets the reason once, wakes waiters, ends the children and then runs the callbacks. A deadline
 * needs no thread as long as someone asks, because `check` notices it; the watch serves registered
 * callbacks only. Where locks nest, `cbMu` is taken before `mu` and before the watch's own lock.
 * The values form a separate immutable chain.
 */
#include "workflows/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::workflows {
namespace detail {

// A link of a list that grows at its head: new contexts point to older nodes, which are const and
// so can be shared between copies.
struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  std::type_index key;
  std::shared_ptr<const void> value;
};

struct CancelState {
  std::optional<Clock::time_point> deadline;

  std::mutex mu;  // guards `ended` and `children`
  std::condition_variable cv;
  ContextEnd ended = ContextEnd::none;
  std::vector<std::weak_ptr<CancelState>> children;

  // Held while callbacks are added, removed or run, so that removing one
  // waits for a call in progress.
  std::mutex cbMu;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;
  std::uint64_t watchID = 0;

  // Why the context ended; notices a deadline that has passed.
  ContextEnd check();
  void finish(ContextEnd why);
};

}  // namespace detail

namespace {

using detail::CancelState;

// The one thread that ends contexts whose deadline passes while someone
// waits for their end through `afterDone`. Started on first use, joined at
// exit.
class DeadlineWatch {
 public:
  ~DeadlineWatch() {
    {
      std::lock_guard l(mu_);
      // Set under the lock, so that the loop cannot miss the wake-up between testing the flag and
      // starting to wait.
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t add(Clock::time_point at, std::weak_ptr<CancelState> state) {
    std::lock_guard l(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    const std::uint64_t id = nextID_++;
    auto it = queue_.emplace(at, Entry{id, std::move(state)});
    byID_.emplace(id, it);
    // The thread sleeps until the earliest deadline, so only a new earliest one needs to wake it.
    if (it == queue_.begin()) cv_.notify_all();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard l(mu_);
    auto it = byID_.find(id);
    // Already fired: `loop` took the entry out before calling `finish`, which then still removes
    // its `watchID`.
    if (it == byID_.end()) return;
    queue_.erase(it->second);
    byID_.erase(it);
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<CancelState> state;
  };

  void loop() {
    std::unique_lock l(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = queue_.begin();
      if (const Clock::time_point at = first->first; Clock::now() < at) {
        // A copy: the entry may be removed, and its node freed, while this
        // thread waits without the lock.
        cv_.wait_until(l, at);
        continue;
      }
      std::shared_ptr<CancelState> state = first->second.state.lock();
      byID_.erase(first->second.id);
      queue_.erase(first);
      // `finish` takes `cbMu` and then this lock through `remove`, so calling it with the lock
      // held would block this thread on itself.
      l.unlock();
      if (state) state->finish(ContextEnd::deadlineExceeded);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> queue_;
  std::map<std::uint64_t, std::multimap<Clock::time_point, Entry>::iterator> byID_;
  std::uint64_t nextID_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

DeadlineWatch& watch() {
  static DeadlineWatch w;
  return w;
}

}  // namespace

namespace detail {

ContextEnd CancelState::check() {
  {
    std::lock_guard l(mu);
    if (ended != ContextEnd::none) return ended;
    if (!deadline || Clock::now() < *deadline) return ContextEnd::none;
  }
  // `finish` locks `mu` itself, so the block above has to release it first.
  finish(ContextEnd::deadlineExceeded);
  std::lock_guard l(mu);
  return ended;
}

void CancelState::finish(ContextEnd why) {
  std::vector<std::weak_ptr<CancelState>> kids;
  {
    std::lock_guard l(mu);
    if (ended != ContextEnd::none) return;
    // A deadline that has passed ended the context first, noticed or not.
    if (why == ContextEnd::cancelled && deadline && Clock::now() >= *deadline) {
      why = ContextEnd::deadlineExceeded;
    }
    ended = why;
    kids = std::move(children);
    children.clear();
  }
  cv.notify_all();
  for (const auto& k : kids) {
    if (auto kid = k.lock()) kid->finish(why);
  }
  std::lock_guard l(cbMu);
  auto calls = std::move(callbacks);
  callbacks.clear();
  if (watchID != 0) {
    watch().remove(watchID);
    watchID = 0;
  }
  for (auto& [id, f] : calls) f();
}

}  // namespace detail

ContextEnd Context::end() const { return cancel_ ? cancel_->check() : ContextEnd::none; }

std::optional<Clock::time_point> Context::deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

bool Context::waitUntil(Clock::time_point t) const {
  if (!cancel_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  {
    std::unique_lock l(cancel_->mu);
    // Nobody else may notice the deadline, so the wait ends there by itself: with `t` 10 s away
    // and a deadline 4 s away it wakes after 4 s, and `check` below ends the context.
    const Clock::time_point limit = cancel_->deadline ? std::min(t, *cancel_->deadline) : t;
    if (cancel_->cv.wait_until(l, limit, [&] { return cancel_->ended != ContextEnd::none; })) {
      return true;
    }
  }
  return cancel_->check() != ContextEnd::none;
}

const void* Context::findValue(std::type_index key) const {
  for (const detail::ValueNode* n = values_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::withValueOf(std::type_index key, std::shared_ptr<const void> v) const {
  Context c = *this;
  c.values_ =
      std::make_shared<const detail::ValueNode>(detail::ValueNode{values_, key, std::move(v)});
  return c;
}

Context Context::withoutCancel() const {
  Context c;
  c.values_ = values_;
  return c;
}

AfterDone Context::afterDone(std::function<void()> f) const {
  if (!cancel_) return {};
  if (cancel_->check() != ContextEnd::none) {
    f();
    return {};
  }
  // Holding `cbMu` from this second look until the callback is stored closes the gap: if `ended`
  // is still none, `finish` must wait for `cbMu` and will find the callback.
  std::unique_lock cb(cancel_->cbMu);
  bool ended = false;
  {
    std::lock_guard l(cancel_->mu);
    ended = cancel_->ended != ContextEnd::none;
  }
  if (ended) {
    // `finish` has run (or is about to run) the callbacks without this one.
    cb.unlock();
    f();
    return {};
  }
  const std::uint64_t id = cancel_->nextID++;
  cancel_->callbacks.emplace(id, std::move(f));
  if (cancel_->deadline && cancel_->watchID == 0) {
    cancel_->watchID = watch().add(*cancel_->deadline, cancel_);
  }
  return AfterDone(cancel_, id);
}

CancelContext::CancelContext(const Context& parent, std::optional<Clock::time_point> deadline)
    : parent_(parent.cancel_) {
  auto state = std::make_shared<CancelState>();
  state->deadline = deadline;
  // The earlier deadline wins and is settled before the state is shared; it does not change later,
  // so `deadline()` reads it without a lock.
  if (const auto pd = parent.deadline(); pd && (!deadline || *pd < *deadline)) {
    state->deadline = pd;
  }
  ContextEnd inherited = ContextEnd::none;
  if (parent_) {
    // Looking at `ended` and joining `children` under one lock leaves no moment in which the
    // parent's end could pass the new state by.
    std::lock_guard l(parent_->mu);
    if (parent_->ended != ContextEnd::none) {
      inherited = parent_->ended;
    } else {
      auto& kids = parent_->children;
      kids.erase(
          std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }),
          kids.end());
      kids.push_back(state);
    }
  }
  if (inherited != ContextEnd::none) state->finish(inherited);
  ctx_.cancel_ = std::move(state);
  ctx_.values_ = parent.values_;
}

CancelContext::~CancelContext() {
  // Copies of the context may outlive this owner; they see it as ended from here on.
  cancel();
  if (!parent_) return;
  std::lock_guard l(parent_->mu);
  auto& kids = parent_->children;
  const CancelState* self = ctx_.cancel_.get();
  kids.erase(std::remove_if(kids.begin(), kids.end(),
                            [&](const auto& w) {
                              auto p = w.lock();
                              return !p || p.get() == self;
                            }),
             kids.end());
}

void CancelContext::cancel() { ctx_.cancel_->finish(ContextEnd::cancelled); }

// The moved-from handle is left without a state, so its `stop` does nothing.
AfterDone::AfterDone(AfterDone&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

AfterDone& AfterDone::operator=(AfterDone&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// Must not be called from the callback itself: `finish` holds `cbMu` during the call. After
// `finish` the map is empty and the erase does nothing.
void AfterDone::stop() {
  if (!state_) return;
  {
    std::lock_guard cb(state_->cbMu);
    state_->callbacks.erase(id_);
    // The last callback takes the watch entry with it, since nothing is left to fire.
    if (state_->callbacks.empty() && state_->watchID != 0) {
      watch().remove(state_->watchID);
      state_->watchID = 0;
    }
  }
  state_.reset();
}

}  // namespace velmora::workflows
