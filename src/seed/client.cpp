/*
 * Turns a method and a path into an HTTP request, hands it to the supplied transport, and builds
 * on that the helpers that list objects and create the absent ones. A JSON call runs from `Do`
 * through `send`, which adds the "X-VL-CSRF" header, and `callTo`, which assembles the request, to
 * `http_`. `createMissing` reads the keys an instance lists through `listed`, then posts the other
 * entries through `Do`. Date helpers turn a clock reading into a local calendar day and its text.
 */
#include "seed/client.hpp"

#include <ctime>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/json/string.hpp>
#include <boost/system/error_code.hpp>

#include "json/parse.hpp"
#include "json/writer.hpp"
#include "util/space.hpp"

namespace velmora::seed {

namespace {

// The host and the path of an address "scheme://host[/path]".
std::pair<std::string, std::string> splitBase(std::string_view base) {
  const auto scheme = base.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

}  // namespace

Client::Client(std::string_view base, Transport http, LogSink log)
    : http_(std::move(http)),
      log_(std::move(log)),
      pace_{[] { return std::chrono::system_clock::now(); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }} {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base_ = std::string(base);
  std::tie(host_, prefix_) = splitBase(base_);
}

namespace {

http::Call callTo(std::string_view method, std::string target, const std::string& host,
                  std::string contentType, std::string body) {
  http::Call call;
  call.method = std::string(method);
  call.target = std::move(target);
  // The target holds only the path, so the host has to travel in this header.
  call.headers.emplace_back("Host", host);
  if (!contentType.empty()) call.headers.emplace_back("Content-Type", std::move(contentType));
  call.body = std::move(body);
  return call;
}

}  // namespace

http::Recorded Client::send(std::string_view method, std::string_view path, std::string contentType,
                            std::string body) {
  // `path` is joined as it stands and so must begin with "/". The answer comes back whatever its
  // status, which the caller has to check.
  http::Call call = callTo(method, prefix_ + "/api/v1" + std::string(path), host_,
                           std::move(contentType), std::move(body));
  call.headers.emplace_back("X-VL-CSRF", "1");
  return http_(std::move(call));
}

http::Recorded Client::plain(std::string_view method, std::string_view path,
                             std::string contentType, std::string body) {
  return http_(callTo(method, prefix_ + "/api/v1" + std::string(path), host_,
                      std::move(contentType), std::move(body)));
}

int Client::Do(std::string_view method, std::string_view path, const boost::json::value* body,
               boost::json::value* out) {
  std::string bytes;
  if (body != nullptr) bytes = json::encode(*body);
  // Every request says JSON, also one without a body: the routes that read
  // none accept it, and the header costs nothing.
  const http::Recorded res = send(method, path, "application/json", std::move(bytes));
  // Checked before decoding, so that an error answer need not be JSON. The status kept in the
  // exception is what lets `offered` recognise a 501.
  if (res.status >= 400) {
    throw seedError(
        fmt::format("{} {}: {} {}", method, path, res.status, util::trimSpace(res.body)),
        res.status);
  }
  // An empty answer leaves `*out` as the caller set it; a failed decode does so too, because the
  // value is moved in last.
  if (out != nullptr && !res.body.empty()) {
    boost::system::error_code ec;
    boost::json::value v = json::parse(res.body, ec);
    if (ec) throw seedError(fmt::format("{} {}: {}", method, path, ec.message()), res.status);
    *out = std::move(v);
  }
  return res.status;
}

void Client::logf(std::string_view line) const {
  // Calling an empty `std::function` would throw, so a client without a sink drops its lines.
  if (log_) log_(line);
}

// ---- Pieces of the steps ----

boost::json::value readTable(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = json::parse(text, ec);
  // Not a `seedError`, so `Run` lets it pass through instead of returning it as a step's failure.
  if (ec) throw std::logic_error("example table: " + ec.message());
  return v;
}

std::string textOf(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const boost::json::value* s = v.as_object().if_contains(key);
  return s != nullptr && s->is_string() ? std::string(s->as_string()) : "";
}

std::set<std::string, std::less<>> listed(Client& c, std::string_view path, std::string_view key) {
  boost::json::value list;
  c.Do("GET", path, nullptr, &list);
  std::set<std::string, std::less<>> out;
  if (list.is_array()) {
    // An item without a text under `key` adds "" to the set. An answer that is no array leaves the
    // set empty, and `createMissing` then sends every entry.
    for (const boost::json::value& item : list.as_array()) out.insert(textOf(item, key));
  }
  return out;
}

std::chrono::sys_days localDay(std::chrono::system_clock::time_point t) {
  // Whole calendar days from here on, which a daylight-saving change does
  // not shorten.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from 0: 125 and 2 become March 2025.
  return std::chrono::year{tm.tm_year + 1900} /
         std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
         std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
}

std::string dayText(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

int createMissing(Client& c, std::string_view path, std::string_view key,
                  const boost::json::array& entries) {
  // Read once, before the loop, so the set does not grow with what is posted: two entries sharing
  // a new key are both sent.
  const auto have = listed(c, path, key);
  int made = 0;
  for (const boost::json::value& e : entries) {
    if (have.contains(textOf(e, key))) continue;
    // A failure throws out of the loop; entries posted before it stay on the instance.
    c.Do("POST", path, &e, nullptr);
    ++made;
  }
  return made;
}

}  // namespace velmora::seed
