/*
 * Chooses content types, answers requests for files held in memory or read from a stream, and
 * builds Content-Disposition headers. serveFile() takes the type from the name, falls back to
 * sniffing the bytes, and then sends a range, a stored compressed form or the plain data.
 * serveStream() checks the modification time first, then the range, and leaves the reading to a
 * callback. Both rely on parseRange(), whose empty result means "send everything" and whose
 * unsatisfiable result means 416.
 */
#include "http/static.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/utf8.hpp"

namespace velmora::http {

namespace {

// The weight of one "Accept-Encoding" element ("gzip;q=0.5"); 1 without one,
// 0 for a weight that does not read.
double weightOf(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view p = util::trimOWS(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    const std::string_view v = p.substr(2);
    double q = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
    // The whole value must be a number from 0 to 1; "0.5x" and "2" count as 0, which refuses the
    // coding.
    if (ec != std::errc() || end != v.data() + v.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

// Characters that stay as they are in an RFC 8187 value.
bool attrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Uses the last dot after the last slash: "app.min.js" is looked up as ".js", while "v1.2/readme"
// has no extension. The comparison is case-sensitive, so ".PNG" is not found. The returned view
// refers to static text.
std::optional<std::string_view> typeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  const std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

namespace {

// One signature of the sniffing table: the bytes where the mask has a 0 may
// be anything.
struct Signature {
  // Where the mask has a 0 the pattern must hold a 0 too, since the masked byte is compared with
  // it. A mask that is given has to be as long as the pattern.
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
};

bool matches(std::string_view head, const Signature& s) {
  if (head.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    const char m = s.mask.empty() ? '\xFF' : s.mask[i];
    if ((head[i] & m) != s.pattern[i]) return false;
  }
  return true;
}

bool sniffWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The binary signatures of images, audio and video, fonts and archives.
using namespace std::string_view_literals;
// Entries containing zero bytes need the sv suffix; a plain literal would be cut at its first zero
// when converted to a view.
constexpr Signature kSignatures[] = {
    {"\0\0\1\0"sv, {}, "image/x-icon"},
    {"\0\0\2\0"sv, {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n", {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\0"sv, {}, "application/ogg"},
    {"MThd\0\0\0\6"sv, {}, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {"\0\1\0\0"sv, {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
    {"\x1F\x8B\x08", {}, "application/x-gzip"},
    {"PK\x03\x04", {}, "application/zip"},
    {"Rar!\x1A\x07", {}, "application/x-rar-compressed"},
};

// An MP4 file: a first box of type "ftyp" whose brands name "mp4".
bool isMP4(std::string_view h) {
  if (h.size() < 12) return false;
  const auto byte = [&](std::size_t i) {
    // The step through unsigned char stops bytes from 0x80 up being sign-extended into the upper
    // bits of the size.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(h[i]));
  };
  const std::uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie inside the bytes given, which also keeps the loop below in bounds.
  if (h.size() < box || box % 4 != 0) return false;
  if (h.substr(4, 4) != "ftyp") return false;
  if (h.substr(8, 3) == "mp4") return true;
  // The major brand is at byte 8 and the minor version at 12, so the compatible brands start at
  // 16, four bytes each. A box of 24 bytes has two, at 16 and 20.
  for (std::size_t i = 16; i + 3 <= box; i += 4) {
    if (h.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// A WebM file: an EBML header whose document type is "webm".
bool isWebM(std::string_view h) {
  if (!h.starts_with("\x1A\x45\xDF\xA3")) return false;
  const auto at = h.substr(0, 38).find("\x42\x82");
  if (at == std::string_view::npos) return false;
  // The document type follows as an element size of one to eight bytes.
  for (std::size_t i = at + 2; i < at + 10 && i < h.size(); ++i) {
    if (h.substr(i + 1, 4) == "webm") return true;
  }
  return false;
}

// An embedded OpenType font: anything for 34 bytes, then "LP".
bool isEOT(std::string_view h) { return h.size() >= 36 && h.substr(34, 2) == "LP"; }

}  // namespace

// Looks at no more than the first 512 bytes, and the first rule that fits wins. Only the markup
// and XML tests skip leading white space; the others need their bytes at the very start. Empty
// data passes every test and comes out as plain text.
std::string_view sniffType(std::string_view data) {
  const std::string_view head = data.substr(0, 512);
  std::size_t i = 0;
  while (i < head.size() && sniffWhitespace(head[i])) ++i;
  const std::string_view rest = head.substr(i);
  // Markup: a known tag at the start (after white space), ended by a space
  // or ">".
  for (std::string_view tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    // The size must exceed the tag's because the character after it is read. That character keeps
    // "<article>" from passing as "<A".
    if (rest.size() > tag.size() && util::equalFoldASCII(rest.substr(0, tag.size()), tag) &&
        (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("%!PS-Adobe-")) return "application/postscript";
  // The byte order marks are tested before the control-byte scan, since UTF-16 text commonly
  // contains zero bytes and would be called binary.
  if (head.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (head.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (head.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  for (const Signature& s : kSignatures) {
    if (matches(head, s)) return s.type;
  }
  if (isMP4(head)) return "video/mp4";
  if (isWebM(head)) return "video/webm";
  if (isEOT(head)) return "application/vnd.ms-fontobject";
  for (unsigned char c : head) {
    // Any other control byte marks the data as binary. Bytes from 0x80 up are accepted, so UTF-8
    // without a mark still counts as text.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Reads a single byte range; a list of ranges or a malformed one gives no value. For a size of
// 1000, "bytes=0-99" gives start 0 and length 100, "bytes=-200" gives 800 and 200, and
// "bytes=900-2000" is cut to 900 and 100. A start of 1000 is well formed but unsatisfiable.
std::optional<ByteRange> parseRange(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, std::uint64_t& out) {
    const auto n = util::decimal<std::uint64_t>(t);
    if (n) out = *n;
    return n.has_value();
  };
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // The last `b` bytes.
    if (!number(b, last)) return std::nullopt;
    if (last == 0 || size == 0) return ByteRange{0, 0, false};
    // Asking for more than the file holds yields the whole file, and the subtraction below cannot
    // wrap.
    const std::uint64_t n = std::min(last, size);
    return ByteRange{size - n, n, true};
  }
  if (!number(a, first)) return std::nullopt;
  // This also catches an empty file, so size - 1 below is taken only when size is at least 1.
  if (first >= size) return ByteRange{0, 0, false};
  if (b.empty()) {
    last = size - 1;
  } else {
    if (!number(b, last) || last < first) return std::nullopt;
    last = std::min(last, size - 1);
  }
  return ByteRange{first, last - first + 1, true};
}

// A coding named outright overrides "*" wherever it stands: "gzip;q=0, *" refuses gzip but accepts
// br. If a coding is repeated, its last weight counts. An empty header accepts nothing.
bool acceptsEncoding(std::string_view acceptEncoding, std::string_view coding) {
  std::optional<double> named, any;
  std::string_view rest = acceptEncoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string_view token = util::trimOWS(item.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : weightOf(item.substr(semi + 1));
    if (util::equalFoldASCII(token, coding)) named = q;
    if (token == "*") any = q;
  }
  if (named) return *named > 0;
  return any && *any > 0;
}

void serveFile(Response& w, const Request& r, std::string_view name, const FileBytes& file) {
  const auto type = typeByExtension(name);
  w.headers().set("Content-Type", std::string(type ? *type : sniffType(file.data)));
  w.headers().set("Accept-Ranges", "bytes");
  const bool compressed = !file.gzip.empty() || !file.brotli.empty();
  // Set before the range is looked at, so partial and 416 answers carry it too: caches must know
  // that the answer depends on this header.
  if (compressed) w.headers().set("Vary", "Accept-Encoding");
  const std::string_view rangeHeader = r.headers().get("Range");
  const auto range = parseRange(rangeHeader, file.data.size());
  if (range && !range->satisfiable) {
    // The form with "*" tells the client the real size, so that it can ask again. The type is
    // replaced because the body is now a message.
    w.headers().set("Content-Range", fmt::format("bytes */{}", file.data.size()));
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(416);
    w.write("invalid range: failed to overlap\n");
    return;
  }
  if (range) {
    // Ranges always count bytes of the plain file.
    w.setStatus(206);
    w.headers().set("Content-Range",
                    fmt::format("bytes {}-{}/{}", range->start, range->start + range->length - 1,
                                file.data.size()));
    w.headers().set("Content-Length", std::to_string(range->length));
    w.writeFixed(file.data.substr(range->start, range->length));
    return;
  }
  w.setStatus(200);
  const std::string_view accept = r.headers().get("Accept-Encoding");
  // Brotli is tried first whenever it is stored and accepted; the weights only decide whether a
  // coding is allowed, not which is preferred.
  if (!file.brotli.empty() && acceptsEncoding(accept, "br")) {
    w.headers().set("Content-Encoding", "br");
    w.writeFixed(file.brotli);
  } else if (!file.gzip.empty() && acceptsEncoding(accept, "gzip")) {
    w.headers().set("Content-Encoding", "gzip");
    w.writeFixed(file.gzip);
  } else {
    w.writeFixed(file.data);
  }
  // Taken from the body after the choice above, since each form has its own length.
  w.headers().set("Content-Length", std::to_string(w.body().size()));
}

// Tries the three date forms HTTP allows, the current one first. Text that fits none, the empty
// string included, gives no value, and callers then treat the condition as not set.
std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  // strptime needs a terminated string, and a date is short.
  if (text.size() > 64) return std::nullopt;
  const std::string t(text);
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Started afresh for each layout, because a failed strptime may have filled some fields.
    std::tm tm{};
    const char* end = ::strptime(t.c_str(), layout, &tm);
    // Text left over after the date makes the layout fail.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    return static_cast<std::int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

// Zero gives "Thu, 01 Jan 1970 00:00:00 GMT". The day and month names follow the process's time
// locale, so the C locale is needed for a valid header.
std::string formatHTTPDate(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

namespace {

// Answers the conditions on the modification time; true when the answer is
// complete (304 or 412).
bool answeredByCondition(Response& w, const Request& r, std::int64_t modified) {
  w.headers().set("Last-Modified", formatHTTPDate(modified));
  if (const auto since = parseHTTPDate(r.headers().get("If-Unmodified-Since"))) {
    if (modified > *since) {
      w.setStatus(412);
      return true;
    }
  }
  const bool readOnly = r.method() == "GET" || r.method() == "HEAD";
  // If-None-Match takes precedence in HTTP; when it is present the date is not consulted.
  if (readOnly && !r.headers().has("If-None-Match")) {
    if (const auto since = parseHTTPDate(r.headers().get("If-Modified-Since"))) {
      // Equal times count as unchanged: a client sends back the Last-Modified value it was given,
      // in whole seconds.
      if (modified <= *since) {
        // A 304 describes the stored copy; it carries no body and no type.
        w.headers().del("Content-Type");
        w.headers().del("Content-Length");
        w.setStatus(304);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Without a modification time neither Last-Modified nor the date conditions come into play. The
// size is the caller's word: the length header and the range are computed from it before the
// stream is read.
void serveStream(Response& w, const Request& r, std::string_view type,
                 std::shared_ptr<std::istream> file, std::uint64_t size,
                 std::optional<std::int64_t> modified) {
  if (modified && answeredByCondition(w, r, *modified)) return;
  w.headers().set("Content-Type", std::string(type));
  w.headers().set("Accept-Ranges", "bytes");
  const auto range = parseRange(r.headers().get("Range"), size);
  if (range && !range->satisfiable) {
    w.headers().set("Content-Range", fmt::format("bytes */{}", size));
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(416);
    w.write("invalid range: failed to overlap\n");
    return;
  }
  std::uint64_t start = 0, length = size;
  if (range) {
    start = range->start;
    length = range->length;
    w.setStatus(206);
    w.headers().set("Content-Range",
                    fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
  } else {
    w.setStatus(200);
  }
  w.headers().set("Content-Length", std::to_string(length));
  // The callback holds its own reference to the stream, which therefore stays open even if the
  // caller lets go of it first.
  w.stream([file = std::move(file), start, length](BodyWriter& out) {
    file->seekg(static_cast<std::streamoff>(start));
    char buf[65536];
    std::uint64_t left = length;
    while (left > 0) {
      // Limited to what is left so that a range does not run past its end: 100000 bytes are read
      // as 65536 and then 34464. Memory use stays the same for a file of any size.
      file->read(buf, static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof buf, left)));
      const auto n = static_cast<std::uint64_t>(file->gcount());
      // A file that shrank under the answer cannot keep the length promised.
      if (n == 0) throw std::runtime_error("file ended before its length");
      out.write(std::string_view(buf, n));
      left -= n;
    }
  });
}

// Sends the name twice: a plain ASCII fallback and the exact UTF-8 bytes, percent-encoded. Each
// byte outside the fallback's set becomes one "_", so "é" turns into "__" and "%C3%A9". The type
// is inserted as it is and must already be a valid word such as "inline".
void setContentDisposition(Response& w, std::string_view type, std::string_view fileName) {
  std::string plain;
  std::string exact;
  for (const unsigned char c : fileName) {
    // Quotes and backslashes would end or alter the quoted string, and control bytes could break
    // the header line.
    plain += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    if (attrChar(c)) {
      exact += static_cast<char>(c);
    } else {
      exact += fmt::format("%{:02X}", c);
    }
  }
  w.headers().set("Content-Disposition",
                  fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", type, plain, exact));
}

// Differs from setContentDisposition() in two ways: a character of several bytes becomes a single
// "_", and the exact form also escapes marks such as "+" and "!", so "a+b" is sent as "a%2Bb".
void setUploadDisposition(Response& w, std::string_view fileName) {
  std::string plain;
  for (std::size_t i = 0; i < fileName.size();) {
    const auto c = static_cast<unsigned char>(fileName[i]);
    plain += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    // Moves by a whole character. The loop depends on decodeRune reporting a size of at least 1.
    i += util::decodeRune(fileName, i).size;
  }
  std::string exact;
  for (const unsigned char c : fileName) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      exact += static_cast<char>(c);
    } else {
      exact += fmt::format("%{:02X}", c);
    }
  }
  w.headers().set("Content-Disposition",
                  fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, exact));
}

namespace {

bool tspecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool tokenChar(unsigned char c) { return c > ' ' && c < 0x7f && !tspecial(c); }

}  // namespace

// Sends the name once, in the simplest form that can carry it: report.pdf goes bare, "my file.pdf"
// goes in quotes, and a name with non-ASCII or control bytes is percent-encoded, as in
// filename*=utf-8''%C3%A9.pdf.
void setDocumentDisposition(Response& w, std::string_view fileName) {
  const bool printable = std::all_of(fileName.begin(), fileName.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= ' ' && c <= '~') || c == '\t';
  });
  std::string value = "attachment; ";
  if (!printable) {
    value += "filename*=utf-8''";
    for (const unsigned char c : fileName) {
      // "*", the single quote and "%" are legal in a token but have a meaning of their own in this
      // encoded form, so they are escaped as well.
      const bool escape = c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || tspecial(c);
      if (escape) {
        value += fmt::format("%{:02X}", c);
      } else {
        value += static_cast<char>(c);
      }
    }
  } else if (!fileName.empty() && std::all_of(fileName.begin(), fileName.end(), [](char c) {
               return tokenChar(static_cast<unsigned char>(c));
             })) {
    value += "filename=";
    value += fileName;
  } else {
    value += "filename=\"";
    for (const char c : fileName) {
      // Inside quotes only these two characters need a backslash before them; a tab gets here as
      // well and is kept.
      if (c == '"' || c == '\\') value += '\\';
      value += c;
    }
    value += '"';
  }
  w.headers().set("Content-Disposition", value);
}

void plainNotFound(Response& w, Request&) {
  // Drops what was written before, and the length header goes too, since it could describe that
  // earlier body.
  w.resetBody();
  w.setStatus(404);
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().del("Content-Length");
  w.write("404 page not found\n");
}

}  // namespace velmora::http
