// Letters and digits of every script, as Unicode's general categories say.
#pragma once

namespace velmora::util {

/// Whether the code point is a letter (Lu, Ll, Lt, Lm, Lo) or a decimal
/// digit (Nd) of any script.
bool letterOrDigit(char32_t cp);

}  // namespace velmora::util
