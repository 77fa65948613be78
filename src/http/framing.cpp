/*
 * Decides from the collected header fields how a request body is delimited, and decodes the
 * chunked form. The decision either names a framing or carries a refusal status, so refuse has to
 * be checked before kind. The decoder is a state machine that keeps its place between calls, so
 * input may be split at any byte. One decoder serves one body, since nothing here takes it out of
 * its done or failed state.
 */
#include "http/framing.hpp"

#include <algorithm>
#include <cstring>

#include <boost/url/parse.hpp>

#include "util/ascii.hpp"

namespace velmora::http {

bool validHost(std::string_view host) {
  if (host.empty()) return true;  // allowed when the target has no authority
  const auto parsed = boost::urls::parse_authority(host);
  // User info such as "user@host" parses as an authority but is not allowed in a Host field.
  return parsed.has_value() && !parsed->has_userinfo();
}

Framing decideFraming(const FramingFields& f) {
  Framing out;
  if (f.hostCount > 1 || (f.hostCount == 0 && f.version >= 11) ||
      (f.hostCount == 1 && !validHost(f.host))) {
    out.refuse = 400;
    return out;
  }
  if (f.transferEncodingCount > 0) {
    // A length beside a transfer coding is how a request is smuggled past a
    // proxy that reads the other one.
    if (f.contentLength) {
      out.refuse = 400;
      return out;
    }
    std::string_view rest = f.transferEncoding;
    std::string_view last;
    int chunked = 0;
    bool others = false;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view coding = util::trimOWS(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty()) continue;
      last = coding;
      if (util::equalFoldASCII(coding, "chunked")) {
        ++chunked;
      } else {
        others = true;
      }
    }
    // The last coding must be the only "chunked": "chunked, gzip" and "chunked, chunked" both end
    // here, as does a value of nothing but commas, which leaves last empty.
    if (!util::equalFoldASCII(last, "chunked") || chunked != 1) {
      out.refuse = 400;
      return out;
    }
    if (others) {
      // "gzip, chunked": well framed, but the body would need a decoding this
      // server does not do.
      out.refuse = 501;
      return out;
    }
    out.kind = Framing::Kind::chunked;
    out.close = f.version < 11;
    return out;
  }
  // A declared length of 0 stays Kind::none, the same as no length at all.
  if (f.contentLength && f.contentLengthValue > 0) {
    out.kind = Framing::Kind::length;
    out.length = f.contentLengthValue;
  }
  return out;
}

ChunkedDecoder::Status ChunkedDecoder::fail(const char* why) {
  state_ = State::failed;
  error_ = why;
  return Status::error;
}

ChunkedDecoder::Status ChunkedDecoder::decode(std::string_view in, char* out, std::size_t outSize,
                                              std::size_t& used, std::size_t& made) {
  // Both counts are zeroed first, so after an error used stays 0, while made may already count
  // bytes written before the fault.
  used = 0;
  made = 0;
  if (state_ == State::failed) return Status::error;
  std::size_t i = 0;
  while (i < in.size() && state_ != State::done) {
    if (state_ == State::data) {
      const std::size_t room = outSize - made;
      // Only data needs room: with out full, the line ending after a finished chunk and even the
      // end of the body are still consumed.
      if (room == 0) break;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({remaining_, in.size() - i, static_cast<std::uint64_t>(room)}));
      std::memcpy(out + made, in.data() + i, n);
      made += n;
      i += n;
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::dataCR;
      continue;
    }
    const char c = in[i++];
    switch (state_) {
      case State::size: {
        const int v = util::hexDigitValue(c);
        if (v >= 0) {
          // Fifteen hex digits are at most 60 bits, so remaining_ cannot overflow; leading zeros
          // count too.
          if (++digits_ > 15) return fail("chunk size too large");
          // remaining_ is 0 when a size begins, as the previous chunk was counted down. For "1A"
          // it becomes 1, then 1 * 16 + 10 = 26.
          remaining_ = remaining_ * 16 + static_cast<unsigned>(v);
          break;
        }
        if (digits_ == 0) return fail("bad chunk size");
        if (c == '\r') {
          state_ = State::sizeLF;
        } else if (c == ';') {
          state_ = State::extension;
        } else if (c == ' ' || c == '\t') {
          state_ = State::sizeSpace;
        } else {
          return fail("bad chunk size");
        }
        break;
      }
      case State::sizeSpace:
        if (c == ';') {
          state_ = State::extension;
        } else if (c == '\r') {
          state_ = State::sizeLF;
        } else if (c != ' ' && c != '\t') {
          return fail("bad chunk size");
        }
        break;
      case State::extension:
        // meta_ is not reset between chunks, so the limit bounds the whole body and not each
        // extension.
        if (++meta_ > metaLimit_) return fail("chunk extension too large");
        if (c == '\r') {
          state_ = State::sizeLF;
        } else if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
          return fail("bad chunk extension");
        }
        break;
      case State::sizeLF:
        if (c != '\n') return fail("bad chunk line ending");
        digits_ = 0;
        // A chunk of size 0 is the last one and leads to the trailer; State::data is thus entered
        // only with bytes remaining.
        state_ = remaining_ == 0 ? State::trailerStart : State::data;
        break;
      case State::dataCR:
        if (c != '\r') return fail("bad chunk data ending");
        state_ = State::dataLF;
        break;
      case State::dataLF:
        if (c != '\n') return fail("bad chunk data ending");
        state_ = State::size;
        break;
      case State::trailerStart:
        // Either the empty line that ends the body or a trailer field, which
        // is read and dropped within the limit.
        if (c == '\r') {
          state_ = State::endLF;
        } else if (c == '\n') {
          return fail("bad trailer line ending");
        } else {
          if (++meta_ > metaLimit_) return fail("trailer too large");
          state_ = State::trailerLine;
        }
        break;
      case State::trailerLine:
        if (++meta_ > metaLimit_) return fail("trailer too large");
        if (c == '\r') {
          state_ = State::trailerLF;
        } else if (c == '\n') {
          return fail("bad trailer line ending");
        }
        break;
      case State::trailerLF:
        if (c != '\n') return fail("bad trailer line ending");
        state_ = State::trailerStart;
        break;
      case State::endLF:
        if (c != '\n') return fail("bad trailer line ending");
        state_ = State::done;
        break;
      // Data is handled before the switch, and the other two states never enter it; they are
      // listed to cover the enum.
      case State::data:
      case State::done:
      case State::failed:
        break;
    }
  }
  used = i;
  // Status::more means either that the input ran out or that out is full; used tells the caller
  // which input to offer again.
  return state_ == State::done ? Status::done : Status::more;
}

}  // namespace velmora::http
