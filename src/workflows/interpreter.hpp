// The embedding of SpiderMonkey behind script nodes: one context per thread
// that runs scripts, reused from run to run, with a memory limit and a watch
// that interrupts a script past its run's end; per run a fresh global in
// which that run's scripts live (`ScriptVM`); values crossing between host
// and script as JSON text; host errors thrown into scripts; and the texts of
// script failures with their line and column. Only the engine's script
// files include this header: it brings the engine's own headers along.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The engine roots a value by linking the stack object that holds it into a
// list on the context; GCC 12 takes that link for a dangling pointer in every
// function that roots something.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <js/GCVector.h>
#include <jsapi.h>
#include <boost/json/value.hpp>

#include "workflows/context.hpp"
#include "workflows/graph.hpp"
#include "workflows/run.hpp"

namespace velmora::workflows {

struct ThreadContext;

/// The interpreter of one run: a fresh global on the calling thread's
/// context and the compiled functions of the run's script nodes. A running
/// script is interrupted soon after the run's context ends. Used only by the
/// thread that made it. Operations that touch script values
/// expect the caller to have entered the global's realm (`JSAutoRealm`).
class ScriptVM {
  struct Key {
    explicit Key() = default;
  };

 public:
  /// Makes the interpreter of `r`. Throws when the engine is not set up or
  /// another run's interpreter lives on this thread.
  static std::unique_ptr<ScriptVM> New(Run& r);
  /// Only `New` makes one.
  ScriptVM(Key, Run& r, ThreadContext& t);
  ~ScriptVM();
  ScriptVM(const ScriptVM&) = delete;
  ScriptVM& operator=(const ScriptVM&) = delete;

  JSContext* cx() const { return cx_; }
  JS::HandleObject global() const { return global_; }
  workflows::Run& run() const { return run_; }

  /// The function compiled for a node in this run, or nullptr.
  JSObject* fn(std::string_view nodeID) const;
  void setFn(const std::string& nodeID, JS::HandleObject f);

  /// Compiles `source` under the source name `name` and runs it; its value
  /// must be a function, which is returned. Throws the node's error.
  JSObject* compileFunction(std::string_view source, const std::string& name);

  /// Calls a script function with `this` undefined, then runs the promise
  /// reactions it queued. False when the call failed; `callError` says why.
  bool call(JS::HandleObject f, const JS::HandleValueArray& args, JS::MutableHandleValue rv);

  /// Throws a host error into the running script; returns false, for a
  /// native to return. Its text reaches a node error without the engine's
  /// "Error: " in front.
  bool throwHostError(std::string_view text);

  /// The text of a host error made by `throwHostError`, or nothing for any
  /// other value.
  std::optional<std::string> hostErrorText(JS::HandleValue v) const;

 private:
  // Whether the run's context has ended; no script starts after that.
  bool ended();

  Run& run_;
  ThreadContext& t_;
  JSContext* cx_;
  JS::PersistentRootedObject global_;
  std::map<std::string, std::unique_ptr<JS::PersistentRootedObject>, std::less<>> fns_;
  JS::PersistentRootedVector<JSObject*> hostErrors_;
  std::vector<std::string> hostTexts_;
};

/// Compiles `source` under the source name `name` on this thread's context
/// without running it, outside any run. Throws the description of a syntax
/// error, or when the engine is not set up.
void compileOnly(std::string_view source, const std::string& name);

/// The interpreter of the run that a native called from a script serves.
ScriptVM& currentVM(JSContext* cx);

/// The node error of the pending exception of `vm`, which it clears: the
/// thrown value's text form (a host error's own text), with " (line L,
/// column C)" of the innermost frame whose source name is `source`.
std::string ScriptError(ScriptVM& vm, std::string_view source);

/// The node error of a failed call: "cancelled" when the run's end
/// interrupted it, the memory message when the script went past the limit,
/// else `ScriptError`.
std::string callError(ScriptVM& vm, std::string_view source);

// Every conversion below may run script code (getters, `toJSON`,
// `toString`, Proxy traps), so each runs under the run's end like a call:
// once the run has ended it fails at once, and past the end it is
// interrupted, failing with no exception pending.

/// A host value as a script value, through the engine's own JSON reader.
/// False, with a host error thrown, when the value has no JSON form; false
/// when the run has ended.
bool ImportJSON(ScriptVM& vm, const boost::json::value& v, JS::MutableHandleValue out);

/// A script value as a host value, through the engine's own JSON writer:
/// `out` stays empty for undefined, null, functions and symbols. False when
/// the writer threw (a cycle, a big integer), the run has ended or the
/// conversion was interrupted.
bool ExportJSON(JSContext* cx, JS::HandleValue v, std::optional<boost::json::value>& out);

/// Whether a script value is a text.
bool isString(JS::HandleValue v);

/// The engine's text form of a value (`String(v)`); false when making it
/// threw, the run has ended or it was interrupted.
bool textOf(JSContext* cx, JS::HandleValue v, std::string& out);

/// A script text as UTF-8 (lone surrogates as U+FFFD); false on failure.
bool utf8Of(JSContext* cx, JSString* s, std::string& out);

/// A new script text from UTF-8 (invalid bytes as U+FFFD), or nullptr with
/// an exception pending.
JSString* newString(JSContext* cx, std::string_view utf8);

// ---- defined in script.cpp ----

/// Installs the globals of a run's fresh interpreter: `console` and `node`
/// (log, info, warn, error), `store` (get, set, delete, keys) and `fetch`.
void setupVM(Run& r);

/// A script's return value as the node's n outputs: nothing for null or
/// undefined, one message on the first output for an object, per output an
/// entry for an array (null, a message or a list of messages). Throws the
/// node's error for anything else.
OutputLists scriptOutputs(ScriptVM& vm, JS::HandleValue v, int n, std::string_view source);

}  // namespace velmora::workflows
