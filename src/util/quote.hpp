// Quoting of a text for messages: double quotes around it, with backslash
// escapes for quotes, backslashes, invalid bytes and every character that
// cannot be printed, so a message always shows exactly what was given.
#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

/// The text in double quotes: `"` and `\` escaped, the usual control escapes
/// (\a \b \f \n \r \t \v), other control bytes and invalid bytes as \xHH,
/// other characters that cannot be printed as \uHHHH or \UHHHHHHHH.
/// Letters, marks, numbers, punctuation, symbols and the ASCII space print
/// as they are.
std::string quote(std::string_view s);

}  // namespace velmora::util
