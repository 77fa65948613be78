// bcrypt over libxcrypt, with the checks that its C interface leaves to us,
// and the bound on how many bcrypt computations run at once.
#include "store/password.hpp"

#include <crypt.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "util/crypto.hpp"

namespace velmora::store {
namespace {

// A bcrypt computation keeps a core busy for tens of milliseconds. At most one
// per core runs at a time; the others wait here, so that a storm of sign-ins
// queues up instead of crowding out every other request.
class CoreSlot {
 public:
  CoreSlot() { slots().acquire(); }
  ~CoreSlot() { slots().release(); }
  CoreSlot(const CoreSlot&) = delete;
  CoreSlot& operator=(const CoreSlot&) = delete;

 private:
  static std::counting_semaphore<>& slots() {
    static std::counting_semaphore<> s(
        static_cast<std::ptrdiff_t>(std::max(1U, std::thread::hardware_concurrency())));
    return s;
  }
};

// Runs crypt_rn; nothing on failure, which libxcrypt reports either as NULL or
// as a text starting with "*".
std::optional<std::string> cryptText(const std::string& phrase, const std::string& setting) {
  CoreSlot slot;
  auto data = std::make_unique<crypt_data>();  // 32 KB: too large for the stack
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

}  // namespace

std::string bcryptHash(std::string_view password) {
  if (password.size() > kPasswordMaxBytes) {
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
