/*
 * Decides by utf8proc's general category, so combining marks and numbers that are not decimal
 * digits, such as "½", are refused.
 */
#include "util/letters.hpp"

#include <utf8proc.h>

namespace velmora::util {

bool letterOrDigit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace velmora::util
