/*
 * Splits a request target into path and query, looks up query and route values, and hands out the
 * body under an optional byte limit. Body bytes flow from the installed source through `read`,
 * which `readAll` repeats until it gets 0. `read` and `limitBody` share the count of bytes
 * consumed so far.
 */
#include "http/request.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "http/path.hpp"

namespace velmora::http {

void Request::setTarget(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) {
    path_.assign(target);
    rawQuery_.clear();
  } else {
    path_.assign(target.substr(0, q));
    rawQuery_.assign(target.substr(q + 1));
  }
}

std::string Request::queryValue(std::string_view name) const {
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = decodeQueryComponent(pair.substr(0, eq));
    if (!key || *key != name) continue;
    const auto value = decodeQueryComponent(eq == std::string_view::npos ? std::string_view()
                                                                         : pair.substr(eq + 1));
    // A value that fails to decode does not end the search: a later pair of the same name can
    // still answer.
    if (value) return *value;
  }
  return {};
}

std::string_view Request::pathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  // The view points into the stored value, so it must not outlive a change or clearing of that
  // entry.
  return it == pathValues_.end() ? std::string_view() : std::string_view(it->second);
}

void Request::setPathValue(std::string name, std::string value) {
  pathValues_[std::move(name)] = std::move(value);
}

std::size_t Request::read(char* buf, std::size_t n) {
  if (!body_ || n == 0) return 0;
  try {
    if (limit_) {
      if (consumed_ >= *limit_) {
        // At the limit: the body may end exactly here, which is fine; any
        // further byte is one too many.
        char extra;
        if (body_->readSome(&extra, 1) == 0) return 0;
        throw BodyTooLarge();
      }
      // With 100 of 150 bytes consumed, a read of 80 asks for only 50, so the count cannot pass
      // the limit.
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *limit_ - consumed_));
    }
    const std::size_t got = body_->readSome(buf, n);
    consumed_ += got;
    return got;
  } catch (const BodyReadError&) {
    // BodyTooLarge derives from BodyReadError, so hitting the limit sets the mark too.
    bodyFailed_ = true;
    throw;
  }
}

std::string Request::readAll() {
  std::string out;
  char buf[16384];
  while (const std::size_t n = read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

void Request::limitBody(std::uint64_t maxBytes) {
  // A limit set earlier still holds if it is the tighter one.
  const std::uint64_t end = consumed_ + maxBytes;
  // The limit is a total from the start of the body: after 100 bytes, `limitBody(50)` gives 150.
  limit_ = limit_ ? std::min(*limit_, end) : end;
}

std::size_t StringBody::readSome(char* buf, std::size_t n) {
  // Once the text is used up this is 0, which `read` passes on as the end of the body.
  const std::size_t got = std::min(n, text_.size() - pos_);
  std::memcpy(buf, text_.data() + pos_, got);
  pos_ += got;
  return got;
}

}  // namespace velmora::http
