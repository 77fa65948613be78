// Unpacks gzip and brotli bodies, so tests can compare a compressed answer
// with the plain one.
#pragma once

#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::testing {

/// The bytes of a gzip stream; throws unless the stream is whole and valid.
inline std::string gunzip(std::string_view packed) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) throw std::runtime_error("not a whole gzip stream");
  return out;
}

/// The bytes of a brotli stream; throws unless the stream is whole and valid.
inline std::string unbrotli(std::string_view packed) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) throw std::runtime_error("BrotliDecoderCreateInstance");
  std::string out;
  std::uint8_t buf[65536];
  auto in = reinterpret_cast<const std::uint8_t*>(packed.data());
  std::size_t inLeft = packed.size();
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next = buf;
    std::size_t outLeft = sizeof buf;
    rc = BrotliDecoderDecompressStream(s, &inLeft, &in, &outLeft, &next, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - outLeft);
  }
  BrotliDecoderDestroyInstance(s);
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || inLeft != 0) {
    throw std::runtime_error("not a whole brotli stream");
  }
  return out;
}

}  // namespace velmora::testing
