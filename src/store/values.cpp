// The shared values that need code: the compiled site-name pattern, random
// ids and their encoding, and the dummy password hash.
#include "store/values.hpp"

#include <re2/re2.h>

#include "store/password.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace velmora::store {

const re2::RE2& hostPattern() {
  static const re2::RE2 pattern{re2::StringPiece(kHostPattern.data(), kHostPattern.size())};
  return pattern;
}

std::string idEncoding(std::string_view bytes) { return util::base32Lower(bytes); }

std::string NewID(std::string_view prefix) {
  return std::string(prefix) + idEncoding(util::randomBytes(10));
}

bool ValidID(std::string_view id, std::string_view prefix) {
  if (id.size() != prefix.size() + 16 || !id.starts_with(prefix)) return false;
  for (char c : id.substr(prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

const std::string& dummyHash() {
  // Any fixed word of 8 bytes serves; only the cost of comparing matters.
  static const std::string hash = bcryptHash("vl-dummy");
  return hash;
}

}  // namespace velmora::store
