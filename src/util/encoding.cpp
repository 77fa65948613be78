/*
 * Converts between raw bytes and text by regrouping bits: Base64 takes six at a time, Base32 five
 * and hexadecimal four. The public Base64 and Base32 functions only choose an alphabet and, for
 * Base64, whether padding applies; the shared helpers above them do the work. Decoders return
 * nothing at the first fault and never a partial result.
 */
#include "util/encoding.hpp"

#include "util/ascii.hpp"

#include <array>
#include <cstdint>

namespace velmora::util {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes go through unsigned char before widening, since a negative char would smear sign bits over
// its neighbours. Without padding the reserved size is an upper bound.
std::string encode64(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. The single byte 0x66 gives the indexes 25 and 32, so
    // "Zg==" with padding and "Zg" without.
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> decode64(std::string_view in, std::string_view alphabet, bool pad) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k)
    rev[static_cast<unsigned char>(alphabet[k])] = int(k);
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    // At most two padding signs are dropped. A third stays in the text and fails the alphabet
    // lookup below, as "=" maps to -1.
    if (!in.empty() && in.back() == '=') in.remove_suffix(1);
    if (!in.empty() && in.back() == '=') in.remove_suffix(1);
  }
  // One character over a multiple of four carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int d = rev[static_cast<unsigned char>(c)];
    if (d < 0) return std::nullopt;
    // Old bits shift out at the top of the unsigned value harmlessly: at most 13 of the low bits
    // are still unread here.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string encode32(std::string_view in, std::string_view alphabet) {
  std::string out;
  out.reserve((in.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // The last one to four bits are filled up with zeros on the right. For the byte 0xFF the first
  // index is 31 and the remaining 111 becomes 11100, index 28, giving "74" in the standard
  // alphabet.
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace

std::string base64Std(std::string_view bytes) { return encode64(bytes, kStd, true); }
std::string base64URL(std::string_view bytes) { return encode64(bytes, kURL, false); }
std::optional<std::string> decodeBase64Std(std::string_view text) {
  return decode64(text, kStd, true);
}
std::optional<std::string> decodeBase64URL(std::string_view text) {
  return decode64(text, kURL, false);
}

std::string base32Std(std::string_view bytes) {
  return encode32(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
}
std::string base32Lower(std::string_view bytes) {
  return encode32(bytes, "abcdefghijklmnopqrstuvwxyz234567");
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // A negative digit value marks a character that is not hexadecimal, so both are checked before
    // they are combined.
    const int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace velmora::util
