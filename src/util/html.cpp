/*
 * Escapes in a single pass, so the ampersands it adds are not escaped again; text that is already
 * escaped is, turning "&lt;" into "&amp;lt;".
 */
#include "util/html.hpp"

namespace velmora::util {

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace velmora::util
