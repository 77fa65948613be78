// Script nodes: JavaScript written by administrators, run on the embedded
// ECMAScript engine. This header is what the rest of the program sees: the
// engine's set-up in `main` and the run of the `function` kind. How a script
// is compiled, called and given its globals (`console`, `node`, `store`,
// `fetch`) is script.cpp; the embedding itself (contexts, interrupts, the
// memory limit, values crossing into scripts) is interpreter.hpp.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <thread>

#include "workflows/graph.hpp"
#include "workflows/run.hpp"

namespace velmora::workflows {

/// How much memory the scripts of one thread may hold at once: the engine's
/// own heap and the buffers its objects own. A script beyond it fails its
/// node; the process and the next run on that thread go on.
inline constexpr std::size_t kScriptMemoryLimit = std::size_t{128} << 20;

/// The ECMAScript engine of the process. `main` makes one before any thread
/// that runs scripts starts and keeps it until every thread that ran scripts
/// has ended; while there is none, script nodes fail. Each thread that runs
/// scripts gets a context of its own on first use and keeps it until it ends.
class ScriptEngine {
 public:
  /// Called on the engine's starting thread when the engine cannot start.
  using Failed = std::function<void(std::exception_ptr)>;

  /// Starts the engine; throws when it cannot. `memoryLimit` is the cap of
  /// each thread's scripts.
  explicit ScriptEngine(std::size_t memoryLimit = kScriptMemoryLimit);
  /// Starts the engine on a thread of its own and returns at once: starting
  /// it takes long, and most requests never run a script. A thread that
  /// wants a script context meanwhile waits for the start; when it fails,
  /// `failed` is called with the reason and script nodes fail. The starting
  /// thread inherits the caller's signal mask.
  ScriptEngine(Failed failed, std::size_t memoryLimit = kScriptMemoryLimit);
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  /// Waits until the start has ended, however it ended.
  void wait();

 private:
  std::thread starter_;
};

/// The run of a `function` node: compiles its `code` once per run, calls it
/// with the message and maps the return value to the node's outputs.
OutputLists runFunction(Run& r, const Node& n, Msg& msg);

}  // namespace velmora::workflows
