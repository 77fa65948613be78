// Hashes and message authentication over OpenSSL, and the constant-time
// comparison that every secret comparison uses.
#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

/// The 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
/// The 32-byte HMAC-SHA-256 of `data` under `key`.
std::string hmacSHA256(std::string_view key, std::string_view data);
/// Equality in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

/// Sets OpenSSL up: its configuration, providers and random generator are
/// otherwise set up by the first hash or random bytes, some milliseconds
/// that a caller may rather spend on a thread of its own. Uses elsewhere
/// meanwhile wait for it; calling it again does nothing.
void prepareCrypto();

}  // namespace velmora::util
