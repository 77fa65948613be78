#include "http/static.hpp"

#include <charconv>

#include <fmt/format.h>

#include "util/ascii.hpp"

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

std::string_view sniffType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  std::size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' ||
                             head[i] == '\r' || head[i] == '\f')) {
    ++i;
  }
  const std::string_view rest = head.substr(i);
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT"}) {
    if (rest.size() >= tag.size() && util::equalFoldASCII(rest.substr(0, tag.size()), tag)) {
      return "text/html; charset=utf-8";
    }
  }
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("%PDF-")) return "application/pdf";
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::optional<ByteRange> parseRange(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, std::uint64_t& out) {
    if (t.empty()) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // The last `b` bytes.
    if (!number(b, last)) return std::nullopt;
    if (last == 0 || size == 0) return ByteRange{0, 0, false};
    const std::uint64_t n = std::min(last, size);
    return ByteRange{size - n, n, true};
  }
  if (!number(a, first)) return std::nullopt;
  if (first >= size) return ByteRange{0, 0, false};
  if (b.empty()) {
    last = size - 1;
  } else {
    if (!number(b, last) || last < first) return std::nullopt;
    last = std::min(last, size - 1);
  }
  return ByteRange{first, last - first + 1, true};
}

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
  if (compressed) w.headers().set("Vary", "Accept-Encoding");
  const std::string_view rangeHeader = r.headers().get("Range");
  const auto range = parseRange(rangeHeader, file.data.size());
  if (range && !range->satisfiable) {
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
  if (!file.brotli.empty() && acceptsEncoding(accept, "br")) {
    w.headers().set("Content-Encoding", "br");
    w.writeFixed(file.brotli);
  } else if (!file.gzip.empty() && acceptsEncoding(accept, "gzip")) {
    w.headers().set("Content-Encoding", "gzip");
    w.writeFixed(file.gzip);
  } else {
    w.writeFixed(file.data);
  }
  w.headers().set("Content-Length", std::to_string(w.body().size()));
}

void setContentDisposition(Response& w, std::string_view type, std::string_view fileName) {
  std::string plain;
  std::string exact;
  for (const unsigned char c : fileName) {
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

void plainNotFound(Response& w, Request&) {
  w.resetBody();
  w.setStatus(404);
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().del("Content-Length");
  w.write("404 page not found\n");
}

}  // namespace velmora::http
