/*
 * Wraps OpenSSL's one-shot hash calls; digests come back as raw bytes in a string, not as hex
 * text.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace velmora::util {

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  // The buffer fits the largest digest OpenSSL has; `len` then cuts it to the 32 bytes written.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            reinterpret_cast<unsigned char*>(out.data()), &len)) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  out.resize(len);
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because `CRYPTO_memcmp` reads `a.size()` bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void prepareCrypto() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  // The byte and both digests are discarded; the calls matter only for the set-up they trigger.
  unsigned char byte = 0;
  RAND_bytes(&byte, 1);
  sha256("");
  hmacSHA256("k", "");
}

}  // namespace velmora::util
