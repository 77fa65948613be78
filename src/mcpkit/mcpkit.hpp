// The MCP endpoint kit: turns an application that has a REST API into a
// Model Context Protocol endpoint. It checks every request's bearer token
// through the application, keeps one server for callers that may only read
// and one for callers that may also write, refuses foreign browser origins,
// counts requests per caller in fixed windows, and lets tools call the
// application's REST API in memory with the caller's token, so that its access
// checks, limits and error codes apply unchanged. The protocol itself (JSON-RPC
// over the streamable HTTP transport, stateless, plain JSON answers) is served
// here too; the registries are in protocol.hpp.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "http/handler.hpp"
#include "json/decode.hpp"
#include "mcpkit/limiter.hpp"
#include "mcpkit/protocol.hpp"
#include "util/window.hpp"

namespace velmora::mcpkit {

/// The authenticated caller of one MCP request.
class Caller {
 public:
  /// The application's name for the caller.
  std::string ID;
  std::string Name;
  /// The caller may use the write tools.
  bool Write = false;
  /// Free for the application; the kit never reads it.
  std::any Data;

  /// The bearer token exactly as the request presented it.
  const std::string& Token() const { return token; }

 private:
  friend class Handler;
  friend class API;
  std::string token;
  // The Host of the MCP request; in-memory REST calls use it as theirs.
  std::string host;
};

/// The caller kept in a request's token information, or null.
const Caller* callerFrom(const TokenInfo* info);
inline const Caller* callerFrom(const CallRequest& req) { return callerFrom(req.Extra); }

struct Options {
  std::string Name;
  std::string Title;
  std::string Version;
  std::string Instructions;
  /// Decides who the caller of a bearer token is; none or an exception
  /// refuses the token. Absent: every token is refused.
  std::function<std::optional<Caller>(std::string_view token, const http::Request& r)> Verify;
  /// Admits a browser origin that is not the request's own host. Absent:
  /// such origins are refused.
  std::function<bool(const http::Request& r, std::string_view origin)> AllowOrigin;
  /// Requests per caller and window; 0 means 600, a negative value none.
  int Limit = 0;
  /// 10 minutes when zero.
  std::chrono::system_clock::duration Window{0};
  /// The client address that failed authentications are counted under; the
  /// peer's address when absent.
  std::function<std::string(const http::Request& r)> ClientIP;
  /// Writes the kit's own error answers; a JSON {"code", "error"} when
  /// absent.
  std::function<void(http::Response& w, int status, const std::string& code,
                     const std::string& message)>
      WriteError;
  /// The limiter's clock; the system clock when absent.
  std::function<std::chrono::system_clock::time_point()> Now;
  /// The largest request body; 1 MiB when zero.
  std::int64_t MaxBody = 0;
};

/// How many client addresses the count of failed authentications holds at
/// most, so that made-up tokens cannot grow it without bound.
inline constexpr std::size_t kFailedKeys = 10000;

/// The endpoint: origin check, limits, token check, then the protocol on the
/// read or the write server.
class Handler {
 public:
  explicit Handler(Options o);

  Server& Read() { return read; }
  Server& Write() { return write; }
  /// Registers the prompt on both servers.
  void AddPrompt(Prompt p, PromptHandler h);

  void ServeHTTP(http::Response& w, http::Request& r);

  /// The number of client addresses with failed authentications counted.
  std::size_t failedKeys() { return failed->size(); }

 private:
  bool originOK(const http::Request& r) const;
  // The caller of the bearer token, or the text of the 401 answer.
  std::variant<Caller, std::string> check(const http::Request& r) const;
  void serveProtocol(http::Response& w, http::Request& r, const Caller& c);

  Options opts;
  Implementation impl;
  Server read;
  Server write;
  // Authenticated requests, per token.
  limiter limit;
  // Failed authentications, per client address, in a map of bounded size
  // that makes room from addresses below the limit only; made once the
  // window is known.
  std::unique_ptr<util::SlidingWindow> failed;
};

std::unique_ptr<Handler> New(Options o);

/// A coded error of another part of the program, reported to the assistant
/// with its own code and message.
class Coded {
 public:
  virtual ~Coded() = default;
  virtual std::string ErrCode() const = 0;
  virtual std::string ErrMessage() const = 0;
};

/// An error of a tool: its text is the code, ": " and the message.
class ToolError : public std::runtime_error, public Coded {
 public:
  ToolError(std::string code, std::string message)
      : std::runtime_error(code + ": " + message),
        code_(std::move(code)),
        message_(std::move(message)) {}
  std::string ErrCode() const override { return code_; }
  std::string ErrMessage() const override { return message_; }

 private:
  std::string code_;
  std::string message_;
};

/// A REST error seen by a tool.
class APIError : public std::exception, public Coded {
 public:
  APIError(int status, std::string code, std::string message,
           std::optional<boost::json::object> params = std::nullopt)
      : Status(status),
        Code(std::move(code)),
        Message(std::move(message)),
        Params(std::move(params)),
        text_(Code + ": " + Message) {}
  const char* what() const noexcept override { return text_.c_str(); }
  std::string ErrCode() const override { return Code; }
  std::string ErrMessage() const override { return Message; }

  int Status;
  std::string Code;
  std::string Message;
  std::optional<boost::json::object> Params;

 private:
  std::string text_;
};

/// The error "code: message".
ToolError Error(std::string code, std::string message);
/// What an assistant may see of an error: a coded error's code and message,
/// anything else "common.internalError" "internal error".
ToolError ErrorFrom(const std::exception_ptr& err);

/// The REST error of an answer of 400 or more.
APIError parseAPIError(int status, std::string_view body);

/// The value as a tool result: one text item with the JSON indented by one
/// space, without HTML escaping and without a final line feed.
ToolResult JSON(const boost::json::value& v);

/// The answer of an in-memory REST call.
struct Response {
  int Status = 200;
  http::Headers Header;
  std::string Body;
};

/// Query parameters of a REST call, in order.
using Query = std::vector<std::pair<std::string, std::string>>;

/// Calls the application's REST API in memory with the caller's token.
class API {
 public:
  /// Where requests go: the application's router.
  http::Handler Handler;
  /// Put in front of every path.
  std::string Prefix;
  /// Set on every request after the kit's own fields, replacing them.
  std::vector<std::pair<std::string, std::string>> Header;
  /// Most bytes of a reply body that are read; 16 MiB when 0.
  std::int64_t MaxResponse = 0;

  /// Runs the request; throws `APIError` for no caller (401
  /// "auth.required") and for answers of 400 or more.
  Response Raw(const Caller* c, std::string_view method, std::string_view path,
               const Query& query = {}, const boost::json::value* body = nullptr) const;

  /// `Raw`, then the reply body decoded into `target` when both are there.
  template <class T>
  void Do(const Caller* c, std::string_view method, std::string_view path, const Query& query,
          const boost::json::value* body, T* target) const {
    const Response res = Raw(c, method, path, query, body);
    if (target == nullptr || res.Body.empty()) return;
    try {
      json::decode(res.Body, *target);
    } catch (const std::exception& e) {
      throw std::runtime_error("decode " + std::string(method) + " " + std::string(path) + ": " +
                               e.what());
    }
  }
};

/// Registers a reading tool on both servers; without annotations it gets the
/// read-only hint.
template <class In>
void AddRead(Handler& h, Tool t, TypedHandler<In> fn) {
  if (!t.Annotations) t.Annotations = ToolAnnotations{true};
  AddTypedTool<In>(h.Read(), t, fn);
  AddTypedTool<In>(h.Write(), std::move(t), std::move(fn));
}

/// Registers a changing tool on the write server only; it refuses callers
/// without write right before `fn` runs.
template <class In>
void AddWrite(Handler& h, Tool t, TypedHandler<In> fn) {
  AddTypedTool<In>(h.Write(), std::move(t),
                   [fn = std::move(fn)](const CallRequest& req, const In& in) -> ToolResult {
                     const Caller* c = callerFrom(req);
                     if (c == nullptr || !c->Write) {
                       throw Error("auth.tokenReadOnly", "this token can only read");
                     }
                     return fn(req, in);
                   });
}

}  // namespace velmora::mcpkit
