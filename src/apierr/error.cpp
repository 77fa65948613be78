/*
 * Builds chains of exceptions and searches them for the one that carries a code. The wrapping
 * functions store causes as exception pointers beside a combined text. `walk` opens these again by
 * rethrowing each one, and `As` uses it to pick a single coded error, on which both `Body` and
 * `hasCode` rest. The overloads taking a pointer go through `withException`, which gives an empty
 * result for a null pointer or a value not derived from std::exception.
 */
#include "apierr/error.hpp"

namespace velmora::apierr {
namespace {

// Visits the chain depth first, the error itself before its causes, and stops
// at the first error for which `visit` returns true.
template <class Visit>
bool walk(const std::exception& e, const Visit& visit) {
  if (visit(e)) return true;
  auto tryCause = [&](const std::exception_ptr& p) {
    if (!p) return false;
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& inner) {
      // Recursion happens inside the handler, where `inner` is sure to be alive. A visitor must
      // therefore copy what it wants to keep.
      return walk(inner, visit);
    } catch (...) {
      return false;
    }
  };
  if (const auto* w = dynamic_cast<const Wrapped*>(&e)) {
    for (const auto& c : w->causes()) {
      if (tryCause(c)) return true;
    }
  }
  // Not an alternative to the check above: a type may be both, and then its listed causes are
  // searched first.
  if (const auto* n = dynamic_cast<const std::nested_exception*>(&e)) {
    if (tryCause(n->nested_ptr())) return true;
  }
  return false;
}

template <class F>
auto withException(const std::exception_ptr& p, F f)
    -> decltype(f(std::declval<std::exception&>())) {
  if (!p) return {};
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return f(e);
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string textOf(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

Wrapped wrap(std::string_view prefix, std::exception_ptr cause) {
  std::string text(prefix);
  // The text has to be read before `cause` is moved from below.
  text += textOf(cause);
  return Wrapped(std::move(text), {std::move(cause)});
}

Wrapped wrapText(std::string text, std::exception_ptr cause) {
  return Wrapped(std::move(text), {std::move(cause)});
}

Wrapped join(std::vector<std::exception_ptr> causes) {
  std::string text;
  for (const auto& c : causes) {
    // Null causes add no line but stay in the list, where `walk` passes over them: "a", null, "b"
    // gives "a\nb".
    if (!c) continue;
    if (!text.empty()) text += '\n';
    text += textOf(c);
  }
  return Wrapped(std::move(text), std::move(causes));
}

std::optional<Error> As(const std::exception& e) {
  std::optional<Error> found;
  walk(e, [&](const std::exception& x) {
    if (const auto* err = dynamic_cast<const Error*>(&x)) {
      found = *err;
      return true;
    }
    return false;
  });
  if (found) return found;
  // A second pass, so that an `Error` deep in the chain still beats a `coded` one further out.
  walk(e, [&](const std::exception& x) {
    if (const auto* c = dynamic_cast<const coded*>(&x)) {
      std::string code = c->ErrorCode();
      std::string msg = x.what();
      found.emplace(std::move(code), std::move(msg), c->ErrorParams());
      return true;
    }
    return false;
  });
  return found;
}

std::optional<Error> As(const std::exception_ptr& e) {
  return withException(e, [](const std::exception& x) { return As(x); });
}

boost::json::object Body(const std::exception& e) {
  boost::json::object body;
  // The text is the outermost one, while code and parameters may come from a cause: wrapping
  // Error("x", "bad") with "save: " gives error "save: bad" and code "x".
  body["error"] = e.what();
  if (auto found = As(e)) {
    body["code"] = found->Code;
    if (found->Params && !found->Params->empty()) body["params"] = *found->Params;
  }
  return body;
}

boost::json::object Body(const std::exception_ptr& e) {
  return withException(e, [](const std::exception& x) { return Body(x); });
}

// Compares only the one error that `As` picks, not every coded error in the chain.
bool hasCode(const std::exception& e, std::string_view code) {
  auto found = As(e);
  return found && found->Code == code;
}

}  // namespace velmora::apierr
