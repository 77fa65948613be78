// The protocol side of the MCP endpoint: one registry of tools and prompts
// (a `Server`), input schemas derived from the record descriptions that the
// JSON decoder reads, validation of tool arguments against them, and the
// answer to one JSON-RPC request. The HTTP side (tokens, origins, limits, the
// streamable HTTP transport) is in mcpkit.hpp.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/decode.hpp"
#include "json/record.hpp"

namespace velmora::mcpkit {

/// The protocol versions this server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

/// Who the bearer-token check let in, handed to tool and prompt handlers.
struct TokenInfo {
  std::string UserID;
  std::chrono::system_clock::time_point Expiration;
  /// Free values of the check; the kit keeps the caller under "mcpkit.caller".
  std::map<std::string, std::any> Extra;
};

/// One text item of a tool result or prompt message.
struct TextContent {
  std::string Type = "text";
  std::string Text;
};

struct ToolResult {
  std::vector<TextContent> Content;
  bool IsError = false;
};

struct ToolAnnotations {
  bool ReadOnlyHint = false;
};

/// A tool as clients list it; the input schema is filled at registration.
struct Tool {
  std::string Name;
  std::string Title;
  std::string Description;
  std::optional<ToolAnnotations> Annotations;
  boost::json::object InputSchema;
};

/// A `tools/call` as the handler sees it.
struct CallRequest {
  std::string Name;
  boost::json::value Arguments;
  /// The token information of the HTTP request; null without one.
  const TokenInfo* Extra = nullptr;
};

/// Turns the arguments of a call into its result. An exception thrown here
/// becomes an error result carrying the exception's text.
using ToolHandler = std::function<ToolResult(const CallRequest&)>;

struct PromptArgument {
  std::string Name;
  std::string Description;
  bool Required = false;
};

struct Prompt {
  std::string Name;
  std::string Title;
  std::string Description;
  std::vector<PromptArgument> Arguments;
};

struct PromptMessage {
  std::string Role = "user";
  TextContent Content;
};

struct PromptResult {
  std::string Description;
  std::vector<PromptMessage> Messages;
};

struct GetPromptRequest {
  std::string Name;
  /// The argument texts the client sent; missing ones are absent.
  std::map<std::string, std::string> Arguments;
  const TokenInfo* Extra = nullptr;
};

using PromptHandler = std::function<PromptResult(const GetPromptRequest&)>;

/// The implementation record and instructions a client sees at `initialize`.
struct Implementation {
  std::string Name;
  std::string Title;
  std::string Version;
  std::string Instructions;
};

/// The description of one input field for its schema, by JSON key. A tool's
/// input record lists them next to its field table:
///
///   inline auto toolDescriptions(const mcpFormRef*) {
///     return std::array{mcpkit::Described{"form", "form ID or key"}};
///   }
struct Described {
  std::string_view key;
  std::string_view text;
};

/// One property of an input schema: its JSON key and type, whether a call
/// must give it, and its description.
struct FieldSpec {
  std::string key;
  std::string_view type;  // "string", "integer", "boolean", "object"
  bool required = false;
  std::string description;
};

/// The JSON Schema of an input made of these fields.
boost::json::object schemaOf(const std::vector<FieldSpec>& fields);

/// Checks the arguments against the fields: an object, every required field
/// present, every given field of its type. Empty when they pass, else what
/// failed.
std::string checkArguments(const std::vector<FieldSpec>& fields, const boost::json::value& args);

/// One registry of tools and prompts, offered to one kind of caller.
class Server {
 public:
  explicit Server(const Implementation* impl) : impl_(impl) {}

  /// Registers a tool, replacing one of the same name.
  void AddTool(Tool t, ToolHandler h);
  void AddPrompt(Prompt p, PromptHandler h);
  std::vector<std::string> toolNames() const;
  /// The result of `tools/list` as JSON text, made at the first call: the
  /// tools are all registered before serving and never change afterwards.
  const std::string& toolsListJSON() const;

  /// Answers one JSON-RPC request: the "result" member, or throws
  /// `RPCError`.
  boost::json::value handle(std::string_view method, const boost::json::value& params,
                            const TokenInfo* info) const;

 private:
  struct toolEntry {
    Tool tool;
    ToolHandler handler;
  };
  struct promptEntry {
    Prompt prompt;
    PromptHandler handler;
  };
  const Implementation* impl_;
  std::vector<toolEntry> tools_;
  std::vector<promptEntry> prompts_;
  mutable std::once_flag listed_;
  mutable std::string listJSON_;
};

/// A JSON-RPC error answer: its code and message.
struct RPCError : std::runtime_error {
  RPCError(int code, const std::string& msg) : std::runtime_error(msg), code(code) {}
  int code;
};

// ---- input records ----

namespace detail {

template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

template <class M>
constexpr std::string_view schemaType() {
  using T = typename Unwrap<M>::type;
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    return "object";
  } else {
    static_assert(sizeof(T) == 0, "no schema type for this input field");
  }
}

template <class T>
concept HasDescriptions = requires(const T* p) {
  toolDescriptions(p);
};

}  // namespace detail

/// The fields of an input record from its JSON field table: a field written
/// with `omitEmpty` is optional, every other one required.
template <class In>
std::vector<FieldSpec> fieldsOf() {
  std::vector<FieldSpec> out;
  std::apply(
      [&](const auto&... f) {
        (out.push_back(FieldSpec{
             std::string(f.name),
             detail::schemaType<std::remove_cvref_t<decltype(std::declval<In>().*(f.member))>>(),
             f.omit != json::Omit::empty, ""}),
         ...);
      },
      json::fieldsOf<In>());
  if constexpr (detail::HasDescriptions<In>) {
    for (const Described& d : toolDescriptions(static_cast<const In*>(nullptr))) {
      for (auto& f : out) {
        if (f.key == d.key) f.description = std::string(d.text);
      }
    }
  }
  return out;
}

/// A tool function over a typed input record.
template <class In>
using TypedHandler = std::function<ToolResult(const CallRequest&, const In&)>;

/// Registers a typed tool: its schema from the input record, its arguments
/// checked and decoded before `fn` runs.
template <class In>
void AddTypedTool(Server& s, Tool t, TypedHandler<In> fn) {
  auto fields = fieldsOf<In>();
  t.InputSchema = schemaOf(fields);
  s.AddTool(std::move(t), [fields = std::move(fields), fn = std::move(fn)](const CallRequest& req) {
    const std::string bad = checkArguments(fields, req.Arguments);
    if (!bad.empty()) {
      return ToolResult{{TextContent{"text", "validating \"arguments\": " + bad}}, true};
    }
    In in{};
    if constexpr (std::tuple_size_v < decltype(json::fieldsOf<In>()) >> 0) {
      if (req.Arguments.is_object()) json::decodeValue(req.Arguments, in);
    }
    return fn(req, in);
  });
}

}  // namespace velmora::mcpkit
