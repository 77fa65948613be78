// The login limiter: failed attempts to prove a secret (a setup code, a
// password) per key within a sliding window of 15 minutes, kept in memory
// only. The handlers choose the keys and the thresholds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::server {

/// Failed attempts by key within the last 15 minutes.
///
/// Keys are kept in the order of their newest failure, so that keys without
/// a failure in the window leave from the front without a walk over the
/// whole map, and the map never grows beyond `kMaxKeys`.
///
/// Checking a key and recording a failure in two separate steps would let a
/// burst of parallel attempts all pass the check before the first failure is
/// recorded. `reserve` therefore checks and counts an attempt in one step
/// under the lock, before the secret is tried; the handler then keeps the
/// reservation as a failure or releases it.
class loginLimiter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  /// The sliding window.
  static constexpr std::chrono::minutes kWindow{15};
  /// The most keys held. Clients choose some keys (user names), so beyond it
  /// the keys whose newest failure is oldest go first.
  static constexpr std::size_t kMaxKeys = 100000;

  explicit loginLimiter(std::function<TimePoint()> now) : now(std::move(now)) {}
  loginLimiter(const loginLimiter&) = delete;
  loginLimiter& operator=(const loginLimiter&) = delete;

  /// One key of an attempt with the count of failures that blocks it.
  struct Limit {
    std::string key;
    int threshold = 0;
  };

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
  std::size_t size();

 private:
  struct Entry {
    /// Failures, oldest first; never empty while the entry exists.
    std::vector<TimePoint> times;
    /// The entry's place in `byAge`.
    std::list<const std::string*>::iterator age;
  };
  using Map = std::unordered_map<std::string, Entry>;

  // The number of failures of the key within the window; prunes the stored
  // list and drops the key when nothing is left. The caller holds `mu`.
  std::size_t recent(const std::string& key, TimePoint at);
  // Appends a failure; the caller holds `mu`.
  void record(const std::string& key, TimePoint at);
  // Drops the keys without failures in the window from the front, then the
  // oldest beyond the cap; the caller holds `mu`.
  void sweep(TimePoint at);
  // Removes the key; the caller holds `mu`.
  void erase(Map::iterator it);
  // Takes back one failure recorded at `at` under each key.
  void release(const std::vector<std::string>& keys, TimePoint at);

  std::mutex mu;
  Map fails;
  // The keys, the one whose newest failure is oldest first. Pointers to the
  // keys of `fails` stay valid until their entry goes.
  std::list<const std::string*> byAge;
  std::function<TimePoint()> now;
};

}  // namespace velmora::server
