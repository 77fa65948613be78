// Protection of the public endpoints, which are reached without an account
// and without cookies: the per-instance secret that signs every public token,
// the start token with its minimum fill time and maximum age, the continue
// token of a partial submission, the sliding-window rate limiter shared by
// all public routes, and the cross-origin headers that make embedding
// possible. The token operations are `Server` methods (protect.cpp); the
// handlers that use them live in their own areas. Nothing here stores
// anything about a visitor: the limiter holds only hashes and times, in
// memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/handler.hpp"
#include "http/response.hpp"

namespace velmora::server {

/// A refusal of `checkStart`. Callers tell the three apart by identity
/// (`== &errTooFast`) and choose their own answer for each.
struct StartError {
  std::string_view message;
};

/// The token is malformed, forged, cut, or made for another subject.
inline constexpr StartError errStartInvalid{"start token invalid"};
/// The token is younger than the minimum fill time (or from the future).
inline constexpr StartError errTooFast{"submitted too fast"};
/// The token is older than 24 hours.
inline constexpr StartError errStartExpired{"start token expired"};

/// The longest time a start token is accepted after it was issued.
inline constexpr std::chrono::hours kStartTokenMaxAge{24};

/// Hits of the public endpoints per hashed key within a sliding window of 10
/// minutes, shared by the form road, date findings, bookings and the
/// sign-on back-channel. Each caller names its key text and its limit.
///
/// Keys are remembered in the order of their newest admitted hit, so that
/// keys without a hit in the window leave from the front without a walk over
/// the whole map, and so that a hard cap can shed the keys that were quiet
/// the longest: whatever clients send, the map never holds more than
/// `kMaxKeys` keys.
class submitLimiter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  /// The sliding window.
  static constexpr std::chrono::minutes kWindow{10};
  /// Above this many keys an admitted hit sweeps out the keys without a hit
  /// in the window.
  static constexpr std::size_t kSweepAbove = 20000;
  /// The most keys held; beyond it the keys quiet the longest go first.
  static constexpr std::size_t kMaxKeys = 100000;

  submitLimiter() = default;
  submitLimiter(const submitLimiter&) = delete;
  submitLimiter& operator=(const submitLimiter&) = delete;

  /// Admits and records a hit of the key at `at`, unless `limit` hits of the
  /// key already lie within the window; a refused hit is not recorded.
  bool allow(std::string_view key, TimePoint at, int limit);
  /// Whether at least `limit` hits of the key lie within the window. Records
  /// nothing.
  bool full(std::string_view key, TimePoint at, int limit);

  /// The number of keys held.
  std::size_t size();

 private:
  struct Entry {
    /// Admitted hits, oldest first; never empty while the entry exists.
    std::vector<TimePoint> times;
    /// The entry's place in `byAge_`.
    std::list<const std::string*>::iterator age;
  };
  using Map = std::unordered_map<std::string, Entry>;

  // Drops the key's hits before `cutoff`; the caller holds `mu_`.
  static void prune(Entry& e, TimePoint cutoff);
  // Removes the key; the caller holds `mu_`.
  void erase(Map::iterator it);

  std::mutex mu_;
  Map hits_;
  // The keys, the one whose newest hit is oldest first. Pointers to the keys
  // of `hits_` stay valid until their entry goes.
  std::list<const std::string*> byAge_;
};

/// The limiter's form of a key text: the first 12 bytes of its SHA-256 as 24
/// lower-case hexadecimal characters, so that no client address is held and
/// every key has the same small size.
std::string limiterKey(std::string_view text);

/// The per-instance key of public tokens, made or read once per process.
struct ProtectState {
  /// Guards the one-time loading of `secret`.
  std::once_flag secretOnce;
  /// 32 bytes; empty until first use, fixed afterwards.
  std::string secret;
};

/// Sets the cross-origin headers of the public routes: any origin, the
/// header "Content-Type", the methods GET, POST and OPTIONS.
void publicHeaders(http::Response& w);

/// Wraps the handler of a public route so that every answer carries the
/// cross-origin headers, error answers included: the handler runs inside a
/// dispatch boundary of its own that starts from those headers. `route` is
/// the route's pattern, which a logged failure names.
http::Handler withPublicHeaders(std::string route, http::Handler h);

}  // namespace velmora::server
