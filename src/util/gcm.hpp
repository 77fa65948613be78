// AES-256-GCM over OpenSSL with a 12-byte nonce and a 16-byte tag: the one
// authenticated cipher of the program (sealed secrets, the sign-in flow
// cookie). Choosing nonces and framing the sealed text is the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

/// AES-256-GCM with a 12-byte nonce and a 16-byte tag under one key.
class Gcm {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  /// `key` holds the 32 key bytes.
  explicit Gcm(std::string key);
  ~Gcm();
  Gcm(Gcm&&) = default;
  Gcm& operator=(Gcm&&) = default;

  /// The ciphertext (as long as `plaintext`) followed by the tag.
  std::string seal(std::string_view nonce, std::string_view plaintext,
                   std::string_view additional) const;
  /// The plaintext, or nothing when `sealed` (ciphertext and tag) does not
  /// authenticate under this key, nonce and associated data.
  std::optional<std::string> open(std::string_view nonce, std::string_view sealed,
                                  std::string_view additional) const;

 private:
  std::string key_;
};

}  // namespace velmora::util
