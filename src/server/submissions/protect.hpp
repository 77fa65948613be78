// Protection of the public endpoints, which are reached without an account
// and without cookies: the per-instance secret that signs every public token,
// the start token with its minimum fill time and maximum age, and the
// continue token of a partial submission. The token operations are `Server`
// methods (protect.cpp). The rate limiter that all public routes share is
// `submitLimiter` (server/limiter.hpp), their cross-origin headers are
// `withPublicHeaders` (server/access.hpp). Nothing here stores anything
// about a visitor.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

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

/// The per-instance key of public tokens, made or read once per process.
struct ProtectState {
  /// Guards the one-time loading of `secret`.
  std::once_flag secretOnce;
  /// 32 bytes; empty until first use, fixed afterwards.
  std::string secret;
};

}  // namespace velmora::server
