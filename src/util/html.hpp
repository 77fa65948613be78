// Escaping of text for HTML, in element content and in quoted attributes.
#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

/// `s` with `&`, `<`, `>`, `"` and `'` as character references, so it reads
/// as text both between tags and inside a quoted attribute.
std::string htmlEscape(std::string_view s);

}  // namespace velmora::util
