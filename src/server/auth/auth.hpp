// The pieces of the password sign-in that other handlers share: the session
// cookie, the sign-in body, the checks of new user names and passwords, and
// the area's own state. The handlers themselves are methods of `Server`
// (auth.cpp, users.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "http/request.hpp"
#include "http/response.hpp"
#include "json/record.hpp"
#include "server/limiter.hpp"

namespace velmora::server {

/// The state of sign-in and setup, held by `Server` as `auth`.
struct AuthState {
  explicit AuthState(std::function<std::chrono::system_clock::time_point()> now)
      : limiter(std::move(now)) {}

  /// Failed attempts to prove a secret: setup codes and passwords.
  loginLimiter limiter;
  /// Held while the first account is created.
  std::mutex setupMu;
};

/// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "vl_session";

/// User name and password, as sign-in and account creation read them.
struct credentials {
  std::string Username;
  std::string Password;
};

constexpr auto jsonFields(const credentials*) {
  return std::tuple{json::field("username", &credentials::Username),
                    json::field("password", &credentials::Password)};
}

/// Trims the user name (Unicode white space at both ends) in place and checks
/// it (1 to 64 bytes), then checks the password with `validNewPassword`.
/// Throws the 400 answer (`http::HttpError`) when either is refused.
void validCredentials(credentials& c);

/// Checks a new password: 8 to 72 bytes, taken as it comes. Throws the 400
/// answer (`http::HttpError`) otherwise.
void validNewPassword(std::string_view password);

/// The login limiter's key of a user name: "user:" and the hexadecimal
/// SHA-256 of the trimmed, lower-cased name, so that a key never grows with
/// what a client types.
std::string userLimitKey(std::string_view username);

}  // namespace velmora::server
