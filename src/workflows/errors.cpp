/*
 * Builds coded errors from name/value pairs and tells whether a failure may be tried again. A mark
 * is a wrapper exception around the original, so the question is answered by walking the error and
 * its causes and testing the dynamic type of each. A permanent mark anywhere in that chain
 * outranks a retryable one, whichever was put on first.
 */
#include "workflows/errors.hpp"

namespace velmora::workflows {
namespace {

// Visits the error and everything it wraps, depth first, until `visit`
// returns true.
template <class Visit>
bool anyInChain(const std::exception& e, const Visit& visit) {
  if (visit(e)) return true;
  auto cause = [&](const std::exception_ptr& p) {
    if (!p) return false;
    try {
      // An exception_ptr can be examined only by rethrowing it; the recursion runs inside the
      // handler, where `inner` is still alive. A cause that is not a std::exception ends its
      // branch with false.
      std::rethrow_exception(p);
    } catch (const std::exception& inner) {
      return anyInChain(inner, visit);
    } catch (...) {
      return false;
    }
  };
  if (const auto* w = dynamic_cast<const apierr::Wrapped*>(&e)) {
    for (const auto& c : w->causes()) {
      if (cause(c)) return true;
    }
  }
  if (const auto* n = dynamic_cast<const std::nested_exception*>(&e)) {
    if (cause(n->nested_ptr())) return true;
  }
  return false;
}

template <class Mark>
bool marked(const std::exception& e) {
  return anyInChain(e, [](const std::exception& x) { return dynamic_cast<const Mark*>(&x); });
}

template <class F>
bool onException(const std::exception_ptr& p, F f) {
  if (!p) return false;
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return f(e);
  } catch (...) {
    return false;
  }
}

}  // namespace

Error NewError(std::string code, std::string msg, std::initializer_list<PairValue> pairs) {
  return NewError(std::move(code), std::move(msg), pairs.begin(), pairs.size());
}

Error NewError(std::string code, std::string msg, const PairValue* pairs, std::size_t count) {
  std::optional<apierr::ParamMap> params;
  // Testing `i + 1` keeps a count of 0 or 1 out of the loop without subtracting from an unsigned
  // count. A repeated name keeps its last value.
  for (std::size_t i = 0; i + 1 < count; i += 2) {
    const boost::json::value& name = pairs[i].value();
    if (!name.is_string()) continue;
    // Created at the first usable pair, so that pairs whose names are all non-text give no params
    // instead of an empty map.
    if (!params) params.emplace();
    (*params)[name.get_string()] = pairs[i + 1].value();
  }
  return Error(std::move(code), std::move(msg), std::move(params));
}

std::exception_ptr Retryable(std::exception_ptr err) {
  if (!err) return nullptr;
  return std::make_exception_ptr(retryableError(std::move(err)));
}

std::exception_ptr Permanent(std::exception_ptr err) {
  if (!err) return nullptr;
  return std::make_exception_ptr(permanentError(std::move(err)));
}

bool IsPermanent(const std::exception& err) { return marked<permanentError>(err); }

bool IsPermanent(const std::exception_ptr& err) {
  return onException(err, [](const std::exception& e) { return IsPermanent(e); });
}

bool IsRetryable(const std::exception& err) {
  return !IsPermanent(err) && marked<retryableError>(err);
}

bool IsRetryable(const std::exception_ptr& err) {
  return onException(err, [](const std::exception& e) { return IsRetryable(e); });
}

}  // namespace velmora::workflows
