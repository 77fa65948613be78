#include "http/respond.hpp"

#include <boost/json/stream_parser.hpp>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"

namespace velmora::http {

namespace {

// The request that the innermost boundary on this thread is serving, and its
// route pattern (empty before the router has chosen one). A handler answers on
// the thread its boundary runs it on, so what is logged about its answer (a
// 500, a body cut short) names its own request. Boundaries nest: the
// transport's around the router's, and in-process calls made by a handler
// inside that.
struct Serving {
  const Request& req;
  std::string_view route;
};

thread_local const Serving* serving = nullptr;

class ServingScope {
 public:
  ServingScope(const Request& req, std::string_view route) : own_{req, route}, was_(serving) {
    serving = &own_;
  }
  ~ServingScope() { serving = was_; }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  Serving own_;
  const Serving* was_;
};

// The request a log line names: the method and the route pattern rather than
// the path, since paths carry link tokens; never a header or a body.
std::string servedRequest() {
  if (serving == nullptr) return "(no request)";
  std::string_view route = serving->route;
  if (const auto space = route.find(' '); space != std::string_view::npos) {
    route.remove_prefix(space + 1);
  }
  return fmt::format("{} {}", serving->req.method(), route.empty() ? "(unrouted)" : route);
}

// Several joined causes stay on the one line.
std::string oneLine(std::string_view cause) {
  std::string text(cause);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The one log line of a 500.
void logInternal(std::string_view cause) {
  util::logf("http: 500 on {}: {}", servedRequest(), oneLine(cause));
}

}  // namespace

namespace detail {

void startJSON(Response& res, int status) {
  res.headers().set("Content-Type", "application/json; charset=utf-8");
  res.setStatus(status);
}

void finishJSON(Response& res) { res.bodyBuffer() += '\n'; }

void logCutShort(const std::exception& e) {
  util::logf("http: answer to {} cut short: {}", servedRequest(), oneLine(e.what()));
}

HttpError invalidJSON(std::string_view why, bool close) {
  apierr::ParamMap params;
  params["error"] = why;
  return HttpError(400, "common.invalidJSON", fmt::format("invalid JSON: {}", why),
                   std::move(params), close);
}

void writeCodeValues(Response& res, int status, std::string code, std::string message,
                     std::vector<boost::json::value> further) {
  std::optional<apierr::ParamMap> params;
  if (further.size() >= 2) {
    params.emplace();
    params->reserve(further.size() / 2);
    for (std::size_t i = 0; i + 1 < further.size(); i += 2) {
      if (!further[i].is_string()) continue;
      (*params)[further[i].get_string()] = std::move(further[i + 1]);
    }
  }
  writeError(res, status, apierr::Error(std::move(code), std::move(message), std::move(params)));
}

}  // namespace detail

void writeError(Response& res, int status, const std::exception& err) {
  writeJSON(res, status, apierr::Body(err));
}

namespace {

int statusFor(std::string_view code) {
  if (code == "common.notFound") return 404;
  if (code == "user.usernameTaken" || code == "form.keyTaken") return 409;
  if (code == "backup.restoring") return 503;
  return 400;
}

void internalError(Response& res) { writeCode(res, 500, "common.internalError", "internal error"); }

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void storeErr(Response& res, const std::exception& err) {
  const auto found = apierr::As(err);
  if (!found) {
    logInternal(err.what());
    internalError(res);
    return;
  }
  const int status = statusFor(found->Code);
  // A refusal while a restore holds the writers off: the change may be sent
  // again once it is done.
  if (status == 503) res.headers().set("Retry-After", "5");
  writeError(res, status, err);
}

void storeErr(Response& res, const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    storeErr(res, e);
  } catch (...) {
    logInternal("a value that is no error");
    internalError(res);
  }
}

bool isJSONType(std::string_view contentType) {
  const std::string_view media = trimSpace(contentType.substr(0, contentType.find(';')));
  return util::equalFoldASCII(media, "application/json");
}

bool isJSON(const Request& req) {
  const std::string_view type = req.headers().get("Content-Type");
  if (req.contentLength() == std::uint64_t{0} && type.empty()) return true;
  return isJSONType(type);
}

boost::json::value readJSONBody(Response& res, Request& req, std::uint64_t limit) {
  if (!isJSON(req)) {
    throw HttpError(415, "common.jsonRequired", "Content-Type must be application/json");
  }
  req.limitBody(limit);
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  json::StreamParser parser(boost::json::storage_ptr(), opts.max_depth);
  std::uint64_t offset = 0;
  char buf[16384];
  for (;;) {
    std::size_t n = 0;
    try {
      n = req.read(buf, sizeof buf);
    } catch (const BodyReadError& e) {
      // The rest of the body is unknown, so the connection cannot be reused.
      res.closeConnection();
      throw detail::invalidJSON(e.what(), true);
    }
    boost::system::error_code ec;
    if (n == 0) {
      parser.finish(ec);
      if (ec) {
        if (ec == boost::json::error::incomplete || ec == boost::json::error::extra_data) {
          throw detail::invalidJSON("unexpected end of JSON input");
        }
        throw detail::invalidJSON(fmt::format("{} at offset {}", ec.message(), offset));
      }
      break;
    }
    const std::size_t used = parser.write_some(buf, n, ec);
    if (ec) throw detail::invalidJSON(fmt::format("{} at offset {}", ec.message(), offset + used));
    offset += used;
    if (parser.done()) break;
  }
  return parser.release();
}

std::int64_t pathID(const Request& req, std::string_view name) {
  const auto id = util::decimal<std::int64_t>(req.pathValue(name), util::PlusSign::Allowed);
  if (!id || *id <= 0) throw HttpError(400, "common.invalidID", "invalid id");
  return *id;
}

void serveGuarded(const Handler& handler, Response& res, Request& req,
                  std::string_view route) noexcept {
  const ServingScope scope(req, route);
  Headers saved = res.headers();
  auto restore = [&] {
    res.headers() = saved;
    res.resetBody();
  };
  try {
    handler(res, req);
    return;
  } catch (const HttpError& e) {
    restore();
    if (e.closesConnection()) res.closeConnection();
    writeError(res, e.status(), e);
  } catch (const std::exception& e) {
    restore();
    storeErr(res, e);
  } catch (...) {
    restore();
    logInternal("a value that is no error");
    internalError(res);
  }
  // A body read that failed leaves the connection unusable.
  if (req.bodyFailed()) res.closeConnection();
}

}  // namespace velmora::http
