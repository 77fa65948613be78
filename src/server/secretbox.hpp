// Sealing of stored secrets: the instance key (configured, or the key file
// `secret.key` in the data directory, created on first use), its derivation
// and cache, and the sealed text format "v1:" + Base64(nonce | ciphertext |
// tag) under AES-256-GCM. The areas that store secrets choose their own
// contexts; `Server` owns one `SecretBox` and forwards to it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/gcm.hpp"

namespace velmora::server {

using util::Gcm;

/// The instance key and the two sealing operations. Safe for concurrent use.
class SecretBox {
 public:
  /// `encryptionKey` is the configured key (empty: use the key file);
  /// `dataDir` is where the key file lives.
  SecretBox(std::string encryptionKey, std::string dataDir);

  /// The 32-byte key, resolved once and then cached. Throws the resolution's
  /// error ("secret.keyFileInvalid" for a key file that is too short); a
  /// failure leaves the cache empty, so the next call tries again.
  std::string encKey();

  /// A new cipher under the instance key.
  Gcm gcm();

  /// Seals `secret` bound to `context`: "v1:" followed by standard Base64.
  std::string encryptSecret(std::string_view secret, std::string_view context);

  /// Opens a sealed text with the context it was sealed with. The empty text
  /// opens to the empty secret without touching the key; anything that does
  /// not open throws "secret.undecryptable".
  std::string decryptSecret(std::string_view sealed, std::string_view context);

 private:
  std::string keyFromFile();

  const std::string encryptionKey_;
  const std::string dataDir_;
  // Guards the cache and the creation of the key file, so concurrent first
  // callers create the file once and then share the key.
  std::mutex encMu;
  std::string encKeyCache;
};

}  // namespace velmora::server
