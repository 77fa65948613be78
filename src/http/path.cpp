/*
 * Cleans and decodes escaped URL text in independent functions that differ in how they meet a
 * malformed escape: a segment comes back whole, a path keeps the stray "%", a query component
 * yields nothing. Cleaning compares segments undecoded, so an escaped slash stays inside its
 * segment.
 */
#include "http/path.hpp"

#include <vector>

#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/pct_string_view.hpp>

namespace velmora::http {

namespace urls = boost::urls;

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // With no segment left to remove, ".." is simply dropped, so the result stays under the
      // root: "/a/../../b/" becomes "/b/".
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
  const auto escaped = urls::make_pct_string_view(segment);
  if (!escaped) return std::string(segment);
  return escaped->decode();
}

std::string decodedPath(std::string_view escaped) {
  // Each "%" that starts no escape is escaped itself first, so the whole
  // text then decodes in one pass with that "%" kept.
  std::string valid;
  valid.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    valid += escaped[i];
    // "50%" becomes "50%25" here and decodes back to "50%".
    if (escaped[i] == '%' &&
        !(i + 2 < escaped.size() && urls::grammar::hexdig_chars(escaped[i + 1]) &&
          urls::grammar::hexdig_chars(escaped[i + 2]))) {
      valid += "25";
    }
  }
  // The result needs no check before the dereference, since each "%" now begins a full escape.
  return urls::make_pct_string_view(valid)->decode();
}

std::optional<std::string> decodeQueryComponent(std::string_view component) {
  const auto escaped = urls::make_pct_string_view(component);
  if (!escaped) return std::nullopt;
  urls::encoding_opts opt;
  // Makes "a+b%2Bc" decode to "a b+c".
  opt.space_as_plus = true;
  return escaped->decode(opt);
}

}  // namespace velmora::http
