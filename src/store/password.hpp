// Password hashing with bcrypt at cost 10 (libxcrypt), for account passwords
// and any other password the store keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::store {

/// The bcrypt cost of every stored password.
inline constexpr int kBcryptCost = 10;

/// The longest password there is: bcrypt reads only this many bytes, so the
/// hashing refuses a longer one, a new password is checked against it, and a
/// longer one offered at sign-in is never the right one.
inline constexpr std::size_t kPasswordMaxBytes = 72;

/// A bcrypt hash of `password` at cost 10. Throws (uncoded) for a password
/// longer than `kPasswordMaxBytes`, which bcrypt would silently cut, for one holding a
/// NUL byte, which the C interface would cut, and when the hasher fails.
std::string bcryptHash(std::string_view password);

/// Whether `password` matches the bcrypt `hash`; false as well for a hash that
/// bcrypt cannot read. Compares in constant time.
bool bcryptMatches(std::string_view hash, std::string_view password);

}  // namespace velmora::store
