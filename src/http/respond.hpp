// The JSON request and response helpers every JSON handler uses: the success
// body, the error bodies, the mapping of error codes to statuses, the
// content-type test, JSON request bodies and numeric path ids. Also the
// dispatch boundary that turns an escaped exception into an answer.
//
// How refusals travel: `decode` and `pathID` do not return a flag. When they
// refuse the input they throw `HttpError`, a coded error that carries the
// answer's status (and, for a body over its limit, the mark to close the
// connection). The handler lets it pass; the dispatch boundary (`serveGuarded`,
// run by the router around every handler, by the transport and by in-process
// calls) answers it with `writeError` and that status. Any other exception
// that reaches the boundary is answered through `storeErr`: a coded error with
// the status its code calls for, anything else 500 "common.internalError"
// "internal error". The bytes on the wire are the same as if the helper had
// written the answer itself.
//
// A 500 never tells the client its cause, but a full disk or a damaged
// database must not go unnoticed: `storeErr` logs the cause of every 500 it
// answers, once, as "http: 500 on <method> <route pattern>: <cause>". The
// route pattern stands in for the path, whose segments may be link tokens;
// headers and bodies are never logged.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "apierr/error.hpp"
#include "http/handler.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace velmora::http {

/// The size limit of a JSON request body: 1 MiB.
inline constexpr std::uint64_t kMaxJSONBody = 1 << 20;

/// A coded error that carries the status of its answer, and whether the
/// connection must be closed after it.
class HttpError : public apierr::Error {
 public:
  HttpError(int status, std::string code, std::string msg,
            std::optional<apierr::ParamMap> params = std::nullopt, bool close = false)
      : Error(std::move(code), std::move(msg), std::move(params)), status_(status), close_(close) {}

  int status() const { return status_; }
  bool closesConnection() const { return close_; }

 private:
  int status_;
  bool close_;
};

/// Answers with the status and the value as JSON ("application/json;
/// charset=utf-8", one line feed at the end).
template <class T>
void writeJSON(Response& res, int status, const T& value);

/// Answers with the status and the error body of the error.
void writeError(Response& res, int status, const std::exception& err);

/// Answers with the status and a new coded error; the further values are read
/// as name/value pairs: a pair whose first value is not a text is skipped, a
/// last value without a partner is ignored.
template <class... Values>
void writeCode(Response& res, int status, std::string code, std::string message,
               const Values&... further);

/// Answers with the status the error's code calls for: "common.notFound" 404,
/// "user.usernameTaken" and "form.keyTaken" 409, any other code 400, and no
/// code at all 500 "common.internalError", whose cause is logged.
void storeErr(Response& res, const std::exception& err);
void storeErr(Response& res, const std::exception_ptr& err);

/// Whether the request body is JSON by its Content-Type (a request with a
/// declared empty body and no Content-Type counts as JSON).
bool isJSON(const Request& req);
/// Whether a Content-Type value names JSON, parameters aside.
bool isJSONType(std::string_view contentType);

/// Reads the first JSON value of the body (at most `limit` bytes) into
/// `target`. Throws HttpError 415 "common.jsonRequired" when the body is not
/// JSON, 400 "common.invalidJSON" when it cannot be read (closing the
/// connection when the limit was hit).
template <class T>
void decode(Response& res, Request& req, T& target, std::uint64_t limit = kMaxJSONBody);

/// Reads the first JSON value of the body, as `decode` does, without filling
/// a target.
boost::json::value readJSONBody(Response& res, Request& req, std::uint64_t limit = kMaxJSONBody);

/// The id in the named path value: a base-10 signed 64-bit integer greater
/// than 0. Throws HttpError 400 "common.invalidID" otherwise.
std::int64_t pathID(const Request& req, std::string_view name);

/// Runs a handler and answers whatever exception escapes it (see the top of
/// this file). Header changes of the failed handler are undone first. `route`
/// is the pattern the router chose, named in the log line of a 500; empty
/// before routing.
void serveGuarded(const Handler& handler, Response& res, Request& req,
                  std::string_view route = {}) noexcept;

// ---- implementation of the templates ----

namespace detail {

void startJSON(Response& res, int status);
void finishJSON(Response& res);
/// Logs that an answer's body ended early, naming the request being served.
void logCutShort(const std::exception& e);
HttpError invalidJSON(std::string_view why, bool close = false);

template <class T>
boost::json::value toJSONValue(const T& v) {
  if constexpr (std::is_constructible_v<boost::json::value, const T&> &&
                !std::is_same_v<T, std::nullptr_t>) {
    return boost::json::value(v);
  } else {
    return json::parseFirst(json::encode(v));
  }
}

void writeCodeValues(Response& res, int status, std::string code, std::string message,
                     std::vector<boost::json::value> further);

}  // namespace detail

template <class T>
void writeJSON(Response& res, int status, const T& value) {
  detail::startJSON(res, status);
  try {
    // Kept texts inside the value go out as shared parts, not copies.
    json::Writer w(res.bodyBuffer(),
                   [&res](std::shared_ptr<const std::string> t) { res.writeShared(std::move(t)); });
    w.write(value);
  } catch (const json::EncodeError& e) {
    // The status is decided; a value that cannot be written ends the body
    // where it stopped, as a failed write to the client would.
    detail::logCutShort(e);
  }
  detail::finishJSON(res);
}

template <class... Values>
void writeCode(Response& res, int status, std::string code, std::string message,
               const Values&... further) {
  std::vector<boost::json::value> values;
  values.reserve(sizeof...(further));
  (values.push_back(detail::toJSONValue(further)), ...);
  detail::writeCodeValues(res, status, std::move(code), std::move(message), std::move(values));
}

template <class T>
void decode(Response& res, Request& req, T& target, std::uint64_t limit) {
  const boost::json::value v = readJSONBody(res, req, limit);
  try {
    json::decodeValue(v, target);
  } catch (const json::DecodeError& e) {
    throw detail::invalidJSON(e.what());
  }
}

}  // namespace velmora::http
