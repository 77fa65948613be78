// The shared values that need code: the compiled site-name pattern, the id
// encoding and the dummy password hash.
#include "store/values.hpp"

#include <re2/re2.h>

#include "store/password.hpp"
#include "util/encoding.hpp"

namespace velmora::store {

const re2::RE2& hostPattern() {
  static const re2::RE2 pattern{re2::StringPiece(kHostPattern.data(), kHostPattern.size())};
  return pattern;
}

std::string idEncoding(std::string_view bytes) { return util::base32Lower(bytes); }

const std::string& dummyHash() {
  // Any fixed word of 8 bytes serves; only the cost of comparing matters.
  static const std::string hash = bcryptHash("vl-dummy");
  return hash;
}

}  // namespace velmora::store
