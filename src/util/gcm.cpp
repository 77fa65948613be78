/*
 * Seals and opens byte strings with OpenSSL's EVP interface, using a fresh cipher context for each
 * call, so calls share nothing but the key. Sealed text is the ciphertext with the tag at its end,
 * and opening splits it there again. A wrong nonce size throws when sealing but gives nothing when
 * opening.
 */
#include "util/gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace velmora::util {
namespace {

// Lets the smart pointer free the context on every way out, exceptions included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Ctx newCtx() {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

}  // namespace

Gcm::Gcm(std::string key) : key_(std::move(key)) {
  if (key_.size() != 32) throw std::invalid_argument("AES-256 needs a 32-byte key");
}

Gcm::~Gcm() {
  // Wipes the key bytes before the string releases its memory; OPENSSL_cleanse is not optimised
  // away as a plain memset could be.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

// The caller must never use a nonce twice under one key, as GCM then loses its protection.
std::string Gcm::seal(std::string_view nonce, std::string_view plaintext,
                      std::string_view additional) const {
  if (nonce.size() != kNonceSize) throw std::invalid_argument("GCM needs a 12-byte nonce");
  Ctx ctx = newCtx();
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The order is fixed: key and nonce, then the additional data, which a null output marks as
  // authenticated only, then the text, and the tag only after the final step. GCM keeps the
  // length, so the tag lands right behind the ciphertext.
  const bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(additional),
                        static_cast<int>(additional.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plaintext), static_cast<int>(plaintext.size())) ==
          1 &&
      EVP_EncryptFinal_ex(ctx.get(), o + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          o + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("AES-GCM sealing failed");
  return out;
}

std::optional<std::string> Gcm::open(std::string_view nonce, std::string_view sealed,
                                     std::string_view additional) const {
  // Input shorter than a tag would make the subtraction below wrap around; exactly 16 bytes is a
  // sealed empty text.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return std::nullopt;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  Ctx ctx = newCtx();
  std::string out(ciphertext.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The tag has to be set before the final step, which compares it. Until that succeeds `out`
  // holds unverified plaintext, so a failure discards it whole.
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(additional),
                        static_cast<int>(additional.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), o, &len, bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) == 1;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace velmora::util
