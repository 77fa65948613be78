#include "http/multipart.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace velmora::http {
namespace {

constexpr std::size_t kMaxBoundary = 70;
// Spaces and tabs allowed between a boundary and the line break after it.
constexpr std::size_t kMaxPadding = 256;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = util::lowerASCII(c);
  return out;
}

bool tokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// A header value of the form `type; name=value; name="quoted value"`: the
// type in lower case and the parameters with lower-case names, in order.
// Reading stops at the first parameter that does not parse; what came before
// it stays.
struct HeaderValue {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

HeaderValue parseHeaderValue(std::string_view s) {
  HeaderValue out;
  const auto semi = s.find(';');
  out.type = lower(util::trimOWS(s.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  s.remove_prefix(semi + 1);
  for (;;) {
    s = util::trimOWS(s);
    if (s.empty()) break;
    if (s.front() == ';') {
      s.remove_prefix(1);
      continue;
    }
    std::size_t i = 0;
    while (i < s.size() && tokenChar(s[i])) ++i;
    if (i == 0) break;
    std::string name = lower(s.substr(0, i));
    s = util::trimOWS(s.substr(i));
    if (s.empty() || s.front() != '=') break;
    s = util::trimOWS(s.substr(1));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      // A quoted value. A backslash escapes only a quote or a backslash:
      // browsers of old sent whole Windows paths here, backslashes and all.
      std::size_t j = 1;
      bool closed = false;
      while (j < s.size()) {
        const char c = s[j];
        if (c == '\\' && j + 1 < s.size() && (s[j + 1] == '"' || s[j + 1] == '\\')) {
          value += s[j + 1];
          j += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          ++j;
          break;
        }
        value += c;
        ++j;
      }
      if (!closed) break;
      s.remove_prefix(j);
    } else {
      std::size_t j = 0;
      while (j < s.size() && tokenChar(s[j])) ++j;
      if (j == 0) break;
      value.assign(s.substr(0, j));
      s.remove_prefix(j);
    }
    out.params.emplace_back(std::move(name), std::move(value));
    s = util::trimOWS(s);
    if (!s.empty() && s.front() != ';') break;
  }
  return out;
}

// An extended parameter value (`charset'language'percent-encoded`) as UTF-8;
// nothing for a charset other than UTF-8 and ISO-8859-1 or a broken escape.
std::optional<std::string> extValue(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = lower(v.substr(0, q1));
  const bool latin1 = charset == "iso-8859-1";
  if (charset != "utf-8" && !latin1) return std::nullopt;
  std::string bytes;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      bytes += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = util::hexDigitValue(v[i + 1]), lo = util::hexDigitValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!latin1) return bytes;
  std::string out;
  for (unsigned char c : bytes) util::appendRune(out, c);
  return out;
}

bool boundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> formDataBoundary(std::string_view contentType) {
  const HeaderValue v = parseHeaderValue(contentType);
  if (v.type != "multipart/form-data") return std::nullopt;
  const std::string* b = v.param("boundary");
  if (b == nullptr || b->empty() || b->size() > kMaxBoundary || b->back() == ' ') {
    return std::nullopt;
  }
  for (char c : *b) {
    if (!boundaryChar(c)) return std::nullopt;
  }
  return *b;
}

MultipartReader::MultipartReader(Request& r, std::string_view boundary)
    : req_(r), delim_("\r\n--"), buf_(new char[kWindow]) {
  delim_.append(boundary);
  // The first boundary may open the body without a line break before it:
  // with one put in front, every boundary is found the same way, and
  // whatever comes before the first is content of no part.
  std::memcpy(buf_.get(), "\r\n", 2);
  end_ = 2;
}

bool MultipartReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    run_ = run_ > pos_ ? run_ - pos_ : 0;
    pos_ = 0;
  }
  if (end_ == kWindow) return true;
  const std::size_t n = req_.read(buf_.get() + end_, kWindow - end_);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += n;
  return true;
}

bool MultipartReader::ensure(std::size_t k) {
  while (end_ - pos_ < k) {
    if (!fill()) return false;
  }
  return true;
}

void MultipartReader::scan() {
  const char* base = buf_.get();
  const void* hit = memmem(base + pos_, end_ - pos_, delim_.data(), delim_.size());
  if (hit != nullptr) {
    run_ = static_cast<const char*>(hit) - base;
    atDelim_ = true;
    return;
  }
  // No whole delimiter: the content goes on at least up to the last place
  // where the window's end could be the start of one.
  atDelim_ = false;
  const std::size_t tail = std::min(end_ - pos_, delim_.size() - 1);
  run_ = end_;
  for (std::size_t k = end_ - tail; k < end_; ++k) {
    if (std::memcmp(base + k, delim_.data(), end_ - k) == 0) {
      run_ = k;
      break;
    }
  }
}

std::size_t MultipartReader::read(char* buf, std::size_t n) {
  if (state_ != State::content || n == 0) return 0;
  while (pos_ == run_) {
    if (atDelim_) {
      state_ = State::delimiter;
      return 0;
    }
    // Fewer bytes than a delimiter are left unclaimed: read more before
    // deciding whether they are content.
    if (!fill() && end_ - pos_ < delim_.size()) {
      throw MultipartError("multipart: body ends before its closing boundary");
    }
    scan();
  }
  const std::size_t k = std::min(n, run_ - pos_);
  std::memcpy(buf, buf_.get() + pos_, k);
  pos_ += k;
  return k;
}

void MultipartReader::discard() {
  while (state_ == State::content) {
    if (pos_ < run_) {
      pos_ = run_;
      continue;
    }
    char scratch[1];
    read(scratch, 1);
  }
}

bool MultipartReader::next() {
  if (state_ == State::done) return false;
  discard();
  // The window starts at the delimiter; what follows it decides.
  pos_ += delim_.size();
  run_ = pos_;
  atDelim_ = false;
  if (!ensure(2)) throw MultipartError("multipart: body ends before its closing boundary");
  if (buf_[pos_] == '-' && buf_[pos_ + 1] == '-') {
    state_ = State::done;
    return false;
  }
  for (std::size_t padding = 0;; ++padding) {
    if (!ensure(1)) throw MultipartError("multipart: body ends before its closing boundary");
    if (!isSpace(buf_[pos_])) break;
    if (padding == kMaxPadding) throw MultipartError("multipart: malformed boundary line");
    ++pos_;
  }
  if (!ensure(2) || buf_[pos_] != '\r' || buf_[pos_ + 1] != '\n') {
    throw MultipartError("multipart: malformed boundary line");
  }
  pos_ += 2;
  readHead();
  state_ = State::content;
  run_ = pos_;
  return true;
}

void MultipartReader::readHead() {
  part_ = Part{};
  std::size_t used = 0;
  std::string name, value;
  bool have = false;
  auto flush = [&] {
    if (have) part_.headers.add(std::move(name), std::string(util::trimOWS(value)));
    name.clear();
    value.clear();
    have = false;
  };
  for (;;) {
    // One line, ended by CR LF (a bare LF is taken too).
    std::size_t eol;
    for (;;) {
      const char* at = static_cast<const char*>(std::memchr(buf_.get() + pos_, '\n', end_ - pos_));
      if (at != nullptr) {
        eol = at - buf_.get();
        break;
      }
      if (used + (end_ - pos_) > kMaxHead) throw MultipartError("multipart: part head too long");
      if (!fill()) throw MultipartError("multipart: body ends in a part head");
    }
    std::string_view line(buf_.get() + pos_, eol - pos_);
    used += eol + 1 - pos_;
    if (used > kMaxHead) throw MultipartError("multipart: part head too long");
    pos_ = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (isSpace(line.front())) {
      // A folded line continues the value before it.
      if (!have) throw MultipartError("multipart: malformed part head");
      value += ' ';
      value.append(util::trimOWS(line));
      continue;
    }
    flush();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      throw MultipartError("multipart: malformed part head");
    }
    for (char c : line.substr(0, colon)) {
      if (!tokenChar(c)) throw MultipartError("multipart: malformed part head");
    }
    name.assign(line.substr(0, colon));
    value.assign(line.substr(colon + 1));
    have = true;
  }
  flush();

  if (const auto cd = part_.headers.find("Content-Disposition")) {
    const HeaderValue v = parseHeaderValue(*cd);
    part_.formData = v.type == "form-data";
    if (const std::string* n = v.param("name")) part_.name = *n;
    std::optional<std::string> file;
    if (const std::string* ext = v.param("filename*")) file = extValue(*ext);
    if (!file) {
      if (const std::string* f = v.param("filename")) file = *f;
    }
    if (file) part_.fileName = std::move(*file);
  }
}

}  // namespace velmora::http
