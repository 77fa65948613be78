// URL path helpers of the HTTP layer: the canonical form of a request path
// and percent-decoding of single segments.
#pragma once

#include <string>
#include <string_view>

namespace velmora::http {

/// The canonical form of an escaped path: a leading "/" is added; empty, "."
/// and ".." segments (with the segment before them) are removed; a trailing
/// "/" of the input stays.
std::string cleanPath(std::string_view path);

/// Percent-decodes a path segment. A segment with a malformed escape is
/// returned unchanged.
std::string unescapeSegment(std::string_view segment);

}  // namespace velmora::http
