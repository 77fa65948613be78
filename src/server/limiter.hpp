// The in-memory rate limits of the server, on the program's one sliding
// window of hits per key with a hard cap on the keys it holds
// (`SlidingWindow`, util/window.hpp): the login limiter built on it, which counts failed attempts
// to prove a secret (a setup code, a password) within 15 minutes, and the public endpoints' limiter
// (`submitLimiter`), built on the same window and shared by every area with public routes; the
// handlers choose the keys and the limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/window.hpp"

namespace velmora::server {

/// The sliding window of hits by key (util/window.hpp).
using SlidingWindow = util::SlidingWindow;

/// Failed attempts by key within the last 15 minutes.
///
/// Checking a key and recording a failure in two separate steps would let a
/// burst of parallel attempts all pass the check before the first failure is
/// recorded. `reserve` therefore checks and counts an attempt in one step
/// under the lock, before the secret is tried; the handler then keeps the
/// reservation as a failure or releases it.
class loginLimiter {
 public:
  using TimePoint = SlidingWindow::TimePoint;
  /// One key of an attempt with the count of failures that blocks it.
  using Limit = SlidingWindow::Limit;

  /// The sliding window.
  static constexpr std::chrono::minutes kWindow{15};
  /// The most keys held. Clients choose some keys (user names), so beyond it
  /// the quiet keys whose newest failure is oldest go first.
  static constexpr std::size_t kMaxKeys = 100000;

  explicit loginLimiter(std::function<TimePoint()> now)
      : fails(kWindow, kMaxKeys, 0), now(std::move(now)) {}
  loginLimiter(const loginLimiter&) = delete;
  loginLimiter& operator=(const loginLimiter&) = delete;

  /// An attempt counted under its keys. Unless `failed` is called, it is
  /// taken back when the object goes (a success, or a fault that says nothing
  /// about the secret).
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    /// Keeps the attempt as a failure under every key.
    void failed() { owner_ = nullptr; }

   private:
    friend class loginLimiter;
    Attempt(loginLimiter* owner, std::vector<std::string> keys, TimePoint at)
        : owner_(owner), keys_(std::move(keys)), at_(at) {}

    loginLimiter* owner_;
    std::vector<std::string> keys_;
    TimePoint at_;
  };

  /// Checks every key against its threshold (attempts still in flight count
  /// as failures) and, when none is blocked, counts the attempt under each of
  /// them, all in one step. Nothing when a key is blocked; then nothing is
  /// counted.
  std::optional<Attempt> reserve(const std::vector<Limit>& limits);

  /// The number of keys held (for tests of the pruning).
  std::size_t size() { return fails.size(); }

 private:
  SlidingWindow fails;
  std::function<TimePoint()> now;
};

/// Hits of the public endpoints per hashed key within a sliding window of 10
/// minutes, shared by the form road, date findings, bookings and the
/// sign-on back-channel. Each caller names its key text and its limit.
/// The map holds at most `kMaxKeys` keys and never drops a key that reached
/// its limit to make room (`SlidingWindow`).
class submitLimiter {
 public:
  using TimePoint = SlidingWindow::TimePoint;

  /// The sliding window.
  static constexpr std::chrono::minutes kWindow{10};
  /// Above this many keys an admitted hit sweeps out the keys without a hit
  /// in the window.
  static constexpr std::size_t kSweepAbove = 20000;
  /// The most keys held; beyond it the quiet keys quiet the longest go first.
  static constexpr std::size_t kMaxKeys = 100000;

  submitLimiter() : hits_(kWindow, kMaxKeys, kSweepAbove) {}
  submitLimiter(const submitLimiter&) = delete;
  submitLimiter& operator=(const submitLimiter&) = delete;

  /// Admits and records a hit of the key at `at`, unless `limit` hits of the
  /// key already lie within the window; a refused hit is not recorded.
  bool allow(std::string_view key, TimePoint at, int limit);
  /// Whether at least `limit` hits of the key lie within the window. Records
  /// nothing.
  bool full(std::string_view key, TimePoint at, int limit);
  /// Takes back one hit of the key recorded at `at` (a reservation that was
  /// not used up).
  void takeBack(std::string_view key, TimePoint at);

  /// The number of keys held.
  std::size_t size() { return hits_.size(); }

 private:
  SlidingWindow hits_;
};

/// The limiter's form of a key text: the first 12 bytes of its SHA-256 as 24
/// lower-case hexadecimal characters, so that no client address is held and
/// every key has the same small size.
std::string limiterKey(std::string_view text);

}  // namespace velmora::server
