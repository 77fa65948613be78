// Serving files: the content type by name or by the first bytes, byte
// ranges, stored compressed forms chosen by "Accept-Encoding", the
// "Content-Disposition" of a download, and the plain 404. One home for the
// admin tree, uploaded files, fonts, library files and calendar files.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace velmora::http {

/// The content type of a file by its name's extension; nothing for an
/// extension this server does not know.
std::optional<std::string_view> typeByExtension(std::string_view name);

/// The type that the first bytes suggest: HTML, a few image formats, PDF,
/// text, or plain bytes.
std::string_view sniffType(std::string_view data);

/// One satisfiable byte range of a file, or the mark that none can be.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool satisfiable = true;
};

/// Reads a single "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of
/// `size` bytes. Nothing for a header that is absent or not understood (the
/// whole file is then sent).
std::optional<ByteRange> parseRange(std::string_view header, std::uint64_t size);

/// A file to answer: its bytes, and the same bytes compressed where the build
/// made them smaller (empty where not). Every view lives as long as the
/// program, or at least as long as the answer is being written.
struct FileBytes {
  std::string_view data;
  std::string_view gzip;
  std::string_view brotli;
};

/// Answers a file: 200 with its bytes, or a stored compressed form the client
/// accepts ("br" before "gzip", with "Vary: Accept-Encoding"); its type by
/// extension, else by its first bytes; byte ranges of the plain bytes (206,
/// or 416 for an unsatisfiable one). The bytes are not copied.
void serveFile(Response& w, const Request& r, std::string_view name, const FileBytes& file);

/// Answers an open file of `size` bytes, streamed from it after the head: 200
/// with the whole file or a byte range (206, or 416 for an unsatisfiable
/// one), with its length and the type given. With the file's modification
/// time (Unix seconds) it also sends "Last-Modified" and answers the
/// conditions on it: 304 for a GET or HEAD whose "If-Modified-Since" is not
/// older (unless "If-None-Match" is given), 412 for an "If-Unmodified-Since"
/// that is older. The stream is released with the answer, whether its body
/// is sent or not (HEAD).
void serveStream(Response& w, const Request& r, std::string_view type,
                 std::shared_ptr<std::istream> file, std::uint64_t size,
                 std::optional<std::int64_t> modified = std::nullopt);

/// An HTTP date (IMF-fixdate, RFC 850 or asctime form) as Unix seconds;
/// nothing for any other text.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);

/// Unix seconds as an IMF-fixdate ("Tue, 15 Dec 2026 05:22:16 GMT").
std::string formatHTTPDate(std::int64_t unixSeconds);

/// Whether "Accept-Encoding" accepts the coding ("gzip", "br") with a weight
/// above 0.
bool acceptsEncoding(std::string_view acceptEncoding, std::string_view coding);

/// Sets "Content-Disposition" for a file name: a plain quoted name for old
/// clients (non-ASCII and quoting characters as "_") and the exact name in
/// the RFC 8187 form. `type` is "attachment" or "inline".
void setContentDisposition(Response& w, std::string_view type, std::string_view fileName);

/// Sets "Content-Disposition" of an uploaded file's download: "attachment",
/// a quoted name where each character outside printable ASCII (a byte that
/// is not UTF-8 counted as one character) and each quote or backslash is
/// "_", and the exact name in the RFC 8187 form with every byte but letters,
/// digits and "-._~" percent-encoded.
void setUploadDisposition(Response& w, std::string_view fileName);

/// Sets "Content-Disposition" of a library document: "attachment" with
/// `filename` as a token when the name is one and as a quoted string
/// otherwise; a name with characters outside printable ASCII is sent only in
/// the RFC 2231 form filename*=utf-8'' with its other bytes percent-encoded.
void setDocumentDisposition(Response& w, std::string_view fileName);

/// Status 404, "text/plain; charset=utf-8", "404 page not found" and a line
/// feed.
void plainNotFound(Response& w, Request& r);

}  // namespace velmora::http
