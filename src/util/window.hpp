// Hits by key within a sliding window with a hard cap on the keys it holds:
// the one rate limiter of the program, which the server's limiters and the
// MCP endpoint's count of failed authentications are built on.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::util {

/// Hits by key within a sliding window, in memory only.
///
/// Each call names the limit of its keys. A key whose hits within the window
/// reached its limit is *limited*; the others are *quiet*. Keys are kept in
/// two lists in the order of their newest hit, so that keys without a hit in
/// the window leave from the front without a walk over the whole map.
///
/// The map never holds more than its cap of keys, whatever clients send.
/// Room for a new key is made by dropping the quiet key whose newest hit is
/// oldest; a limited key is never dropped before its hits leave the window,
/// because dropping it would let its client start counting afresh. When
/// every key held is limited, a hit under a new key is refused: a full map
/// never makes a client unlimited.
class SlidingWindow {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  /// One key of a hit with the number of hits within the window that
  /// refuses it.
  struct Limit {
    std::string key;
    int limit = 0;
  };

  /// `sweepAbove`: the keys without a hit in the window are swept out after
  /// an admitted hit while more keys than this are held.
  SlidingWindow(std::chrono::nanoseconds window, std::size_t maxKeys, std::size_t sweepAbove);
  SlidingWindow(const SlidingWindow&) = delete;
  SlidingWindow& operator=(const SlidingWindow&) = delete;

  /// Admits a hit at `at` when every key has fewer hits than its limit
  /// within the window and there is room for its new keys, and then records
  /// it under each key, all in one step. A refused hit records nothing.
  bool admit(std::span<const Limit> limits, TimePoint at);
  /// The hits of the key within the window at `at`. Changes nothing.
  std::size_t count(const std::string& key, TimePoint at);
  /// Takes back one hit recorded at `at` under each key (one that is gone
  /// meanwhile is skipped).
  void takeBack(std::span<const std::string> keys, TimePoint at);
  /// The number of keys held.
  std::size_t size();

 private:
  using Ages = std::list<const std::string*>;
  struct Entry {
    /// Hits, oldest first; never empty while the entry exists.
    std::vector<TimePoint> times;
    /// The smallest limit the key was asked with.
    int limit = 0;
    /// Whether the entry is in `limited_` rather than `quiet_`.
    bool limited = false;
    /// The entry's place in its list.
    Ages::iterator age;
  };
  using Map = std::unordered_map<std::string, Entry>;

  // The rest of this class expects the caller to hold `mu_`.

  // Drops the entry's hits before `cutoff`, then files it as limited or
  // quiet; false when no hit is left, and then the entry is gone.
  bool prune(Map::iterator it, TimePoint cutoff);
  // Puts the entry at the end of the list its count says.
  void refile(Entry& e);
  void erase(Map::iterator it);
  // Drops keys without a hit since `cutoff` from the front of both lists.
  void sweep(TimePoint cutoff);

  const std::chrono::nanoseconds window_;
  const std::size_t maxKeys_;
  const std::size_t sweepAbove_;
  std::mutex mu_;
  Map entries_;
  // Pointers to the keys of `entries_`, which stay valid until their entry
  // goes; each list oldest newest hit first.
  Ages quiet_;
  Ages limited_;
};

}  // namespace velmora::util
