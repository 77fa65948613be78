#include "http/compress.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <climits>
#include <stdexcept>

#include "http/static.hpp"
#include "util/ascii.hpp"

namespace velmora::http {

namespace {

// The fast levels: on the answers this server makes (JSON above all) they
// already take most of the gain for a small part of the time of the best.
constexpr int kAnswerBrotliQuality = 1;
constexpr int kAnswerGzipLevel = 1;

// Whether a "Vary" value already names the header (or everything).
bool varies(std::string_view vary, std::string_view name) {
  while (!vary.empty()) {
    const auto comma = vary.find(',');
    const std::string_view item = util::trimOWS(vary.substr(0, comma));
    if (item == "*" || util::equalFoldASCII(item, name)) return true;
    vary = comma == std::string_view::npos ? std::string_view() : vary.substr(comma + 1);
  }
  return false;
}

bool startsFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool endsFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         util::equalFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

void addVary(Headers& h, std::string_view name) {
  const std::string_view vary = h.get("Vary");
  if (vary.empty()) return h.set("Vary", std::string(name));
  if (varies(vary, name)) return;
  h.set("Vary", std::string(vary) + ", " + std::string(name));
}

}  // namespace

bool compressibleType(std::string_view contentType) {
  const std::string_view type = util::trimOWS(contentType.substr(0, contentType.find(';')));
  if (startsFold(type, "text/")) return true;
  for (std::string_view t : {"application/json", "application/javascript", "application/xml",
                             "image/svg+xml", "application/manifest+json"}) {
    if (util::equalFoldASCII(type, t)) return true;
  }
  // Structured types such as "application/problem+json".
  return endsFold(type, "+json") || endsFold(type, "+xml");
}

std::string gzipBytes(std::string_view data, int level) {
  if (data.size() > UINT_MAX) throw std::length_error("gzip: input too large");
  z_stream z{};
  // 15 window bits plus 16: the gzip wrapper instead of zlib's own.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start");
  }
  std::string out;
  try {
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  } catch (...) {
    deflateEnd(&z);
    throw;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const auto written = z.total_out;
  deflateEnd(&z);
  // The bound holds the whole output, so one call finishes.
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
  out.resize(written);
  return out;
}

std::string brotliBytes(std::string_view data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) throw std::length_error("brotli: input too large");
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli: compression failed");
  }
  out.resize(size);
  return out;
}

void compressAnswer(Response& w, const Request& r) {
  // The cheap tests first: most answers are small, and they pay nothing more.
  if (w.bodySize() < kMinCompressed || w.producer()) return;
  const int status = w.status();
  if (status < 200 || status >= 300 || status == 206) return;
  Headers& h = w.headers();
  if (h.has("Content-Encoding") || h.has("Content-Range")) return;
  if (!compressibleType(h.get("Content-Type"))) return;

  // Caches must keep the coded and the plain answer apart, whichever this
  // client gets.
  addVary(h, "Accept-Encoding");
  const std::string_view accept = r.headers().get("Accept-Encoding");
  if (accept.empty()) return;
  std::string packed;
  std::string_view coding;
  try {
    // A body of shared parts is joined here: the coded bytes are new anyway.
    const std::string_view body = w.body();
    if (acceptsEncoding(accept, "br")) {
      packed = brotliBytes(body, kAnswerBrotliQuality);
      coding = "br";
    } else if (acceptsEncoding(accept, "gzip")) {
      packed = gzipBytes(body, kAnswerGzipLevel);
      coding = "gzip";
    } else {
      return;
    }
  } catch (const std::exception&) {
    // Without memory for the coded copy the plain answer still serves.
    return;
  }
  if (packed.size() >= w.bodySize()) return;
  h.set("Content-Encoding", std::string(coding));
  h.del("Content-Length");
  // Bytes that live with the program are left alone, not copied first.
  if (w.bodyIsFixed()) w.writeFixed({});
  w.bodyBuffer() = std::move(packed);
}

}  // namespace velmora::http
