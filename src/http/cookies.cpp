// Cookie header parsing, lenient the way browsers send it: pairs separated by
// ";", blanks around them ignored, malformed pairs skipped.
#include "http/cookies.hpp"

#include "util/ascii.hpp"

namespace velmora::http {

namespace {

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Cookie values may hold any printable ASCII but the double quote, ";" and
// the backslash; blanks and commas are tolerated as browsers send them.
bool validValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> cookieValue(const Request& r, std::string_view name) {
  for (std::string_view line : r.headers().values("Cookie")) {
    while (!line.empty()) {
      const auto semi = line.find(';');
      std::string_view part = util::trimOWS(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view n = part.substr(0, eq);
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!validName(n) || !validValue(v)) continue;
      if (n == name) return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace velmora::http
