// Compressing answers on their way out: an answer made while the request runs
// (JSON, a page with a form's name in it) leaves compressed with a fast level
// when the client accepts a coding and the answer is large enough to gain.
// Files built into the program carry their compressed forms already
// (http/static.hpp); streamed answers leave as they are written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace velmora::http {

/// Answers smaller than this leave as they are: they fit in a packet or two
/// either way, and compressing them would only cost time.
inline constexpr std::size_t kMinCompressed = 1400;

/// Whether a content type is worth compressing: text, JSON, scripts, XML
/// and SVG.
bool compressibleType(std::string_view contentType);

/// The bytes in the gzip format (RFC 1952), at a zlib level from 1 (fastest)
/// to 9.
std::string gzipBytes(std::string_view data, int level);

/// The bytes in the brotli format (RFC 7932), at a quality from 0 (fastest)
/// to 11.
std::string brotliBytes(std::string_view data, int quality);

/// Compresses a finished in-memory answer in place for the client of `r`:
/// a successful answer (2xx but 206) of a compressible type with at least
/// kMinCompressed bytes, not yet coded and not streamed, gets "Vary:
/// Accept-Encoding" and, when the client accepts one, its body in brotli
/// ("br" first) or gzip with "Content-Encoding". Any other answer is left
/// untouched.
void compressAnswer(Response& w, const Request& r);

}  // namespace velmora::http
