// bcrypt over libxcrypt, with the checks that its C interface leaves to us.
#include "store/password.hpp"

#include <crypt.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "util/crypto.hpp"

namespace velmora::store {
namespace {

constexpr std::size_t kBcryptMaxBytes = 72;

// Runs crypt_rn; nothing on failure, which libxcrypt reports either as NULL or
// as a text starting with "*".
std::optional<std::string> cryptText(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();  // 32 KB: too large for the stack
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

}  // namespace

std::string bcryptHash(std::string_view password) {
  if (password.size() > kBcryptMaxBytes) {
    throw std::invalid_argument("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("bcrypt: password contains a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr ||
      salt[0] == '*') {
    throw std::runtime_error("bcrypt: cannot make a salt");
  }
  auto hash = cryptText(std::string(password), salt);
  if (!hash) throw std::runtime_error("bcrypt: hashing failed");
  return *hash;
}

bool bcryptMatches(std::string_view hash, std::string_view password) {
  // Only bcrypt texts: crypt would also accept the weak legacy formats.
  if (!hash.starts_with("$2")) return false;
  // The C interface would cut the password at a NUL byte and so match a
  // different password.
  if (password.find('\0') != std::string_view::npos) return false;
  auto got = cryptText(std::string(password), std::string(hash));
  return got && util::constantTimeEqual(*got, hash);
}

}  // namespace velmora::store
