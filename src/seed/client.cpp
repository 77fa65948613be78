#include "seed/client.hpp"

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
    : http_(std::move(http)), log_(std::move(log)) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base_ = std::string(base);
  host_ = splitBase(base_).first;
  prefix_ = splitBase(base_).second;
}

http::Recorded Client::send(std::string_view method, std::string_view path, std::string contentType,
                            std::string body) {
  http::Call call;
  call.method = std::string(method);
  call.target = prefix_ + "/api/v1" + std::string(path);
  call.headers.emplace_back("Host", host_);
  if (!contentType.empty()) call.headers.emplace_back("Content-Type", std::move(contentType));
  call.headers.emplace_back("X-VL-CSRF", "1");
  call.body = std::move(body);
  return http_(std::move(call));
}

int Client::Do(std::string_view method, std::string_view path, const boost::json::value* body,
               boost::json::value* out) {
  std::string bytes;
  if (body != nullptr) bytes = json::encode(*body);
  // Every request says JSON, also one without a body: the routes that read
  // none accept it, and the header costs nothing.
  const http::Recorded res = send(method, path, "application/json", std::move(bytes));
  if (res.status >= 400) {
    throw seedError(
        fmt::format("{} {}: {} {}", method, path, res.status, util::trimSpace(res.body)),
        res.status);
  }
  if (out != nullptr && !res.body.empty()) {
    boost::system::error_code ec;
    boost::json::value v = json::parse(res.body, ec);
    if (ec) throw seedError(fmt::format("{} {}: {}", method, path, ec.message()), res.status);
    *out = std::move(v);
  }
  return res.status;
}

void Client::logf(std::string_view line) const {
  if (log_) log_(line);
}

}  // namespace velmora::seed
