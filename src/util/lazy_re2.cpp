// Compiling a fixed pattern on its first use.
#include "util/lazy_re2.hpp"

#include <re2/re2.h>

namespace velmora::util {

const re2::RE2& LazyRE2::get() const {
  std::call_once(once_, [this] {
    RE2::Options o;
    o.set_log_errors(false);
    if (encoding_ == Encoding::Latin1) o.set_encoding(RE2::Options::EncodingLatin1);
    // Never freed: the pattern is a static that lives until the program ends.
    compiled_ = new re2::RE2(re2::StringPiece(pattern_.data(), pattern_.size()), o);
  });
  return *compiled_;
}

}  // namespace velmora::util
