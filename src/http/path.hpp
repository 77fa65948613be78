// URL path helpers of the HTTP layer: the canonical form of a request path
// and the percent-decodings that its users and queries need, all on
// Boost.URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::http {

/// The canonical form of an escaped path: a leading "/" is added; empty, "."
/// and ".." segments (with the segment before them) are removed; a trailing
/// "/" of the input stays.
std::string cleanPath(std::string_view path);

/// Percent-decodes one path segment for the router, which matches patterns
/// and hands out path values segment by segment. A segment with a malformed
/// escape is returned unchanged as a whole: it then matches only a pattern
/// that spells it the same way and is never half decoded.
std::string unescapeSegment(std::string_view segment);

/// Percent-decodes a whole escaped path for those that choose by what it
/// reads (the security headers by prefix, the admin tree by file name) and
/// must never refuse one: every valid escape is decoded and a "%" that starts
/// none stays as it is.
std::string decodedPath(std::string_view escaped);

/// Percent-decodes one name or value of a query, with "+" as a blank;
/// nothing when an escape is malformed.
std::optional<std::string> decodeQueryComponent(std::string_view component);

}  // namespace velmora::http
