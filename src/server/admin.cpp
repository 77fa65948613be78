// The admin application at "/": the files of the built tree, "index.html" for
// every other path, and nothing but the files under "assets/" while the
// instance is headless (the public pages load their scripts from there).
#include "server/admin.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "server/server.hpp"

namespace velmora::server {

namespace {

// Each request path becomes a name relative to the root of the tree and ends in one of four
// answers: a file, a redirect to a directory's slash form, the index page or the plain 404. The
// handler decides about caching and then hands named files to `serveTreeFile`, which picks the
// type and answers whole or in part. `parseRange` only works out the bytes; status and headers are
// set by its caller. The handler keeps `this` and a reference to the tree, so both must outlive
// it.
constexpr std::string_view kAssetCache = "public, max-age=31536000, immutable";

// Compares from the last dot and by exact case: "app.min.js" is looked up as ".js", while
// "LOGO.PNG" finds nothing and is left to `sniffType`.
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
  // A dot before the last slash belongs to a directory: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so the name has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  const std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

// The type that the first bytes suggest, for names without a known
// extension: HTML, a few binary formats, text, or plain bytes.
std::string_view sniffType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  std::size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' ||
                             head[i] == '\r' || head[i] == '\f')) {
    ++i;
  }
  // Only the HTML test skips leading white space; the binary signatures below must stand at the
  // very first byte.
  const std::string_view rest = head.substr(i);
  // Folds the data but not `prefix`, so the tags must be given in upper case.
  auto startsFold = [&](std::string_view prefix) {
    if (rest.size() < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
      char c = rest[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != prefix[k]) return false;
    }
    return true;
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT"}) {
    if (startsFold(tag)) return "text/html; charset=utf-8";
  }
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("%PDF-")) return "application/pdf";
  // The bytes are read as unsigned: as signed values, those from 0x80 up would be negative, and
  // UTF-8 text would count as binary. Empty data passes the loop and is text.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Parses a single "bytes=a-b" range against a file of `size` bytes. Nothing
// for a header that is absent or not understood (the whole file is sent);
// an empty range for an unsatisfiable one.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool satisfiable = true;
};

// With 1000 bytes, "bytes=0-99" gives start 0 and length 100, "bytes=900-" gives 900 and 100,
// "bytes=-200" gives 800 and 200, and "bytes=990-2000" is cut to 990 and 10.
std::optional<Range> parseRange(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, std::uint64_t& out) {
    if (t.empty()) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole text must be digits that fit 64 bits; "5x" or an overflowing number makes the
    // header not understood.
    return ec == std::errc() && p == t.data() + t.size();
  };
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // The last `b` bytes.
    if (!number(b, last)) return std::nullopt;
    if (last == 0 || size == 0) return Range{0, 0, false};
    // Without the minimum, a suffix longer than the file would wrap the subtraction below;
    // "bytes=-5000" of 1000 bytes gives the whole file from 0.
    const std::uint64_t n = std::min(last, size);
    return Range{size - n, n, true};
  }
  if (!number(a, first)) return std::nullopt;
  // Also catches an empty file, so `size - 1` below cannot wrap.
  if (first >= size) return Range{0, 0, false};
  if (b.empty()) {
    last = size - 1;
  } else {
    // A reversed range such as "bytes=9-5" is ignored rather than refused, provided its start lies
    // within the file.
    if (!number(b, last) || last < first) return std::nullopt;
    last = std::min(last, size - 1);
  }
  return Range{first, last - first + 1, true};
}

}  // namespace

void plainNotFound(http::Response& w, http::Request&) {
  w.resetBody();
  w.setStatus(404);
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  // A length set for another body would not fit this text.
  w.headers().del("Content-Length");
  w.write("404 page not found\n");
}

void serveTreeFile(http::Response& w, const http::Request& r, std::string_view name,
                   std::string_view data) {
  const auto type = typeByExtension(name);
  // Sniffing looks at the whole file, not at the requested part, so a partial answer has the same
  // type as the full one.
  w.headers().set("Content-Type", std::string(type ? *type : sniffType(data)));
  w.headers().set("Accept-Ranges", "bytes");
  const auto range = parseRange(r.headers().get("Range"), data.size());
  if (range && !range->satisfiable) {
    w.headers().set("Content-Range", fmt::format("bytes */{}", data.size()));
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(416);
    w.write("invalid range: failed to overlap\n");
    return;
  }
  if (range) {
    w.setStatus(206);
    // The last position is inclusive: start 900 and length 100 of 1000 give "bytes 900-999/1000".
    // A satisfiable range has at least one byte, so the subtraction holds.
    w.headers().set("Content-Range", fmt::format("bytes {}-{}/{}", range->start,
                                                 range->start + range->length - 1, data.size()));
    w.headers().set("Content-Length", std::to_string(range->length));
    w.write(data.substr(range->start, range->length));
    return;
  }
  w.setStatus(200);
  w.headers().set("Content-Length", std::to_string(data.size()));
  w.write(data);
}

http::Handler Server::adminHandler() {
  // Dereferenced once, when the handler is made, so `cfg.AdminFS` must be set by then.
  const assets::Tree& tree = *cfg.AdminFS;
  return [this, &tree](http::Response& w, http::Request& r) {
    std::string name = decodedPath(r.path());
    if (!name.empty() && name.front() == '/') name.erase(0, 1);

    if (headless() && !name.starts_with("assets/")) return plainNotFound(w, r);
    // "index.html" asked for by name takes the path at the end too, and so gets the same
    // "no-store" as "/".
    if (!name.empty() && name != "index.html") {
      if (assets::Tree::validName(name)) {
        if (auto data = tree.find(name)) {
          // Browsers may keep these files for a year without asking again, so changed content
          // needs a new name.
          if (name.starts_with("assets/"))
            w.headers().set("Cache-Control", std::string(kAssetCache));
          return serveTreeFile(w, r, name, *data);
        }
        if (tree.isDir(name)) {
          const auto slash = name.rfind('/');
          // The redirect is relative to the current path, so the last segment is enough:
          // "/docs/guide" gets "guide/" and leads to "/docs/guide/". The query must be added
          // again, since the new location would drop it.
          const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
          std::string location = last + "/";
          if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
          w.headers().set("Location", location);
          w.setStatus(301);
          return;
        }
      }
      // A missing script or style must not get the index page, which would arrive as HTML with
      // status 200.
      if (name.starts_with("assets/")) return plainNotFound(w, r);
    }
    const auto index = tree.find("index.html");
    if (!index) return plainNotFound(w, r);
    w.setStatus(200);
    w.headers().set("Cache-Control", "no-store");
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    w.write(*index);
  };
}

}  // namespace velmora::server
