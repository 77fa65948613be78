// The context a run carries: whether its caller cancelled it, the deadline
// by which it must end, and values of the host that travel with it (a live
// call's answer box). Every outbound call of a run is given its context and
// must return when that context ends. Deadlines are read from the steady
// clock; a shared watch thread fires the callbacks of `afterDone` when a
// deadline passes, so a running script can be interrupted from outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

namespace velmora::workflows {

using Clock = std::chrono::steady_clock;

/// Why a context ended.
enum class ContextEnd { none, cancelled, deadlineExceeded };

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

class AfterDone;

/// A handle on a context; copies share it. The default context never ends
/// and carries no values.
class Context {
 public:
  Context() = default;

  /// Why the context ended, or `none` while it runs.
  ContextEnd end() const;
  bool done() const { return end() != ContextEnd::none; }

  /// The deadline, when there is one (the earliest of its own and its
  /// parents').
  std::optional<Clock::time_point> deadline() const;

  /// Waits until `t` or until the context ends, whichever comes first.
  /// Returns whether the context has ended.
  bool waitUntil(Clock::time_point t) const;

  /// The value of type T given with `withValue`, nearest first, or nullptr.
  template <class T>
  const T* value() const {
    return static_cast<const T*>(findValue(typeid(T)));
  }

  /// A context that ends with this one and also carries `v`.
  template <class T>
  Context withValue(std::shared_ptr<const T> v) const {
    return withValueOf(typeid(T), std::move(v));
  }

  /// A context with this one's values that never ends.
  Context withoutCancel() const;

  /// Calls `f` once, on the thread that ends the context (the canceller, or
  /// the deadline watch), when the context ends; at once when it has already
  /// ended. The returned handle unregisters `f` when destroyed and waits for
  /// a call in progress; `f` must be short and must not use this context.
  [[nodiscard]] AfterDone afterDone(std::function<void()> f) const;

 private:
  friend class CancelContext;
  const void* findValue(std::type_index key) const;
  Context withValueOf(std::type_index key, std::shared_ptr<const void> v) const;

  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

/// Owns a context that ends when its parent ends, when its deadline passes,
/// or when `cancel` is called; destroying the owner cancels it.
class CancelContext {
 public:
  explicit CancelContext(const Context& parent,
                         std::optional<Clock::time_point> deadline = std::nullopt);
  ~CancelContext();
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  const Context& context() const { return ctx_; }
  void cancel();

 private:
  Context ctx_;
  std::shared_ptr<detail::CancelState> parent_;
};

/// The registration of an `afterDone` callback.
class AfterDone {
 public:
  AfterDone() = default;
  AfterDone(AfterDone&& other) noexcept;
  AfterDone& operator=(AfterDone&& other) noexcept;
  ~AfterDone() { stop(); }

  /// Unregisters the callback; waits while it runs. Idempotent.
  void stop();

 private:
  friend class Context;
  AfterDone(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

}  // namespace velmora::workflows
