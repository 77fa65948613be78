#include "workflows/interpreter.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/MemoryCallbacks.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <boost/system/error_code.hpp>

#include "json/parse.hpp"
#include "util/utf8.hpp"
#include "workflows/script.hpp"
#include "workflows/values.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;

// Set by `ScriptEngine` before any other thread starts, cleared when it
// ends; read by every thread that makes a context.
std::atomic<bool> engineReady{false};
// While the engine starts on a thread of its own, threads that want a
// context wait for the start to end.
std::mutex startMu;
std::condition_variable startEnded;
bool engineStarting = false;  // guarded by startMu
std::size_t memoryLimit = kScriptMemoryLimit;

// How often the watch looks at a script that is still running, and how
// often such a script's memory is collected before it is counted: objects
// still in the young generation, and the buffers they own, are counted only
// once a collection has moved them.
constexpr auto kCheckEvery = std::chrono::milliseconds(10);
constexpr auto kCollectEvery = std::chrono::milliseconds(250);

// The global of every run: the standard classes are resolved on first use,
// which makes a fresh global cheap.
const JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

std::string memoryText() {
  return fmt::format("out of memory \u2013 a script may use at most {} MiB", memoryLimit >> 20);
}

// Promise reactions: queued while a script runs and run when its call has
// returned, before the node's result is read.
class JobQueue final : public JS::JobQueue {
 public:
  explicit JobQueue(JSContext* cx) : jobs_(cx) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!jobs_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }

  void runJobs(JSContext* cx) override { drain(cx); }
  bool empty() const override { return jobs_.empty(); }

  // Runs the queued reactions and those they queue in turn. An exception in
  // one is dropped, as a promise that nobody awaits drops it; an interrupt
  // stops all. False when interrupted.
  bool drain(JSContext* cx) {
    JS::RootedValue ignored(cx);
    while (!jobs_.empty()) {
      // Taken out in batches, so that reactions queuing reactions without
      // end do not grow the list without end.
      JS::RootedVector<JSObject*> batch(cx);
      if (!batch.appendAll(jobs_.get())) return false;
      jobs_.clear();
      for (JSObject* j : batch) {
        JS::RootedObject job(cx, j);
        if (JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
          continue;
        }
        if (!JS_IsExceptionPending(cx) || JS_IsThrowingOutOfMemory(cx)) {
          jobs_.clear();
          return false;
        }
        JS_ClearPendingException(cx);
      }
    }
    return true;
  }

  void clear() { jobs_.clear(); }

 private:
  // Only a debugger saves the queue, and scripts here have none: the saved
  // queue is put back as it was.
  class Saved final : public SavedJobQueue {
   public:
    Saved(JSContext* cx, JobQueue& q) : q_(q), jobs_(cx) {
      if (jobs_.appendAll(q.jobs_.get())) q.jobs_.clear();
    }
    ~Saved() override {
      q_.jobs_.clear();
      static_cast<void>(q_.jobs_.appendAll(jobs_.get()));
    }

   private:
    JobQueue& q_;
    JS::PersistentRootedVector<JSObject*> jobs_;
  };

  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override {
    auto saved = js::MakeUnique<Saved>(cx, *this);
    if (!saved) JS_ReportOutOfMemory(cx);
    return saved;
  }

  JS::PersistentRootedVector<JSObject*> jobs_;
};

bool onInterrupt(JSContext* cx);
void onOutOfMemory(JSContext* cx, void*);

}  // namespace

// A thread's run as the watch sees it.
struct RunOf {
  ThreadContext* thread;
  Context run;
  std::uint64_t gen;
};

// One thread's context, made on its first script and kept until the thread
// ends. The fields from `mu` on are shared with the watch.
struct ThreadContext {
  JSContext* cx = nullptr;
  std::unique_ptr<JobQueue> jobs;
  // Every run's global is made in the zone of this one: without a shared
  // zone nothing triggers a collection between runs, and fresh globals run
  // out of memory after a few hundred runs.
  std::unique_ptr<JS::PersistentRootedObject> zone;
  ScriptVM* current = nullptr;
  // The engine refused an allocation during the current call.
  bool outOfMemory = false;
  // The current run's scripts went past the memory limit.
  bool overLimit = false;
  Clock::time_point lastCollect{};

  std::mutex mu;  // guards `run` and `gen`
  // The context of the run whose interpreter lives here, and a number that
  // changes with each run, so that the watch never stops a later run for
  // the end of an earlier one.
  Context run;
  std::uint64_t gen = 0;
  // The run's context has ended: its scripts are interrupted.
  std::atomic<bool> stop{false};
  std::atomic<bool> checkDue{false};
  // Steady time in nanoseconds when the current call into the engine began;
  // 0 between calls.
  std::atomic<std::int64_t> callStart{0};

  ThreadContext() = default;
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  ~ThreadContext();

  // The current run, for the watch.
  RunOf runOf() {
    std::lock_guard l(mu);
    return RunOf{this, run, gen};
  }

  // Interrupts the running script of run `g`, whose context has ended; a
  // later run of this thread is left alone. From the watch.
  void stopRun(std::uint64_t g) {
    std::lock_guard l(mu);
    if (g != gen) return;
    stop = true;
    JS_RequestInterruptCallback(cx);
  }

  // Whether the scripts of this thread stay within the memory limit; counts
  // after a collection when the count alone says no, or when the last
  // collection is a while ago.
  bool withinLimit();
};

namespace {

// Looks at the running scripts every few milliseconds: a script whose run's
// context has ended (its time limit, or its caller gave up) is interrupted,
// and one that runs for longer than a moment is interrupted briefly so that
// its memory is counted. Starting and ending a call cost an atomic count
// each; the watch parks when no script has run for a while.
class ScriptWatch {
 public:
  ~ScriptWatch() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(ThreadContext* t) {
    std::lock_guard l(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    threads_.push_back(t);
  }

  void remove(ThreadContext* t) {
    std::lock_guard l(mu_);
    threads_.erase(std::remove(threads_.begin(), threads_.end(), t), threads_.end());
  }

  void callStarted() {
    active_.fetch_add(1);
    if (parked_.load()) {
      std::lock_guard l(mu_);
      cv_.notify_all();
    }
  }

  void callEnded() { active_.fetch_sub(1); }

 private:
  void loop() {
    std::unique_lock l(mu_);
    auto lastActive = Clock::now();
    while (!stopping_) {
      if (active_.load() == 0 && Clock::now() - lastActive > kParkAfter) {
        // A call that starts now either sees the flag and wakes the watch,
        // or is seen by the check below.
        parked_ = true;
        cv_.wait(l, [&] { return stopping_ || active_.load() > 0; });
        parked_ = false;
        lastActive = Clock::now();
        continue;
      }
      cv_.wait_for(l, kCheckEvery);
      const auto now = Clock::now();
      if (active_.load() > 0) lastActive = now;
      const std::int64_t nowNs = now.time_since_epoch().count();
      const std::int64_t due = std::chrono::nanoseconds(kCheckEvery).count();
      std::vector<RunOf> running;
      for (ThreadContext* t : threads_) {
        const std::int64_t start = t->callStart.load();
        if (start == 0) continue;
        running.push_back(t->runOf());
        if (nowNs - start < due) continue;
        t->checkDue = true;
        JS_RequestInterruptCallback(t->cx);
      }
      // Asking a context whether it has ended may run the callbacks of its
      // end: not under the watch's lock.
      l.unlock();
      std::erase_if(running, [](const RunOf& r) { return !r.run.done(); });
      l.lock();
      for (const RunOf& r : running) {
        if (std::find(threads_.begin(), threads_.end(), r.thread) != threads_.end()) {
          r.thread->stopRun(r.gen);
        }
      }
    }
  }

  static constexpr auto kParkAfter = std::chrono::seconds(1);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ThreadContext*> threads_;
  std::atomic<int> active_{0};
  std::atomic<bool> parked_{false};
  bool stopping_ = false;
  std::thread thread_;
};

ScriptWatch& watch() {
  static ScriptWatch w;
  return w;
}

thread_local std::unique_ptr<ThreadContext> threadContext;

ThreadContext& makeContext();

ThreadContext& contextOfThisThread() {
  if (threadContext) return *threadContext;
  if (!engineReady) {
    std::unique_lock l(startMu);
    startEnded.wait(l, [] { return !engineStarting; });
  }
  return makeContext();
}

ThreadContext& makeContext() {
  if (!engineReady) throw std::runtime_error("scripts are not available");
  auto t = std::make_unique<ThreadContext>();
  // The engine's own cap on its heap lies a quarter above the limit: close
  // to its cap the engine collects at every allocation and a script crawls
  // on for minutes, so the watch stops it at the limit before it gets there.
  t->cx = JS_NewContext(static_cast<std::uint32_t>(memoryLimit + memoryLimit / 4));
  if (!t->cx) throw std::runtime_error("scripts are not available: no script context");
  JSContext* cx = t->cx;
  JS_SetContextPrivate(cx, t.get());
  // Scripts have no use for WebAssembly, whose memories sit outside the
  // engine's heap limit.
  JS::ContextOptionsRef(cx).setWasm(false).setAsmJS(false);
  t->jobs = std::make_unique<JobQueue>(cx);
  if (!JS::InitSelfHostedCode(cx) || !JS_AddInterruptCallback(cx, onInterrupt)) {
    t->jobs.reset();
    JS_DestroyContext(cx);
    t->cx = nullptr;
    throw std::runtime_error("scripts are not available: the script context does not start");
  }
  JS::SetJobQueue(cx, t->jobs.get());
  JS::SetOutOfMemoryCallback(cx, onOutOfMemory, nullptr);
  JS::RealmOptions options;
  t->zone = std::make_unique<JS::PersistentRootedObject>(
      cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options));
  if (!*t->zone) {
    t->zone.reset();
    t->jobs.reset();
    JS_DestroyContext(cx);
    t->cx = nullptr;
    throw std::runtime_error("scripts are not available: no global object");
  }
  watch().add(t.get());
  threadContext = std::move(t);
  return *threadContext;
}

// Marks a call into the engine for the watch while it lasts.
class CallScope {
 public:
  explicit CallScope(ThreadContext& t) : t_(t), outer_(t.callStart.load() != 0) {
    if (outer_) return;
    const auto now = Clock::now();
    t_.lastCollect = now;
    t_.outOfMemory = false;
    t_.callStart = std::max<std::int64_t>(now.time_since_epoch().count(), 1);
    watch().callStarted();
  }
  ~CallScope() {
    if (outer_) return;
    t_.callStart = 0;
    watch().callEnded();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  ThreadContext& t_;
  bool outer_;
};

// A conversion between script and host values may run script code of its
// own (a getter, `toJSON`, `toString`, a Proxy trap), also after the call
// that made the value has returned. It runs under the watch like a call, so
// that the run's end interrupts it; once the run has ended it does not
// start. Nested inside a call it costs one check.
class ConversionScope {
 public:
  explicit ConversionScope(JSContext* cx)
      : t_(*static_cast<ThreadContext*>(JS_GetContextPrivate(cx))) {
    if (!t_.stop && t_.current != nullptr && t_.current->run().Context().done()) t_.stop = true;
    if (!t_.stop) scope_.emplace(t_);
  }
  /// False when the run has ended: the conversion must not start.
  bool open() const { return scope_.has_value(); }

 private:
  ThreadContext& t_;
  std::optional<CallScope> scope_;
};

std::size_t mallocBytes(JSContext* cx) {
  JS::RootedObject info(cx, js::gc::NewMemoryInfoObject(cx));
  JS::RootedValue v(cx);
  if (!info || !JS_GetProperty(cx, info, "mallocBytes", &v) || !v.isNumber()) {
    JS_ClearPendingException(cx);
    return 0;
  }
  return static_cast<std::size_t>(std::max(v.toNumber(), 0.0));
}

std::size_t memoryInUse(JSContext* cx) {
  return static_cast<std::size_t>(JS_GetGCParameter(cx, JSGC_BYTES)) + mallocBytes(cx);
}

bool onInterrupt(JSContext* cx) {
  auto* t = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  if (t->stop) return false;
  if (t->outOfMemory) {
    t->overLimit = true;
    return false;
  }
  if (t->checkDue.exchange(false)) return t->withinLimit();
  return true;
}

// The engine refused an allocation. A script may catch that and go on, each
// further allocation failing slowly at the full heap: it is stopped at its
// next interrupt check instead.
void onOutOfMemory(JSContext* cx, void*) {
  static_cast<ThreadContext*>(JS_GetContextPrivate(cx))->outOfMemory = true;
  JS_RequestInterruptCallback(cx);
}

// UTF-16 pieces of the engine's JSON writer gathered as UTF-8.
struct Utf8Sink {
  std::string out;
  char16_t high = 0;  // a high surrogate waiting for its low half

  void put(char16_t c) {
    if (high != 0) {
      const char16_t h = high;
      high = 0;
      if (c >= 0xDC00 && c <= 0xDFFF) {
        util::appendRune(out, 0x10000 + ((char32_t(h) - 0xD800) << 10) + (char32_t(c) - 0xDC00));
        return;
      }
      util::appendRune(out, util::kReplacement);
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      high = c;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      util::appendRune(out, util::kReplacement);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      util::appendRune(out, c);
    }
  }

  std::string finish() {
    if (high != 0) util::appendRune(out, util::kReplacement);
    high = 0;
    return std::move(out);
  }

  static bool write(const char16_t* buf, std::uint32_t len, void* data) {
    auto* sink = static_cast<Utf8Sink*>(data);
    for (std::uint32_t i = 0; i < len; ++i) sink->put(buf[i]);
    return true;
  }
};

// " (line L, column C)" of the innermost frame whose source is `source`.
std::optional<std::string> framePosition(JSContext* cx, JS::HandleObject stack,
                                         std::string_view source) {
  JS::RootedObject frame(cx, stack);
  JS::RootedObject parent(cx);
  JS::RootedString name(cx);
  while (frame) {
    std::string text;
    if (JS::GetSavedFrameSource(cx, nullptr, frame, &name) == JS::SavedFrameResult::Ok && name &&
        utf8Of(cx, name, text) && text == source) {
      std::uint32_t line = 0, column = 0;
      JS::GetSavedFrameLine(cx, nullptr, frame, &line);
      JS::GetSavedFrameColumn(cx, nullptr, frame, &column);
      return fmt::format(" (line {}, column {})", line, column);
    }
    if (JS::GetSavedFrameParent(cx, nullptr, frame, &parent) != JS::SavedFrameResult::Ok) break;
    frame = parent;
  }
  return std::nullopt;
}

// The description of the syntax error pending after a failed compile: the
// engine's message with its line and column (counted from 1).
std::string compileErrorText(JSContext* cx) {
  if (JS_IsThrowingOutOfMemory(cx)) {
    JS_ClearPendingException(cx);
    return memoryText();
  }
  JS::ExceptionStack es(cx);
  if (!JS::StealPendingExceptionStack(cx, &es)) {
    JS_ClearPendingException(cx);
    return "the script does not compile";
  }
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, es, JS::ErrorReportBuilder::NoSideEffects) || !report.report()) {
    JS_ClearPendingException(cx);
    return "the script does not compile";
  }
  std::string text = report.toStringResult() ? report.toStringResult().c_str() : "SyntaxError";
  if (const JSErrorReport* r = report.report(); r->lineno > 0) {
    text += fmt::format(" (line {}, column {})", r->lineno, r->column + 1);
  }
  return text;
}

}  // namespace

ThreadContext::~ThreadContext() {
  if (!cx) return;
  watch().remove(this);
  // A thread that outlives the engine leaves its context to the end of the
  // process: destroying it, or unrooting what it holds, after the engine's
  // shutdown is not allowed.
  if (!engineReady) {
    static_cast<void>(zone.release());
    static_cast<void>(jobs.release());
    return;
  }
  zone.reset();
  jobs.reset();
  JS_DestroyContext(cx);
}

bool ThreadContext::withinLimit() {
  std::size_t used = memoryInUse(cx);
  const auto now = Clock::now();
  if (used >= memoryLimit || now - lastCollect >= kCollectEvery) {
    JS::PrepareForFullGC(cx);
    JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
    lastCollect = Clock::now();
    used = memoryInUse(cx);
  }
  if (used < memoryLimit) return true;
  overLimit = true;
  return false;
}

// ---- the engine ----

namespace {

void claimEngine(std::size_t limit) {
  std::lock_guard l(startMu);
  if (engineReady || engineStarting) throw std::logic_error("the script engine is already set up");
  memoryLimit = std::clamp<std::size_t>(limit, std::size_t{1} << 20, std::size_t{3} << 30);
  engineStarting = true;
}

// The engine itself and the first context, made on the calling thread before
// any other thread may make one: the engine's helper threads start with it
// and take over its signal mask.
void startEngine() {
  if (!JS_Init()) throw std::runtime_error("the script engine does not start");
  engineReady = true;
  try {
    makeContext();
  } catch (...) {
    engineReady = false;
    JS_ShutDown();
    throw;
  }
}

void endStart() {
  {
    std::lock_guard l(startMu);
    engineStarting = false;
  }
  startEnded.notify_all();
}

}  // namespace

ScriptEngine::ScriptEngine(std::size_t limit) {
  claimEngine(limit);
  try {
    startEngine();
  } catch (...) {
    endStart();
    throw;
  }
  endStart();
}

ScriptEngine::ScriptEngine(Failed failed, std::size_t limit) {
  claimEngine(limit);
  try {
    starter_ = std::thread([failed = std::move(failed)] {
      std::exception_ptr error;
      try {
        startEngine();
      } catch (...) {
        error = std::current_exception();
      }
      // The starting thread's own context ends with it, while the engine
      // still runs.
      threadContext.reset();
      endStart();
      if (error && failed) failed(error);
    });
  } catch (...) {
    endStart();
    throw;
  }
}

void ScriptEngine::wait() {
  if (starter_.joinable()) starter_.join();
}

ScriptEngine::~ScriptEngine() {
  wait();
  threadContext.reset();
  if (!engineReady) return;
  engineReady = false;
  JS_ShutDown();
}

// ---- the interpreter of a run ----

ScriptVM::ScriptVM(Key, Run& r, ThreadContext& t)
    : run_(r), t_(t), cx_(t.cx), global_(t.cx), hostErrors_(t.cx) {}

std::unique_ptr<ScriptVM> ScriptVM::New(Run& r) {
  ThreadContext& t = contextOfThisThread();
  if (t.current) throw std::runtime_error("another run's scripts are active on this thread");
  auto vm = std::make_unique<ScriptVM>(Key{}, r, t);
  JSContext* cx = t.cx;
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInExistingZone(*t.zone);
  vm->global_ =
      JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (!vm->global_) {
    JS_ClearPendingException(cx);
    throw std::runtime_error("scripts are not available: no global object");
  }
  {
    std::lock_guard l(t.mu);
    t.run = r.Context();
    ++t.gen;
    t.stop = false;
  }
  t.current = vm.get();
  return vm;
}

ScriptVM::~ScriptVM() {
  {
    std::lock_guard l(t_.mu);
    t_.run = Context{};
    ++t_.gen;
    t_.stop = false;
  }
  t_.checkDue = false;
  if (JS_IsExceptionPending(cx_)) JS_ClearPendingException(cx_);
  fns_.clear();
  hostErrors_.clear();
  global_ = nullptr;
  t_.jobs->clear();
  t_.current = nullptr;
  if (t_.overLimit || t_.outOfMemory) {
    // What the script held is given back now, not at some later run.
    t_.overLimit = false;
    t_.outOfMemory = false;
    JS_GC(cx_);
  } else {
    JS_MaybeGC(cx_);
  }
}

void compileOnly(std::string_view source, const std::string& name) {
  ThreadContext& t = contextOfThisThread();
  JSContext* cx = t.cx;
  // The zone's own global serves as the realm: the program is only
  // compiled, so nothing of it reaches that global, and a run's interpreter
  // on this thread is left as it was.
  JSAutoRealm realm(cx, *t.zone);
  JS::CompileOptions options(cx);
  options.setFileAndLine(name.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
    throw std::runtime_error(compileErrorText(cx));
  }
  JS::RootedScript script(cx, JS::Compile(cx, options, text));
  if (!script) throw std::runtime_error(compileErrorText(cx));
}

ScriptVM& currentVM(JSContext* cx) {
  return *static_cast<ThreadContext*>(JS_GetContextPrivate(cx))->current;
}

JSObject* ScriptVM::fn(std::string_view nodeID) const {
  const auto it = fns_.find(nodeID);
  return it == fns_.end() ? nullptr : it->second->get();
}

void ScriptVM::setFn(const std::string& nodeID, JS::HandleObject f) {
  fns_.insert_or_assign(nodeID, std::make_unique<JS::PersistentRootedObject>(cx_, f));
}

JSObject* ScriptVM::compileFunction(std::string_view source, const std::string& name) {
  JS::CompileOptions options(cx_);
  options.setFileAndLine(name.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx_, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
    throw std::runtime_error(compileErrorText(cx_));
  }
  JS::RootedScript script(cx_, JS::Compile(cx_, options, text));
  if (!script) throw std::runtime_error(compileErrorText(cx_));
  JS::RootedValue value(cx_);
  bool ok = false;
  if (!ended()) {
    CallScope scope(t_);
    ok = JS_ExecuteScript(cx_, script, &value);
  }
  if (!ok) throw std::runtime_error(callError(*this, name));
  if (!value.isObject() || !JS_ObjectIsFunction(&value.toObject())) {
    throw std::runtime_error("the code closes its function early \u2013 check its braces");
  }
  return &value.toObject();
}

bool ScriptVM::call(JS::HandleObject f, const JS::HandleValueArray& args,
                    JS::MutableHandleValue rv) {
  if (ended()) return false;
  CallScope scope(t_);
  JS::RootedValue callee(cx_, JS::ObjectValue(*f));
  if (!JS::Call(cx_, JS::UndefinedHandleValue, callee, args, rv)) {
    t_.jobs->clear();
    return false;
  }
  return t_.jobs->drain(cx_);
}

bool ScriptVM::ended() {
  if (!t_.stop && run_.Context().done()) t_.stop = true;
  return t_.stop;
}

bool ScriptVM::throwHostError(std::string_view text) {
  const std::string clean = util::toValidUtf8(text);
  JS_ReportErrorUTF8(cx_, "%s", clean.c_str());
  JS::RootedValue exn(cx_);
  if (JS_GetPendingException(cx_, &exn) && exn.isObject() && hostErrors_.append(&exn.toObject())) {
    hostTexts_.push_back(clean);
  }
  return false;
}

std::optional<std::string> ScriptVM::hostErrorText(JS::HandleValue v) const {
  if (!v.isObject()) return std::nullopt;
  for (std::size_t i = 0; i < hostErrors_.length(); ++i) {
    if (hostErrors_[i] == &v.toObject()) return hostTexts_[i];
  }
  return std::nullopt;
}

// ---- failures ----

std::string ScriptError(ScriptVM& vm, std::string_view source) {
  JSContext* cx = vm.cx();
  if (JS_IsThrowingOutOfMemory(cx)) {
    JS_ClearPendingException(cx);
    return memoryText();
  }
  JS::ExceptionStack es(cx);
  if (!JS::StealPendingExceptionStack(cx, &es)) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  std::string text;
  if (auto host = vm.hostErrorText(es.exception())) {
    text = std::move(*host);
  } else if (!textOf(cx, es.exception(), text)) {
    JS_ClearPendingException(cx);
    text = "uncaught exception";
  }
  if (const auto at = framePosition(cx, es.stack(), source)) text += *at;
  return text;
}

std::string callError(ScriptVM& vm, std::string_view source) {
  JSContext* cx = vm.cx();
  auto* t = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  if (t->overLimit) {
    JS_ClearPendingException(cx);
    return memoryText();
  }
  if (!JS_IsExceptionPending(cx)) return "cancelled";
  return ScriptError(vm, source);
}

// ---- values ----

bool ImportJSON(ScriptVM& vm, const bj::value& v, JS::MutableHandleValue out) {
  JSContext* cx = vm.cx();
  const std::optional<std::string> text = JSONText(v);
  if (!text) return vm.throwHostError("the value has no JSON form");
  const ConversionScope scope(cx);
  if (!scope.open()) return false;
  JS::RootedString s(cx, newString(cx, *text));
  return s && JS_ParseJSON(cx, s, out);
}

bool ExportJSON(JSContext* cx, JS::HandleValue v, std::optional<bj::value>& out) {
  out.reset();
  if (v.isUndefined() || v.isNull()) return true;
  JS::RootedValue value(cx, v);
  Utf8Sink sink;
  const ConversionScope scope(cx);
  if (!scope.open()) return false;
  if (!JS_Stringify(cx, &value, nullptr, JS::NullHandleValue, &Utf8Sink::write, &sink)) {
    return false;
  }
  const std::string text = sink.finish();
  if (text.empty()) return true;  // a function or a symbol
  boost::system::error_code ec;
  bj::value parsed = json::parse(text, ec);
  if (ec) {
    JS_ReportErrorUTF8(cx, "the value cannot be read back: %s", ec.message().c_str());
    return false;
  }
  out = std::move(parsed);
  return true;
}

bool isString(JS::HandleValue v) { return v.isString(); }

bool textOf(JSContext* cx, JS::HandleValue v, std::string& out) {
  const ConversionScope scope(cx);
  if (!scope.open()) return false;
  JS::RootedString s(cx, JS::ToString(cx, v));
  return s && utf8Of(cx, s, out);
}

bool utf8Of(JSContext* cx, JSString* s, std::string& out) {
  JS::RootedString str(cx, s);
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return false;
  out.resize(JS::GetDeflatedUTF8StringLength(linear));
  out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size())));
  return true;
}

JSString* newString(JSContext* cx, std::string_view utf8) {
  if (util::validUtf8(utf8)) {
    return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(utf8.data(), utf8.size()));
  }
  const std::string clean = util::toValidUtf8(utf8);
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(clean.data(), clean.size()));
}

}  // namespace velmora::workflows
