#include "workflows/script.hpp"

#include <map>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "json/writer.hpp"
#include "workflows/errors.hpp"
#include "workflows/workflows_testing.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::runGraph;

// The initializer runs before main, so the script environment is registered before the first test
// starts. GoogleTest owns the object and deletes it; the pointer exists only to make the call
// happen at namespace scope.
[[maybe_unused]] ::testing::Environment* const scriptEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::ScriptEnvironment);

// A graph of one function node "f" with this code and number of outputs.
std::string functionNode(std::string_view code, int outputs = 1) {
  // The code goes through the JSON encoder, so quotes, backslashes and line breaks in a script
  // need no extra escaping here.
  bj::object config{{"code", code}, {"outputs", outputs}};
  return json::encode(bj::object{
      {"nodes", bj::array{bj::object{{"id", "f"}, {"type", "function"}, {"config", config}}}}});
}

// The default message names b before a, while the expected previews have a first, so a passing
// test also shows that previews sort their keys. The 300s limit is there to stay out of the way; a
// test about the time limit passes its own.
Result runCode(std::string_view code, const RunOptions& o = {.Timeout = 300s},
               std::string_view msg = R"({"payload":{"b":1,"a":2}})", int outputs = 1) {
  return runGraph(New({}), functionNode(code, outputs), "f", msg, o).result;
}

// The node's error, or "" when it did not fail.
std::string errorOf(const Result& r) { return r.Failures.empty() ? "" : r.Failures[0].Error; }

// ---- return values ----

TEST(FunctionNode, ReturnValues) {
  struct Case {
    std::string_view code;
    int outputs;
    std::vector<std::string> wantOut;  // previews per output, when the node succeeds
    std::string wantError = "";
  };
  const std::string m = R"({"payload":{"a":2,"b":1}})";
  // The common start of the refusals; each case adds the kind of value that was returned. A Date
  // counts as "text", since its JSON form is a string.
  const std::string notMsg =
      "must return msg (an object), an array with one msg per output, or null – not ";
  // The outer array has one entry per output and is filled up with nothing: [msg] on three outputs
  // gives m, "", "". An array inside it sends several messages to one output, so [[msg, {x: 1}]]
  // shows both in one preview. A third level is refused, and so is null inside the inner array,
  // although null is fine for a whole output. A function or NaN as the result counts as nothing
  // returned.
  const Case cases[] = {
      {"return msg", 1, {m}},
      {"", 1, {""}},
      {"return null", 2, {"", ""}},
      {"return undefined", 1, {""}},
      {"return () => 1", 1, {""}},
      {"return NaN", 1, {""}},
      {"return [null, msg]", 2, {"", m}},
      {"return [msg]", 3, {m, "", ""}},
      {"return [[msg, {x: 1}]]", 1, {"[" + m + R"(,{"x":1}])"}},
      {"return [[]]", 1, {""}},
      {"return {d: new Date(0), u: undefined, f() {}, n: NaN}",
       1,
       {R"({"d":"1970-01-01T00:00:00.000Z","n":null})"}},
      {"return {toJSON() { return {payload: 'own'} }}", 1, {R"({"payload":"own"})"}},
      {"return [msg, msg, msg]",
       2,
       {},
       "returns 3 outputs, the node has 2 – increase the number of outputs in the settings"},
      {"return [[msg, null]]",
       1,
       {},
       "must return msg (an object), an array with one msg per "
       "output, or null – not null"},
      {"return [[[msg]]]", 1, {}, notMsg + "an array"},
      {"return 5", 1, {}, notMsg + "a number"},
      {"return 'msg'", 1, {}, notMsg + "text"},
      {"return false", 1, {}, notMsg + "true/false"},
      {"return [msg, 1]", 2, {}, notMsg + "a number"},
      {"return new Date(0)", 1, {}, notMsg + "text"},
      {"let o = {}; o.o = o; return o", 1, {}, "TypeError: cyclic object value"},
      {"return {n: 1n}", 1, {}, "TypeError: BigInt value can't be serialized in JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Result r = runCode(c.code, {.Timeout = 300s}, R"({"payload":{"b":1,"a":2}})", c.outputs);
    // Stops the case here if the node did not run exactly once, since the checks below index the
    // trace.
    ASSERT_EQ(r.Trace.size(), 1u);
    EXPECT_EQ(errorOf(r), c.wantError);
    if (c.wantError.empty()) {
      EXPECT_EQ(r.Status, "ok") << r.Error;
      ASSERT_TRUE(r.Trace[0].Out);
      EXPECT_EQ(*r.Trace[0].Out, c.wantOut);
    } else {
      // A refused return value leaves no outputs at all, not even for the entries that were valid,
      // and is marked as not worth a retry.
      EXPECT_FALSE(r.Trace[0].Out);
      EXPECT_FALSE(r.Failures[0].Retryable);
    }
  }
}

TEST(FunctionNode, MessagesGoOnToTheirOutputs) {
  const Result r = runGraph(New({}), R"({"nodes":[
      {"id":"f","type":"function","config":{"outputs":2,
       "code":"return [null, [{payload: 1}, {payload: 2}]]"}},
      {"id":"a","type":"debug"},{"id":"b","type":"debug"}],
    "wires":[{"from":"f","out":0,"to":"a"},{"from":"f","out":1,"to":"b"}]})",
                            "f", "{}", {.Timeout = 300s})
                       .result;
  // Output 0 got null, so "a" never runs; the two messages on output 1 run "b" once each.
  EXPECT_EQ(testing::traceNodes(r), "f b b");
  ASSERT_EQ(r.Logs.size(), 2u);
  // The debug node logs the payload, and the messages arrive in the order of the array.
  EXPECT_EQ(r.Logs[0].Message, "1");
  EXPECT_EQ(r.Logs[1].Message, "2");
}

TEST(FunctionNode, NoOutputsTakeNoObject) {
  // Custom nodes may have no outputs; they share this rule.
  Engine e = New({});
  // Registers a type with zero outputs that runs the same code as the built-in function node, so
  // the return rules are tested against a count of 0.
  e.Register(
      "sink",
      NodeType{.Label = "Sink", .Outputs = [](const Node&) { return 0; }, .Run = runFunction});
  // The code is pasted into the JSON unescaped, so it must not contain quotes, backslashes or line
  // breaks. Doubled braces are literal ones for fmt.
  const auto run = [&](std::string_view code) {
    return runGraph(
               e,
               fmt::format(R"({{"nodes":[{{"id":"s","type":"sink","config":{{"code":"{}"}}}}]}})",
                           code),
               "s", "{}", {.Timeout = 300s})
        .result;
  };
  // A bare object and an array fail differently: the object has nowhere to go, while the array is
  // counted, 1 entry against 0 outputs.
  EXPECT_EQ(errorOf(run("return msg")), "the node has no output – return null or nothing");
  EXPECT_EQ(errorOf(run("return [msg]")),
            "returns 1 outputs, the node has 0 – increase the number of outputs in the settings");
  EXPECT_EQ(run("return null").Status, "ok");
}

// ---- errors ----

TEST(FunctionNode, ErrorTexts) {
  struct Case {
    std::string_view code;
    std::string_view wantError;
  };
  const Case cases[] = {
      {"let a = 1;\nlet b = 2;\nthrow new Error('boom')", "Error: boom (line 3, column 7)"},
      // Line 1 starts after the 28 characters of the wrapper.
      {"throw new Error('x')", "Error: x (line 1, column 35)"},
      {"  throw 'plain'", "plain (line 1, column 31)"},
      {"null.x", "TypeError: null has no properties (line 1, column 29)"},
      {"function inner() {\n  undefinedName()\n}\ninner()",
       "ReferenceError: undefinedName is not defined (line 2, column 3)"},
      // Host errors lose the engine's "Error: ".
      {"\n  store.get('a')", "store is not available (line 2, column 9)"},
      {"try { store.keys() } catch (e) { throw new Error(String(e)) }",
       "Error: Error: store is not available (line 1, column 68)"},
      {"try { store.keys() } catch (e) { throw e }", "store is not available (line 1, column 62)"},
      {"return {", "SyntaxError: unexpected token: ')' (line 2, column 2)"},
      {"let x = 1;\n  x = ;", "SyntaxError: expected expression, got ';' (line 2, column 7)"},
      {"}); 5; ({", "the code closes its function early – check its braces"},
      {"function f() { f() }\nf()", "InternalError: too much recursion (line 1, column 44)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Result r = runCode(c.code);
    EXPECT_EQ(errorOf(r), c.wantError);
    // The error of the run puts the node's label before the failure text. This node has no name,
    // so the label of its type is used.
    EXPECT_EQ(r.Error, fmt::format("“Function”: {}", c.wantError));
  }
  // The source name is the node's name.
  const Result named = runGraph(New({}), R"js({"nodes":[{"id":"f","type":"function","name":"Mine",
                                    "config":{"code":"throw new Error('x')"}}]})js",
                                "f", "{}", {.Timeout = 300s})
                           .result;
  EXPECT_EQ(named.Error, "“Mine”: Error: x (line 1, column 35)");
}

// ---- globals ----

TEST(Globals, ConsoleAndNode) {
  const Result r = runCode(R"(
      console.log("t", 1, {b: 1, a: 2}, undefined, null);
      console.info(() => 1, NaN, [1, "<"], Symbol("s"));
      node.warn(10n);
      const o = {}; o.o = o;
      node.error(o, "x");
      console.log();
      return msg)");
  ASSERT_EQ(r.Status, "ok") << r.Error;
  struct Line {
    std::string_view level, message;
  };
  // Arguments are joined by one space. Text stays as it is and undefined is written as a word;
  // other values become JSON with sorted keys and "<" escaped, where functions, symbols and NaN
  // turn into null. A BigInt or a cyclic object has no JSON form and falls back to its string
  // form, "10" and "[object Object]". A call without arguments still logs an empty line.
  const Line want[] = {
      {"info", R"(t 1 {"a":2,"b":1} undefined null)"},
      {"info", R"(null null [1,"\u003c"] null)"},
      {"warn", "10"},
      {"error", "[object Object] x"},
      {"info", ""},
  };
  // Must hold before the loop, which indexes the logs by the positions of want.
  ASSERT_EQ(r.Logs.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.Logs[i].Level, want[i].level);
    EXPECT_EQ(r.Logs[i].Message, want[i].message);
    EXPECT_EQ(r.Logs[i].Node, "f");
    EXPECT_EQ(r.Logs[i].Label, "Function");
  }
}

// A store in memory that can be told to fail. Each method calls check() first, so a failing store
// throws before it reads or changes data. The map keeps its keys sorted, which gives Keys() a
// fixed order for the expected texts.
class MemoryKV : public KV {
 public:
  void Delete(const std::string& key) override {
    check();
    data.erase(key);
  }
  std::optional<std::string> Get(const std::string& key) override {
    check();
    const auto it = data.find(key);
    // An absent key is nullopt, not an empty string, so the script side can tell when to use the
    // fallback of store.get.
    return it == data.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<std::string> Keys() override {
    check();
    std::vector<std::string> keys;
    for (const auto& kv : data) keys.push_back(kv.first);
    return keys;
  }
  void Set(const std::string& key, const std::string& value) override {
    check();
    data[key] = value;
  }

  // Public so that a test can put in raw text before a run and read afterwards what the script
  // really stored.
  std::map<std::string, std::string> data;
  bool failing = false;

 private:
  // A plain C++ exception, as a database driver might throw; the tests check how its text reaches
  // the script.
  void check() const {
    if (failing) throw std::runtime_error("database is locked");
  }
};

TEST(Globals, Store) {
  auto kv = std::make_shared<MemoryKV>();
  // Put in directly, since store.set would encode it as valid JSON. The script reads it as null
  // instead of failing.
  kv->data["bad"] = "not json";
  // A missing key argument is treated differently by set and delete. store.set() writes under the
  // key "undefined", while delete(), delete("") and delete(undefined) remove nothing, so
  // "undefined" is still among the keys in out.after. Deleting an unknown key is no error, and set
  // returns the value it was given.
  const Result r = runCode(R"(
      const out = {};
      out.fallback = store.get("nope", 7);
      out.missing = typeof store.get("nope");
      store.set("obj", {b: [1, "x"], a: null, d: new Date(0)});
      out.obj = store.get("obj");
      out.same = JSON.stringify(store.get("obj")) === JSON.stringify(store.get("obj"));
      out.setReturns = store.set("n", 5);
      out.bad = store.get("bad");
      store.set();
      out.keys = store.keys();
      store.delete("");
      store.delete();
      store.delete(undefined);
      store.delete("n");
      store.delete("never there");
      out.after = store.keys();
      return {payload: out})",
                           {.Timeout = 300s, .Store = kv});
  ASSERT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ((*r.Trace[0].Out)[0],
            R"({"payload":{"after":["bad","obj","undefined"],"bad":null,"fallback":7,)"
            R"("keys":["bad","n","obj","undefined"],"missing":"undefined",)"
            R"("obj":{"a":null,"b":[1,"x"],"d":"1970-01-01T00:00:00.000Z"},"same":true,)"
            R"("setReturns":5}})");
  // Looks at the raw stored text: a missing value is written as JSON null, and the object below as
  // compact JSON with sorted keys.
  EXPECT_EQ(kv->data["undefined"], "null");
  EXPECT_EQ(kv->data["obj"], R"({"a":null,"b":[1,"x"],"d":"1970-01-01T00:00:00.000Z"})");
}

TEST(Globals, StoreFailures) {
  struct Case {
    std::string_view code;
    bool withStore;
    std::string_view wantError;  // "" when the node succeeds
  };
  // Deleting without a key or with an empty one returns before the store is looked up, so it
  // succeeds even when there is none. With a failing store, get and keys pass the text on, set
  // puts its own name before it, and delete reports nothing. The cyclic object fails with its
  // TypeError instead of "database is locked", which shows that the value is converted before the
  // store is called.
  const Case cases[] = {
      {"store.get('a')", false, "store is not available (line 1, column 35)"},
      {"store.set('a', 1)", false, "store is not available (line 1, column 35)"},
      {"store.keys()", false, "store is not available (line 1, column 35)"},
      {"store.delete('a')", false, "store is not available (line 1, column 35)"},
      {"store.delete(); store.delete('')", false, ""},
      {"store.get('a')", true, "database is locked (line 1, column 35)"},
      {"store.set('a', 1)", true, "store.set: database is locked (line 1, column 35)"},
      {"store.keys()", true, "database is locked (line 1, column 35)"},
      {"store.delete('a')", true, ""},
      {"const o = {}; o.o = o; store.set('a', o)", true,
       "TypeError: cyclic object value (line 1, column 58)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.code, c.withStore));
    auto kv = std::make_shared<MemoryKV>();
    // The store always fails here; withStore only decides whether the run gets it.
    kv->failing = true;
    RunOptions o{.Timeout = 300s};
    if (c.withStore) o.Store = kv;
    EXPECT_EQ(errorOf(runCode(c.code, o)), c.wantError);
  }
}

// One request as the host function received it. The headers are kept as JSON text so that a whole
// set compares as one string, and a body of nullopt means none was sent, unlike an empty one.
struct Sent {
  std::string method, url, headers;
  std::optional<std::string> body;
};

TEST(Globals, Fetch) {
  struct Case {
    const char* name;
    std::string_view code;
    Sent want;
    // Checked only when not empty; the other cases look at the request alone.
    std::string_view wantPayload = "";
  };
  // A body alone does not change the method: without one, or with "", it is GET, and "post" is
  // sent as POST. Numbers in headers switch to exponents when large or small: 123456 stays,
  // 1000000 becomes 1e+06. On the way back header names are lower case and repeated values are
  // joined, "a=1, b=2". Status 404 only makes ok false; the node goes on. An options argument that
  // is no object is ignored, and a missing URL is sent as "undefined".
  const Case cases[] = {
      {"an object body is JSON, the answer comes back at once",
       R"(const r = fetch("https://x.test/a", {body: {b: 1, a: "<"}});
          return {payload: {status: r.status, ok: r.ok, url: r.url, headers: r.headers,
                            body: r.body, text: r.text(), json: r.json()}})",
       {"GET", "https://x.test/a", R"({"Content-Type":"application/json"})",
        R"({"a":"\u003c","b":1})"},
       R"({"body":"{\"x\":[1]}","headers":{"content-type":"application/json","set-cookie":"a=1, b=2"},)"
       R"("json":{"x":[1]},"ok":false,"status":404,"text":"{\"x\":[1]}","url":"https://x.test/a"})"},
      {"header values by type; a text body as it is",
       R"(fetch("https://x.test/", {method: "post", body: "raw", headers: {"content-type": "text/plain",
          "X-Big": 1000000, "X-Small": 0.00001, "X-Mid": 123456, "X-Frac": -2.5,
          "X-Flag": true, "X-Obj": {a: 1}, "X-Null": null}}))",
       {"POST", "https://x.test/",
        R"({"X-Big":"1e+06","X-Flag":"true","X-Frac":"-2.5","X-Mid":"123456","X-Null":"null",)"
        R"("X-Obj":"{\"a\":1}","X-Small":"1e-05","content-type":"text/plain"})",
        "raw"}},
      {"a content type in any case is not added twice",
       R"(fetch("https://x.test/", {method: "", headers: {"CONTENT-TYPE": "application/x"}, body: [1]}))",
       {"GET", "https://x.test/", R"({"CONTENT-TYPE":"application/x"})", "[1]"}},
      {"options that are no object",
       R"(fetch("https://x.test/", "POST"); fetch())",
       {"GET", "undefined", "{}", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sent> sent;
    RunOptions o{.Timeout = 300s};
    o.Fetch = [&](const Context& ctx, const std::string& method, const std::string& url,
                  const std::map<std::string, std::string>& headers,
                  const std::optional<std::string>& body) {
      // The request must carry a deadline, or a slow server could hold the run beyond its time
      // limit.
      EXPECT_TRUE(ctx.deadline());
      sent.push_back(Sent{method, url, json::encode(headers), body});
      return FetchResult{
          .Status = 404,
          .Headers = {{"Content-Type", {"application/json"}}, {"Set-Cookie", {"a=1", "b=2"}}},
          .Body = R"({"x":[1]})"};
    };
    const Result r = runCode(c.code, o);
    ASSERT_EQ(r.Status, "ok") << r.Error;
    ASSERT_FALSE(sent.empty());
    // The last case calls fetch twice, and only its second request is compared.
    const Sent& last = sent.back();
    EXPECT_EQ(last.method, c.want.method);
    EXPECT_EQ(last.url, c.want.url);
    EXPECT_EQ(last.headers, c.want.headers);
    EXPECT_EQ(last.body, c.want.body);
    if (!c.wantPayload.empty()) {
      EXPECT_EQ((*r.Trace[0].Out)[0], fmt::format(R"({{"payload":{}}})", c.wantPayload));
    }
  }
}

TEST(Globals, FetchFailures) {
  struct Case {
    std::string_view code;
    const char* fail;  // "boom", "none" (no Fetch) or nullptr
    std::string_view wantError;
  };
  // A "*" at the end of wantError asks for a prefix match, because the words of the JSON parser
  // follow there. The case with "t()" calls json apart from its response object, so it must not
  // depend on "this". In the last case the script catches the error, and the node succeeds.
  const Case cases[] = {
      {"fetch('https://x.test/a')", "boom", "fetch https://x.test/a: boom (line 1, column 34)"},
      {"fetch('https://x.test/a')", "none",
       "fetch https://x.test/a: HTTP requests are not available (line 1, column 34)"},
      {"fetch('https://x.test/a').json()", nullptr,
       "fetch https://x.test/a: no valid JSON response: *"},
      {"const t = fetch('https://x.test/a').json; t()", nullptr,
       "fetch https://x.test/a: no valid JSON response: *"},
      {"fetch('https://x.test/', {headers: {X: 'a\\r\\nY: 1'}})", nullptr,
       R"(header "X": the value must not contain CR, LF or NUL (line 1, column 34))"},
      {"fetch('https://x.test/', {headers: {'X\\n': '1'}})", nullptr,
       R"(invalid header name "X\n" (line 1, column 34))"},
      {"try { fetch('https://x.test/a') } catch (e) { return {payload: String(e)} }", "boom", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    int calls = 0;
    RunOptions o{.Timeout = 300s};
    // A string_view must not be built from a null pointer, so nullptr becomes "" first.
    const std::string_view fail = c.fail ? c.fail : "";
    // For "none" o.Fetch stays empty, which is how a run without HTTP looks to the script.
    if (fail != "none") {
      o.Fetch = [&](const Context&, const std::string&, const std::string&,
                    const std::map<std::string, std::string>&,
                    const std::optional<std::string>&) -> FetchResult {
        ++calls;
        if (fail == "boom") throw std::runtime_error("boom");
        // The request itself succeeds; the body is no JSON, so only a call of json() fails.
        return FetchResult{.Status = 200, .Body = "<html>"};
      };
    }
    const Result r = runCode(c.code, o);
    const std::string err = errorOf(r);
    if (c.wantError.ends_with('*')) {
      EXPECT_TRUE(err.starts_with(c.wantError.substr(0, c.wantError.size() - 1))) << err;
    } else {
      EXPECT_EQ(err, c.wantError);
    }
    // Bad headers must be refused before the host function is called, so that no part of such a
    // request is sent.
    if (c.wantError.starts_with("header") || c.wantError.starts_with("invalid header")) {
      EXPECT_EQ(calls, 0);
    }
  }
}

// ---- runs ----

TEST(ScriptRuns, ShareTheirGlobalsWithinARunOnly) {
  // Node "a" notes whether "seen" exists before it sets it, and "b" adds the value it finds.
  // "undefined x" therefore says two things: nothing was left from an earlier run, and "b" sees
  // what "a" set.
  const std::string graph = R"({"nodes":[
      {"id":"a","type":"function","config":{"code":"const before = typeof seen; globalThis.seen = msg.payload; msg.payload = before; return msg"}},
      {"id":"b","type":"function","config":{"code":"msg.payload += ' ' + seen; return msg"}},
      {"id":"d","type":"debug"}],
    "wires":[{"from":"a","out":0,"to":"b"},{"from":"b","out":0,"to":"d"}]})";
  const Engine e = New({});
  // The same engine is used each time. A global left over from the first run would turn the second
  // log line into "string x".
  for (int i = 0; i < 3; ++i) {
    const Result r = runGraph(e, graph, "a", R"({"payload":"x"})", {.Timeout = 300s}).result;
    ASSERT_EQ(r.Status, "ok") << r.Error;
    ASSERT_EQ(r.Logs.size(), 1u);
    EXPECT_EQ(r.Logs[0].Message, "undefined x");
  }
}

TEST(ScriptRuns, ALoopReusesTheNodesFunction) {
  // The node is wired to itself and counts in a global. Calls 1 to 19 send msg on; call 20 returns
  // null and ends the loop.
  const Result r = runGraph(New({}), R"({"nodes":[{"id":"f","type":"function","config":{
      "code":"globalThis.calls = (globalThis.calls || 0) + 1; msg.payload = calls; return calls < 20 ? msg : null"}}],
      "wires":[{"from":"f","out":0,"to":"f"}]})",
                            "f", "{}", {.Timeout = 300s})
                       .result;
  ASSERT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(r.Trace.size(), 20u);
  // The 20th call receives the message that the 19th sent, hence 19 and not 20.
  EXPECT_EQ(r.Trace.back().In, R"({"payload":19})");
}

TEST(ScriptRuns, PromiseReactionsRunBeforeTheResultIsRead) {
  // The reaction changes msg after "return msg" has been evaluated, yet the output shows "later",
  // so pending jobs run before the result is converted. The two rejected promises that nobody
  // handles do not fail the node.
  const Result r = runCode(R"(
      Promise.resolve().then(() => { msg.payload = "later" });
      Promise.reject(new Error("nobody awaits this"));
      (async () => { await null; throw new Error("nor this") })();
      return msg)");
  ASSERT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ((*r.Trace[0].Out)[0], R"({"payload":"later"})");
}

TEST(ScriptRuns, TheMemoryLimitEndsTheNodeNotTheProcess) {
  const std::string full =
      fmt::format("out of memory – a script may use at most {} MiB", testing::kScriptMemory >> 20);
  // The loops fill memory in different ways: objects, array buffers, strings and plain numbers.
  // The third one catches every exception and goes on, so the limit has to end the script without
  // its help.
  const std::string_view allocators[] = {
      "const a = []; for (;;) a.push({n: a.length})",
      "const a = []; for (;;) a.push(new Uint8Array(1 << 20))",
      "const a = []; for (;;) { try { a.push('x'.repeat(1000) + a.length) } catch (e) {} }",
      "const a = []; for (;;) a.push(a.length + 0.5)",
  };
  for (const auto code : allocators) {
    SCOPED_TRACE(code);
    const Result r = runCode(code);
    EXPECT_EQ(errorOf(r), full);
    // The same thread runs the next script as before.
    EXPECT_EQ(runCode("return msg").Status, "ok");
  }
}

TEST(ScriptRuns, StayApartAcrossThreads) {
  constexpr int kThreads = 36;
  constexpr int kRuns = 4;
  // Node "a" fails if an earlier run left "leaked" behind. Node "b" ignores its message and
  // returns the global, so its output shows whose globals it ran with.
  const std::string graph = R"({"nodes":[
      {"id":"a","type":"function","config":{"code":"if (typeof leaked !== 'undefined') throw new Error('leak from ' + leaked); globalThis.leaked = msg.payload; return msg"}},
      {"id":"b","type":"function","config":{"code":"return {payload: leaked}"}}],
    "wires":[{"from":"a","out":0,"to":"b"}]})";
  const Engine e = New({});
  // Sized in advance so that each thread writes only its own elements and needs no lock; growing
  // the vector while threads run would move them. Thread 2, run 3 writes element 2 * 4 + 3 = 11.
  std::vector<std::string> outcomes(kThreads * kRuns);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs; everything else is
    // shared by reference and lives until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        const int n = t * kRuns + i;
        const Result r =
            runGraph(e, graph, "a", fmt::format(R"({{"payload":{}}})", n), {.Timeout = 300s})
                .result;
        // A failed run stores its status and error instead, so the comparison below prints the
        // reason.
        outcomes[static_cast<std::size_t>(n)] =
            r.Status == "ok" && r.Trace.size() == 2 ? (*r.Trace[1].Out)[0] : r.Status + r.Error;
      }
    });
  }
  // All threads must have ended before the outcomes are read.
  for (auto& th : threads) th.join();
  for (int n = 0; n < kThreads * kRuns; ++n) {
    EXPECT_EQ(outcomes[static_cast<std::size_t>(n)], fmt::format(R"({{"payload":{}}})", n));
  }
}

// A store whose first write says that the script is running.
class StartedKV : public MemoryKV {
 public:
  // The signal comes after the write. The semaphore holds at most 1, so a script may write only
  // once for each acquire.
  void Set(const std::string& key, const std::string& value) override {
    MemoryKV::Set(key, value);
    started.release();
  }
  std::binary_semaphore started{0};
};

TEST(ScriptRuns, ACancelledCallerStopsTheScript) {
  // Declared before the thread that cancels it, and the thread is joined before the end of the
  // test, so the reference stays valid.
  CancelContext caller{Context{}};
  auto kv = std::make_shared<StartedKV>();
  // Cancelled only once the loop runs: a cancel before the node starts ends
  // the run without the node, which is another case.
  std::thread canceller([&] {
    kv->started.acquire();
    // The write is signalled from inside store.set; the pause gives the script time to return from
    // it and enter the loop.
    std::this_thread::sleep_for(50ms);
    caller.cancel();
  });
  const Result r = runGraph(New({}), functionNode("store.set('running', 1); for (;;) {}"), "f",
                            "{}", {.Timeout = 300s, .Store = kv}, caller.context())
                       .result;
  canceller.join();
  ASSERT_EQ(r.Trace.size(), 1u);
  EXPECT_EQ(r.Trace[0].Error, "cancelled");
  // Ended by its caller, not by its time limit: no error of the run.
  EXPECT_EQ(r.Status, "ok");
  EXPECT_TRUE(r.Failures.empty());
}

// Script code that runs while a value crosses back to the host, after the
// call itself has returned, ends at the run's time limit like the call: the
// run reports the time limit, and no failure of the node is left to retry.
TEST(ScriptRuns, ConversionsAfterTheCallEndAtTheTimeLimit) {
  // Each script loops at a different point of the conversion: toJSON on the message or deeper in
  // it, a getter, the traps of a proxy as the message or as an array entry. The last two throw an
  // object whose conversion to error text never ends.
  const std::string_view codes[] = {
      "return {toJSON() { for (;;) {} }}",
      "return {payload: 1, get spin() { for (;;) {} }}",
      "return new Proxy({}, {ownKeys() { for (;;) {} }})",
      "return [new Proxy({}, {get() { for (;;) {} }})]",
      "return {payload: {toJSON() { for (;;) {} }}}",
      "throw {toString() { for (;;) {} }}",
      "const o = {}; o[Symbol.toPrimitive] = () => { for (;;) {} }; throw o",
  };
  for (const std::string_view code : codes) {
    SCOPED_TRACE(code);
    const Result r = runCode(code, {.Timeout = 100ms});
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Error, "time limit exceeded (100ms)");
    // The trace entry keeps the error of the node, while Failures, the list a retry would work
    // from, stays empty.
    EXPECT_TRUE(r.Failures.empty());
    ASSERT_EQ(r.Trace.size(), 1u);
    EXPECT_FALSE(r.Trace[0].Error.empty());
  }
  // The thread's next run is not touched by the one that was stopped.
  EXPECT_EQ(errorOf(runCode("return {toJSON() { return {payload: 1} }}")), "");
}

}  // namespace
}  // namespace velmora::workflows
