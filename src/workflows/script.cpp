/*
 * Runs the code of function nodes in the run's interpreter and provides the globals console, node,
 * store and fetch. runFunction wraps and compiles a node's code, passes the message in as a script
 * value, and has scriptOutputs turn the returned value into one message list per output. The
 * natives find their run through currentVM, so logs, storage and requests belong to the run whose
 * script is executing. Failures travel two ways: inside a native they become script errors, while
 * a failed call from the host side becomes a C++ exception with the text of callError. Values
 * cross the border as JSON in both directions, so the two sides share no objects.
 */
#include "workflows/script.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <js/Array.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>
#include <jsfriendapi.h>
#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>

#include "apierr/error.hpp"
#include "json/parse.hpp"
#include "util/ascii.hpp"
#include "workflows/interpreter.hpp"
#include "workflows/nodes.hpp"
#include "workflows/values.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;

// The code of a function node becomes the body of this function. The user's
// first line shares line 1 with these 28 characters, so a column on that line
// counts them.
constexpr std::string_view kWrapperHead = "(function(msg){\"use strict\";";
// The line break ends a line comment on the last line of the user's code, which would otherwise
// swallow the closing brace.
constexpr std::string_view kWrapperTail = "\n})";

// Has a meaning just inside a catch block, where there is a current exception.
std::string errorText() { return apierr::textOf(std::current_exception()); }

// Runs a native's body. No C++ exception may cross the engine's frames: what
// the host throws becomes a host error in the script.
template <class F>
bool guarded(JSContext* cx, F body) {
  // The body follows the engine's convention: true after setting the result, false when the call
  // has failed. Natives below that can throw run inside this wrapper.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Handled apart from other exceptions, because building an error text would need memory again.
    JS_ReportOutOfMemory(cx);
    return false;
  } catch (...) {
    return currentVM(cx).throwHostError(errorText());
  }
}

std::string upperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = util::lowerASCII(c);
  return out;
}

// A number as a header value: the shortest digits that read back exactly,
// written with an exponent (a sign and at least two digits) when the decimal
// exponent is below -4 or at least 6, so one million goes out as 1e+06.
std::string headerNumber(double d) {
  char buf[64];
  // The shortest scientific form gives digits and exponent separately: 1234.5 is written as
  // 1.2345e+03, which yields the digits 12345 and the exponent 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (sci.starts_with('-')) {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign, so the plus has to go first.
  if (expText.starts_with('+')) expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const std::string e10 = std::to_string(std::abs(exp));
    // Pads the exponent to two digits: 6 becomes "06", while 100 stays as it is.
    if (e10.size() < 2) out += '0';
    return out + e10;
  }
  // Places the point in the digit string. 1234.5 has point 4 of 5 digits and is split; 1200 has
  // digits 12 and point 4, so two zeros follow; 0.00012 has point -3, so three zeros go in front.
  const int point = exp + 1;  // digits before the point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= n) return sign + digits + std::string(static_cast<std::size_t>(point - n), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

std::string headerValue(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  // Integers take this path too, converted to double, so very large ones are rounded to the
  // nearest double.
  if (v.is_number()) return headerNumber(v.to_number<double>());
  return JSONText(v).value_or("");
}

// ---- console and node ----

// One argument of a log line: a text as it is, undefined as its name,
// anything else as compact JSON, or as the engine's own text form when it
// has none (a cycle, a big integer).
bool appendLogPiece(JSContext* cx, JS::HandleValue v, std::string& line) {
  std::string piece;
  if (isString(v)) {
    if (!utf8Of(cx, v.toString(), piece)) return false;
  } else if (v.isUndefined()) {
    piece = "undefined";
  } else {
    std::optional<bj::value> exported;
    if (ExportJSON(cx, v, exported)) {
      piece = exported ? JSONText(*exported).value_or("null") : "null";
    } else {
      // A failure without a pending exception means that the script is being stopped, and lack of
      // memory cannot be mended by another attempt; both are passed on instead of being replaced
      // by text.
      if (!JS_IsExceptionPending(cx) || JS_IsThrowingOutOfMemory(cx)) return false;
      // The exception has to be cleared before the engine is called again, or the text conversion
      // would run with an old error pending.
      JS_ClearPendingException(cx);
      if (!textOf(cx, v, piece)) return false;
    }
  }
  line += piece;
  return true;
}

// Indexed by the template argument of consoleMethod; log and info share a level.
constexpr std::string_view kLevels[] = {"info", "info", "warn", "error"};

// The engine takes plain function pointers, which cannot carry captured state, so the level is a
// template argument and each method is its own instance.
template <int Level>
bool consoleMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return guarded(cx, [&] {
    std::string line;
    for (unsigned i = 0; i < args.length(); ++i) {
      if (i > 0) line += ' ';
      if (!appendLogPiece(cx, args[i], line)) return false;
    }
    Run& r = currentVM(cx).run();
    // All arguments form one entry, joined by spaces, and the entry is attributed to the node that
    // exec is running.
    r.Log(kLevels[Level], r.Current(), line);
    args.rval().setUndefined();
    return true;
  });
}

// setupVM installs this same table under both console and node, so a change here affects both
// globals.
const JSFunctionSpec kConsoleMethods[] = {JS_FN("log", consoleMethod<0>, 0, JSPROP_ENUMERATE),
                                          JS_FN("info", consoleMethod<1>, 0, JSPROP_ENUMERATE),
                                          JS_FN("warn", consoleMethod<2>, 0, JSPROP_ENUMERATE),
                                          JS_FN("error", consoleMethod<3>, 0, JSPROP_ENUMERATE),
                                          JS_FS_END};

// ---- store ----

bool storeGet(JSContext* cx, unsigned argc, JS::Value* vp) {
  const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return guarded(cx, [&] {
    ScriptVM& vm = currentVM(cx);
    KV* kv = vm.run().opts.Store.get();
    if (!kv) return vm.throwHostError("store is not available");
    std::string key;
    if (!textOf(cx, args.get(0), key)) return false;
    std::optional<std::string> stored;
    try {
      stored = kv->Get(key);
    } catch (...) {
      return vm.throwHostError(errorText());
    }
    if (!stored) {
      // The second argument is handed back as it is when the key is missing; it is not written to
      // the store.
      args.rval().set(args.length() >= 2 ? args[1] : JS::UndefinedValue());
      return true;
    }
    boost::system::error_code ec;
    const bj::value v = json::parse(*stored, ec);
    if (ec) {
      // A stored text that is not valid JSON reads as null, not as the script's default, because
      // the key does exist.
      args.rval().setNull();
      return true;
    }
    return ImportJSON(vm, v, args.rval());
  });
}

bool storeSet(JSContext* cx, unsigned argc, JS::Value* vp) {
  const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return guarded(cx, [&] {
    ScriptVM& vm = currentVM(cx);
    KV* kv = vm.run().opts.Store.get();
    if (!kv) return vm.throwHostError("store is not available");
    std::string key;
    if (!textOf(cx, args.get(0), key)) return false;
    std::optional<bj::value> exported;
    // Exported before the store is touched, so a value that cannot be converted leaves the old
    // entry in place.
    if (!ExportJSON(cx, args.get(1), exported)) return false;
    // A value without a JSON form is stored as null, so a later get finds the key and returns null
    // instead of its default.
    const std::string text = exported ? JSONText(*exported).value_or("null") : "null";
    try {
      kv->Set(key, text);
    } catch (...) {
      return vm.throwHostError("store.set: " + errorText());
    }
    // Returns the script's own value, not the JSON copy that was stored; later changes to it do
    // not reach the store.
    args.rval().set(args.get(1));
    return true;
  });
}

bool storeDelete(JSContext* cx, unsigned argc, JS::Value* vp) {
  const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return guarded(cx, [&] {
    // Set first, so that each successful way out below returns undefined.
    args.rval().setUndefined();
    // A missing, undefined or empty key is ignored before the store is looked up, so such a call
    // succeeds even in a run without a store.
    if (args.length() == 0 || args[0].isUndefined()) return true;
    std::string key;
    if (!textOf(cx, args[0], key)) return false;
    if (key.empty()) return true;
    ScriptVM& vm = currentVM(cx);
    KV* kv = vm.run().opts.Store.get();
    if (!kv) return vm.throwHostError("store is not available");
    // A key that cannot be deleted is left for the script to find again.
    try {
      kv->Delete(key);
    } catch (...) {
    }
    return true;
  });
}

bool storeKeys(JSContext* cx, unsigned argc, JS::Value* vp) {
  const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return guarded(cx, [&] {
    ScriptVM& vm = currentVM(cx);
    KV* kv = vm.run().opts.Store.get();
    if (!kv) return vm.throwHostError("store is not available");
    std::vector<std::string> keys;
    try {
      keys = kv->Keys();
    } catch (...) {
      return vm.throwHostError(errorText());
    }
    JS::RootedObject list(cx, JS::NewArrayObject(cx, keys.size()));
    if (!list) return false;
    // Creating a string or setting an element may start a garbage collection, so the list and the
    // current string are held in roots.
    JS::RootedString s(cx);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      s = newString(cx, keys[i]);
      if (!s || !JS_SetElement(cx, list, static_cast<std::uint32_t>(i), s)) return false;
    }
    args.rval().setObject(*list);
    return true;
  });
}

const JSFunctionSpec kStoreMethods[] = {JS_FN("get", storeGet, 2, JSPROP_ENUMERATE),
                                        JS_FN("set", storeSet, 2, JSPROP_ENUMERATE),
                                        JS_FN("delete", storeDelete, 1, JSPROP_ENUMERATE),
                                        JS_FN("keys", storeKeys, 0, JSPROP_ENUMERATE), JS_FS_END};

// ---- fetch ----

// The response's `text` and `json` keep the body (slot 0) and the address
// (slot 1) on the function itself.
bool responseText(JSContext*, unsigned argc, JS::Value* vp) {
  const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // The body is already complete, so this returns the text itself, not a promise, and may be
  // called repeatedly.
  args.rval().set(js::GetFunctionNativeReserved(&args.callee(), 0));
  return true;
}

bool responseJSON(JSContext* cx, unsigned argc, JS::Value* vp) {
  const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return guarded(cx, [&] {
    ScriptVM& vm = currentVM(cx);
    std::string body, address;
    // Reading the slots as strings relies on defineMethod having filled both; this native must not
    // be installed in another way.
    if (!utf8Of(cx, js::GetFunctionNativeReserved(&args.callee(), 0).toString(), body) ||
        !utf8Of(cx, js::GetFunctionNativeReserved(&args.callee(), 1).toString(), address)) {
      return false;
    }
    boost::system::error_code ec;
    // Parsed anew on each call, so two calls give two independent objects, and a response that is
    // not JSON fails just when the script asks for it.
    const bj::value v = json::parse(body, ec);
    if (ec) {
      return vm.throwHostError(
          fmt::format("fetch {}: no valid JSON response: {}", address, ec.message()));
    }
    return ImportJSON(vm, v, args.rval());
  });
}

bool defineValue(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleValue v) {
  return JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE);
}

bool defineMethod(JSContext* cx, JS::HandleObject obj, const char* name, JSNative native,
                  JS::HandleString body, JS::HandleString address) {
  JSFunction* f = js::NewFunctionWithReserved(cx, native, 0, 0, name);
  if (!f) return false;
  JS::RootedObject fn(cx, JS_GetFunctionObject(f));
  // The slots keep both strings alive for as long as the function exists, even after the script
  // has dropped the response object.
  js::SetFunctionNativeReserved(fn, 0, JS::StringValue(body));
  js::SetFunctionNativeReserved(fn, 1, JS::StringValue(address));
  JS::RootedValue v(cx, JS::ObjectValue(*fn));
  return defineValue(cx, obj, name, v);
}

// The object `fetch` returns: status, ok, url, headers, body, text, json.
bool responseObject(JSContext* cx, const std::string& address, const FetchResult& res,
                    JS::MutableHandleValue out) {
  std::map<std::string, std::string> joined;
  for (const auto& [name, values] : res.Headers) {
    // Names that differ just in case fall together: values a and b of X-Tag and a value c of x-tag
    // end up joined under x-tag. The sorted map also fixes the order in which a script lists the
    // headers.
    std::string& all = joined[lowerASCII(name)];
    for (const std::string& v : values) all += (all.empty() ? "" : ", ") + v;
  }
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  JS::RootedObject headers(cx, JS_NewPlainObject(cx));
  JS::RootedString body(cx, newString(cx, res.Body));
  JS::RootedString url(cx, newString(cx, address));
  if (!obj || !headers || !body || !url) return false;
  // One rooted value is reused for the properties below; each is defined before the next
  // overwrites it.
  JS::RootedValue v(cx);
  for (const auto& [name, value] : joined) {
    JS::RootedString s(cx, newString(cx, value));
    if (!s) return false;
    v.setString(s);
    // Defined as an own property instead of assigned, so a header named like something on the
    // prototype, such as __proto__, remains plain data.
    if (!JS_DefineProperty(cx, headers, name.c_str(), v, JSPROP_ENUMERATE)) return false;
  }
  v.setInt32(res.Status);
  if (!defineValue(cx, obj, "status", v)) return false;
  // Any status comes back as a response, so a 404 gives ok false and does not throw.
  v.setBoolean(res.Status >= 200 && res.Status <= 299);
  if (!defineValue(cx, obj, "ok", v)) return false;
  // The address as the script passed it, not one reached through a redirect.
  v.setString(url);
  if (!defineValue(cx, obj, "url", v)) return false;
  v.setObject(*headers);
  if (!defineValue(cx, obj, "headers", v)) return false;
  v.setString(body);
  if (!defineValue(cx, obj, "body", v)) return false;
  if (!defineMethod(cx, obj, "text", responseText, body, url) ||
      !defineMethod(cx, obj, "json", responseJSON, body, url)) {
    return false;
  }
  out.setObject(*obj);
  return true;
}

// fetch(address, options): one request through the run's `Fetch`, waited
// for; the response itself is returned, not a promise.
bool fetchNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return guarded(cx, [&] {
    ScriptVM& vm = currentVM(cx);
    std::string address;
    if (!textOf(cx, args.get(0), address)) return false;
    std::optional<bj::value> options;
    // Options become plain JSON here, so no getter of the script runs while the request is being
    // put together. Anything but an object is ignored and leaves a plain GET.
    if (!ExportJSON(cx, args.get(1), options)) return false;

    std::string method = "GET";
    HeaderMap headers;
    std::optional<std::string> body;
    if (options && options->is_object()) {
      const bj::object& o = options->get_object();
      // A method that is empty or not text keeps GET, and so does a request that merely has a
      // body.
      if (const bj::value* m = o.if_contains("method");
          m && m->is_string() && !m->get_string().empty()) {
        method = upperASCII(std::string(m->get_string()));
      }
      if (const bj::value* h = o.if_contains("headers"); h && h->is_object()) {
        for (const auto& kv : h->get_object()) {
          headers.insert_or_assign(std::string(kv.key()), headerValue(kv.value()));
        }
      }
      // A null body counts as none. Text is sent unchanged and gets no content type, while other
      // values are sent as JSON with a matching type unless the script has set one.
      if (const bj::value* b = o.if_contains("body"); b && !b->is_null()) {
        if (b->is_string()) {
          body = std::string(b->get_string());
        } else {
          body = JSONText(*b).value_or("null");
          if (!hasHeader(headers, "Content-Type")) headers["Content-Type"] = "application/json";
        }
      }
    }
    // Runs before anything is sent. An exception from here reaches the script through guarded,
    // without the "fetch" prefix and address used for failed exchanges.
    for (const auto& [name, value] : headers) checkHeader(name, value);

    FetchResult res;
    try {
      // The script stands still until the exchange is over; the context that Run::Fetch passes
      // along carries the run's deadline.
      res = vm.run().Fetch(method, address, headers, body);
    } catch (...) {
      return vm.throwHostError(fmt::format("fetch {}: {}", address, errorText()));
    }
    return responseObject(cx, address, res, args.rval());
  });
}

// ---- return values ----

std::string kindWord(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "a number";
    case bj::kind::string:
      return "text";
    case bj::kind::bool_:
      return "true/false";
    case bj::kind::array:
      return "an array";
    case bj::kind::null:
      return "null";
    case bj::kind::object:
      return "an object";
  }
  return "a value";
}

// Does not return, so the code after each call in outputsOf can rely on the kind it has just
// tested.
[[noreturn]] void wrongReturn(const bj::value& v) {
  throw std::runtime_error(fmt::format(
      "must return msg (an object), an array with one msg per output, or null \u2013 not {}",
      kindWord(v)));
}

// What a script returned, as the node's n outputs.
OutputLists outputsOf(std::optional<bj::value> v, int n) {
  // One list per output, empty at first; what the script does not mention stays that way, and
  // nothing is delivered there.
  OutputLists out(static_cast<std::size_t>(std::max(n, 0)));
  if (!v || v->is_null()) return out;
  if (v->is_object()) {
    if (out.empty())
      throw std::runtime_error("the node has no output \u2013 return null or nothing");
    // A bare object goes to the first output alone; the others stay empty.
    out[0].push_back(std::move(*v));
    return out;
  }
  if (!v->is_array()) wrongReturn(*v);
  bj::array& entries = v->get_array();
  // Fewer entries than outputs are accepted. With no outputs, [] passes but [null] is refused, as
  // it has one entry.
  if (entries.size() > out.size()) {
    throw std::runtime_error(fmt::format(
        "returns {} outputs, the node has {} \u2013 increase the number of outputs in the settings",
        entries.size(), out.size()));
  }
  // The outer array counts outputs, an inner one messages: with 3 outputs, [a, null, [b, c]] sends
  // a to the first, nothing to the second, and b then c to the third. To send a and b through the
  // first output a script returns [[a, b]].
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bj::value& entry = entries[i];
    if (entry.is_null()) continue;
    if (entry.is_object()) {
      out[i].push_back(std::move(entry));
      continue;
    }
    if (!entry.is_array()) wrongReturn(entry);
    for (bj::value& m : entry.get_array()) {
      // Null may stand for an unused output but not for a message inside a list, where it is
      // refused.
      if (!m.is_object()) wrongReturn(m);
      out[i].push_back(std::move(m));
    }
  }
  return out;
}

std::string codeOf(const Node& n) {
  const bj::value* code = n.Config.if_contains("code");
  // Without code the wrapped function has an empty body, returns undefined and so sends nothing
  // on.
  if (!code) return {};
  return code->is_string() ? std::string(code->get_string()) : ValueString(code);
}

}  // namespace

OutputLists scriptOutputs(ScriptVM& vm, JS::HandleValue v, int n, std::string_view source) {
  std::optional<bj::value> exported;
  // callError has to come straight after the failure, while the engine still holds the script's
  // exception.
  if (!ExportJSON(vm.cx(), v, exported)) throw std::runtime_error(callError(vm, source));
  return outputsOf(std::move(exported), n);
}

void setupVM(Run& r) {
  ScriptVM& vm = *r.VM;
  JSContext* cx = vm.cx();
  // Objects are created in the current realm, so the interpreter's own realm must be entered
  // before the first of them.
  JSAutoRealm realm(cx, vm.global());
  const auto object = [&](const char* name, const JSFunctionSpec* methods) {
    JS::RootedObject o(cx, JS_NewPlainObject(cx));
    return o && JS_DefineFunctions(cx, o, methods) &&
           JS_DefineProperty(cx, vm.global(), name, o, JSPROP_ENUMERATE);
  };
  // Stops at the first step that fails, so no further engine call is made with an exception
  // pending.
  const bool ok = object("console", kConsoleMethods) && object("node", kConsoleMethods) &&
                  object("store", kStoreMethods) &&
                  JS_DefineFunction(cx, vm.global(), "fetch", fetchNative, 2, JSPROP_ENUMERATE);
  if (!ok) {
    // The failure leaves as a C++ exception, so the engine's own copy is removed and does not
    // surface in a later call.
    JS_ClearPendingException(cx);
    throw std::runtime_error("scripts are not available: the globals cannot be set up");
  }
}

void ScriptVMDeleter::operator()(ScriptVM* vm) const { std::default_delete<ScriptVM>()(vm); }

ScriptVM& Run::vm() {
  if (!VM) {
    // Ownership moves from the pointer that New returns to VM, which destroys the interpreter
    // through its own deleter.
    VM.reset(ScriptVM::New(*this).release());
    setupVM(*this);
  }
  return *VM;
}

OutputLists runFunction(Run& r, const Node& n, Msg& msg) {
  ScriptVM& vm = r.vm();
  JSContext* cx = vm.cx();
  JSAutoRealm realm(cx, vm.global());
  const std::string source = r.e.Label(n);
  JS::RootedObject fn(cx, vm.fn(n.ID));
  // The first message for a node compiles its code; later ones in the same run reuse the function,
  // so top-level work of the wrapper is not repeated. If compiling throws, nothing is stored and
  // the next message tries again.
  if (!fn) {
    std::string text(kWrapperHead);
    text += codeOf(n);
    text += kWrapperTail;
    // The node's label serves as the source name, so error texts name the node as its user knows
    // it.
    fn = vm.compileFunction(text, source);
    vm.setFn(n.ID, fn);
  }
  JS::RootedValue arg(cx);
  // The script works on a converted value, so its changes do not reach msg, and a failed node's
  // input is still intact for exec.
  if (!ImportJSON(vm, msg, &arg)) throw std::runtime_error(callError(vm, source));
  JS::RootedValue rv(cx);
  if (!vm.call(fn, JS::HandleValueArray(arg), &rv)) {
    throw std::runtime_error(callError(vm, source));
  }
  // Still inside the realm entered above, as exporting the returned value calls into the engine
  // again.
  return scriptOutputs(vm, rv, r.e.Outputs(n), source);
}

}  // namespace velmora::workflows
