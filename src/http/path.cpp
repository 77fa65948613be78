#include "http/path.hpp"

#include <vector>

#include "util/ascii.hpp"
namespace velmora::http {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (const auto seg : segs) {
    out += '/';
    out += seg;
  }
  if (out.empty() || path.back() == '/') out += '/';
  return out;
}

std::string unescapeSegment(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos) return std::string(segment);
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::string(segment);
    const int hi = util::hexDigitValue(segment[i + 1]), lo = util::hexDigitValue(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::string(segment);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace velmora::http
