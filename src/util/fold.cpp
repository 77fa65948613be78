#include "util/fold.hpp"

#include <utf8proc.h>

#include "util/utf8.hpp"

namespace velmora::util {
namespace {

char32_t asciiLower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The simple case folding of one character. utf8proc applies the full
// folding, which turns a few characters into several ("ß" into "ss"); for
// those the simple folding is their lower-case form, except for the capital
// I with dot above, which folds only fully (to "i" and a combining dot) and
// so stays itself: it must not equal a plain "i".
char32_t foldRune(char32_t c) {
  if (c < 0x80) return asciiLower(c);
  if (c == 0x130) return c;
  utf8proc_int32_t out[4];
  utf8proc_int32_t boundclass = 0;
  const utf8proc_ssize_t n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), out, 4,
                              static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD), &boundclass);
  if (n == 1) return static_cast<char32_t>(out[0]);
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(asciiLower(b));
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
    i += r.size;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      if (asciiLower(x) != asciiLower(y)) return false;
      ++i, ++j;
      continue;
    }
    const Rune r = decodeRune(a, i);
    const Rune q = decodeRune(b, j);
    if (r.cp != q.cp && foldRune(r.cp) != foldRune(q.cp)) return false;
    i += r.size;
    j += q.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace velmora::util
