// Reading the filter of submission lists from the query string.
#include "server/filter.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/respond.hpp"
#include "util/space.hpp"

namespace velmora::server {
namespace {

constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;

// An empty text fails, and so does a sign, which `decimal` would accept.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal integer, optionally signed, as the whole text.
template <class T>
std::optional<T> decimal(std::string_view s) {
  // `std::from_chars` reads a minus but not a plus, so one plus is taken off here. Without the
  // second test "+-5" would read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  T n{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Parsing stops at the first character that does not fit, so "12a" is caught by the end test; a
  // number outside the range of `T` is caught by `ec`.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// Midnight UTC of a calendar date written exactly "YYYY-MM-DD" that exists.
std::optional<std::int64_t> dateSeconds(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Keeps signed parts such as "+123" out and guarantees that the three dereferences below hold a
  // value.
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2))) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day d{year{*decimal<int>(s.substr(0, 4))},
                         month{*decimal<unsigned>(s.substr(5, 2))},
                         day{*decimal<unsigned>(s.substr(8, 2))}};
  // Refuses well-formed dates that do not exist, such as 2023-02-30.
  if (!d.ok()) return std::nullopt;
  return sys_seconds(sys_days(d)).time_since_epoch().count();
}

// One bound of the receipt time; nothing when the text is unreadable.
std::optional<std::int64_t> bound(std::string_view s, bool isTo) {
  // A missing bound gives 0 rather than nothing, so `parseQuery` does not take it for an error.
  if (s.empty()) return 0;
  // For 1970-01-02 "from" gives 86400 and "to" gives 172800, the midnight after it.
  if (const auto day = dateSeconds(s)) return isTo ? *day + 86400 : *day;
  return decimal<std::int64_t>(s);
}

}  // namespace

store::SubmissionQuery parseQuery(const http::Request& r, std::int64_t formID) {
  store::SubmissionQuery q;
  q.FormID = formID;
  q.Search = std::string(util::trimSpace(r.queryValue("q")));
  q.Status = r.queryValue("status");
  const auto from = bound(r.queryValue("from"), false);
  const auto to = bound(r.queryValue("to"), true);
  if (!from || !to) {
    throw http::HttpError(400, "submission.invalidFilter", !from ? "invalid from" : "invalid to");
  }
  q.From = *from;
  q.To = *to;
  const auto limit = decimal<int>(r.queryValue("limit"));
  // An outlying limit falls back to the default and is not clamped: 500 gives 50, not 200.
  q.Limit = limit && *limit >= 1 && *limit <= kMaxLimit ? *limit : kDefaultLimit;
  const auto offset = decimal<int>(r.queryValue("offset"));
  q.Offset = offset && *offset >= 0 ? *offset : 0;
  return q;
}

}  // namespace velmora::server
