// Running a workflow graph: the options a host hands to one run, the `Run`
// through which node kinds see it (context, log, outbound requests, per-run
// state), the delivery loop of `Engine::Execute` with its bounds, and the
// `Result` with status, logs, trace, response and failed nodes. The engine
// does no input or output of its own: it reaches the world only through the
// callbacks in `RunOptions`.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"
#include "workflows/context.hpp"
#include "workflows/graph.hpp"
#include "workflows/values.hpp"

namespace velmora::workflows {

/// Bounds of every run.
inline constexpr int kMaxSteps = 1000;
inline constexpr std::size_t kMaxLogs = 500;
inline constexpr std::size_t kMaxLogBytes = 4000;
inline constexpr std::size_t kMaxTrace = 300;
inline constexpr std::size_t kMaxPreviewBytes = 8000;
inline constexpr std::size_t kMaxSummaryBytes = 65536;

/// The answer to an outbound request.
struct FetchResult {
  int Status = 0;
  std::map<std::string, std::vector<std::string>> Headers{};
  std::string Body{};
};

/// Outbound HTTP of a run: (context, method, address, headers, body) give the
/// answer; a failed exchange throws. Any status is an answer.
using FetchFunc = std::function<FetchResult(
    const Context& ctx, const std::string& method, const std::string& url,
    const std::map<std::string, std::string>& headers, const std::optional<std::string>& body)>;

/// An e-mail that a mail node hands to the host.
struct Mail {
  std::string To;       ///< recipients, one address per placeholder value
  std::string ReplyTo;  ///< may be empty
  std::string Subject;
  std::string Body;  ///< placeholder values HTML-escaped when `HTML`
  bool HTML = false;
};

/// Mail delivery of a run: throws when the mail was not delivered, marked
/// permanent when trying again cannot help.
using MailFunc = std::function<void(const Context& ctx, const Mail& mail)>;

/// The workflow's own key-value store, which scripts reach through `store`.
/// Values are JSON texts; failures throw. Runs of the same workflow share it
/// without a lock of the engine's.
class KV {
 public:
  virtual ~KV() = default;
  /// Removes the key; a missing key is no error.
  virtual void Delete(const std::string& key) = 0;
  /// The stored text, or nothing for a missing key.
  virtual std::optional<std::string> Get(const std::string& key) = 0;
  /// Every key, in the order scripts see them.
  virtual std::vector<std::string> Keys() = 0;
  /// Stores the text under the key, replacing an older value.
  virtual void Set(const std::string& key, const std::string& value) = 0;
};

struct CustomDef;

/// The lookup of custom node definitions: (context, key) give the definition
/// stored under the key; a missing one or a failed read throws.
using CustomFunc = std::function<CustomDef(const Context& ctx, const std::string& key)>;

/// What the host hands to one run.
struct RunOptions {
  /// Time limit of the whole run; 0 or less ends it before its first node.
  std::chrono::nanoseconds Timeout{0};
  /// Outbound HTTP; without it web requests of the run fail.
  FetchFunc Fetch{};
  /// Mail delivery; without it mail nodes fail.
  MailFunc Mail{};
  /// The key-value store of scripts; without it `store` throws.
  std::shared_ptr<KV> Store{};
  /// Lookup of custom node definitions; without it custom nodes fail.
  CustomFunc Custom{};
  /// Called once before the first node runs.
  std::function<void(Run&)> Setup{};
  /// A value of the host, copied into the run; the engine never reads it.
  std::any App{};
};

/// One log entry of a run.
struct Log {
  std::string Level;  ///< "debug", "info", "warn" or "error"
  std::string Node;   ///< node id; "" when the entry belongs to no node
  std::string Label;  ///< the node's label
  std::string Message;
  std::int64_t Time = 0;  ///< Unix time in milliseconds
};

constexpr auto jsonFields(const Log*) {
  return std::tuple{json::field("level", &Log::Level), json::field("node", &Log::Node),
                    json::field("label", &Log::Label), json::field("message", &Log::Message),
                    json::field("time", &Log::Time)};
}

/// One step of a run.
struct Trace {
  std::string Node;
  std::int64_t Time = 0;  ///< start, Unix time in milliseconds
  std::int64_t MS = 0;    ///< duration in whole milliseconds
  std::string In;         ///< preview of the input message
  /// One preview per returned output; absent when the node failed.
  std::optional<std::vector<std::string>> Out;
  std::string Error;
};

constexpr auto jsonFields(const Trace*) {
  return std::tuple{
      json::field("node", &Trace::Node), json::field("time", &Trace::Time),
      json::field("ms", &Trace::MS),     json::field("in", &Trace::In),
      json::field("out", &Trace::Out),   json::field("error", &Trace::Error, json::omitEmpty)};
}

/// A node that failed during a run.
struct Failure {
  std::string Node;
  std::string Error;  ///< the node's error text, without the label in front
  bool Retryable = false;
  /// The node's input message, kept only when the failure is retryable.
  std::optional<workflows::Msg> Msg;
};

constexpr auto jsonFields(const Failure*) {
  return std::tuple{json::field("node", &Failure::Node), json::field("error", &Failure::Error),
                    json::field("retryable", &Failure::Retryable),
                    json::field("msg", &Failure::Msg, json::omitEmpty)};
}

/// What an HTTP response node set, passed through unchanged.
struct Response {
  int Status = 0;
  std::map<std::string, std::string> Headers{};
  std::string Body{};
};

/// The outcome of a run.
struct Result {
  std::string Status;  ///< "ok" or "error"
  /// "", or the first error text, with " (and N more errors)" when there
  /// were more.
  std::string Error;
  std::vector<workflows::Log> Logs;
  std::vector<workflows::Trace> Trace;
  std::optional<workflows::Response> Response;
  std::vector<workflows::Failure> Failures;  ///< empty when no node failed
  std::chrono::system_clock::time_point Started;
  std::chrono::nanoseconds Duration{0};

  /// "" without a response, else "HTTP <status>\n<body>" with the body cut
  /// to 65536 bytes.
  std::string Summary() const;
};

class ScriptVM;
/// Ends a run's interpreter (script.cpp), where its type is known.
struct ScriptVMDeleter {
  void operator()(ScriptVM* vm) const;
};

/// The state of one execution, used by one task. Node kinds reach the run
/// through its methods; the engine's own kinds also keep their per-run state
/// in its fields.
class Run {
 public:
  Run(const workflows::Engine& engine, const RunOptions& options, workflows::Context context);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  /// The run's context with its deadline; pass it to every outbound call.
  const workflows::Context& Context() const { return ctx; }
  const workflows::Engine& Engine() const { return e; }
  /// The node being run.
  const Node* Current() const { return cur; }

  /// Calls the host's `Fetch` with the run's context; throws "HTTP requests
  /// are not available" without one.
  FetchResult Fetch(const std::string& method, const std::string& url,
                    const std::map<std::string, std::string>& headers,
                    const std::optional<std::string>& body) const;

  /// Appends a log entry (node may be null). A run keeps 500 entries and a
  /// notice that further output was discarded; each message is cut to 4000
  /// bytes.
  void Log(std::string_view level, const Node* node, std::string_view message);

  /// How many messages a join node waits for: its `count` setting when at
  /// least 1, else the number of wires that end at it, at least 1.
  std::int64_t joinCount(const Node& n) const;

  /// Adds an error of the run ("“label”: text" for a node) and logs it.
  void fail(const Node* node, std::string_view text);

  /// The custom node definition of the key, read through `RunOptions::Custom`
  /// once per key and run; a failed lookup throws and is tried again by the
  /// next node that asks. Defined in custom.cpp.
  const CustomDef& customDef(const std::string& key);

  /// The run's own ECMAScript interpreter with its globals, made on first
  /// use: runs without scripts never pay for one. When the run's context
  /// ends, a script running in it is interrupted. Throws when no interpreter
  /// can be had (the process never set the engine up). Defined in script.cpp.
  ScriptVM& vm();

  // ---- the run's state ----
  const workflows::Engine& e;
  const RunOptions& opts;
  workflows::Context ctx;
  std::any App;
  std::unordered_map<std::string_view, const Node*> byID;
  /// Per node id, per output, the target nodes in the order of the wires.
  std::unordered_map<std::string_view, std::vector<std::vector<const Node*>>> wires;
  /// Per node id, the number of usable wires that end at it.
  std::unordered_map<std::string_view, std::int64_t> incoming;
  /// Per join node id, the messages waiting there.
  std::map<std::string, std::vector<Msg>, std::less<>> joins;
  const Node* cur = nullptr;
  std::vector<workflows::Log> logs;
  std::vector<workflows::Trace> trace;
  std::vector<workflows::Failure> failures;
  std::vector<std::string> errs;
  std::optional<workflows::Response> response;
  int steps = 0;
  /// The custom node definitions this run has read, by key: a definition
  /// saved while the run is under way takes effect from the next run on.
  std::map<std::string, std::shared_ptr<const CustomDef>, std::less<>> defs;
  /// The interpreter, once made; it also keeps each script node's compiled
  /// function for the rest of the run.
  std::unique_ptr<ScriptVM, ScriptVMDeleter> VM;
};

/// How long a delay node holds its messages back: its `seconds` setting
/// read as a number; 1 s when that is no number or below 0.
std::chrono::nanoseconds delayOf(const Node& n);

/// The text itself when it has at most n bytes, else its first n bytes and
/// " …".
std::string Truncate(std::string_view text, std::size_t n);

/// The compact JSON of a value cut to 8000 bytes; "" when it has none.
std::string preview(const boost::json::value& v);

/// A duration in hours, minutes and seconds with their unit letters, leading
/// zero units left out ("5m0s", "15s", "1h0m0s"); below a second in ms, µs
/// or ns ("500ms").
std::string compactDuration(std::chrono::nanoseconds d);

}  // namespace velmora::workflows
