// Text encodings of binary values: Base64 (standard and URL-safe without
// padding), Base32 of RFC 4648 and lower-case hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

/// Standard Base64 with padding.
std::string base64Std(std::string_view bytes);
/// URL-safe Base64 without padding.
std::string base64URL(std::string_view bytes);
/// Decodes standard Base64 with padding; nothing for malformed input.
std::optional<std::string> decodeBase64Std(std::string_view text);
/// Decodes URL-safe Base64 without padding; nothing for malformed input.
std::optional<std::string> decodeBase64URL(std::string_view text);

/// Base32 of RFC 4648 in the upper-case alphabet, without padding.
std::string base32Std(std::string_view bytes);
/// Base32 in the lower-case alphabet "abcdefghijklmnopqrstuvwxyz234567",
/// without padding: the encoding of random ids.
std::string base32Lower(std::string_view bytes);

/// Lower-case hexadecimal.
std::string hexLower(std::string_view bytes);
/// Decodes hexadecimal of either case; nothing for malformed input.
std::optional<std::string> decodeHex(std::string_view text);

}  // namespace velmora::util
