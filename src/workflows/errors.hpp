// The errors of the workflow engine: the coded error that graph and setting
// checks throw, and the two marks with which node kinds say whether a failed
// run is worth trying again. The run loop records the mark of each failure and
// the job queue retries only marked ones.
#pragma once

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "apierr/error.hpp"

namespace velmora::workflows {

/// The coded error of the engine: a dotted code ("workflow.…" or
/// "flowNode.…"), an English message and optional named values. The host's
/// API layer answers it like its own coded errors.
class Error : public std::exception, public apierr::coded {
 public:
  Error(std::string code, std::string msg, std::optional<apierr::ParamMap> params = std::nullopt)
      : Code(std::move(code)), Msg(std::move(msg)), Params(std::move(params)) {}

  const char* what() const noexcept override { return Msg.c_str(); }
  std::string ErrorCode() const override { return Code; }
  std::optional<apierr::ParamMap> ErrorParams() const override { return Params; }

  std::string Code;
  std::string Msg;
  std::optional<apierr::ParamMap> Params;
};

/// One element of the name/value pairs of `NewError`: any value that makes a
/// JSON value, texts included.
class PairValue {
 public:
  template <class T>
  requires std::is_constructible_v<boost::json::value, const T&> PairValue(const T& v) : v_(v) {}
  PairValue(const std::string& s) : v_(std::string_view(s)) {}

  const boost::json::value& value() const { return v_; }

 private:
  boost::json::value v_;
};

/// An `Error` whose params come from name/value pairs: a pair whose name is
/// not text is skipped, an odd last element is ignored, and without pairs
/// there are no params.
Error NewError(std::string code, std::string msg, std::initializer_list<PairValue> pairs = {});

/// The same, for pairs gathered elsewhere.
Error NewError(std::string code, std::string msg, const PairValue* pairs, std::size_t count);

/// Marks a failure as worth retrying. Its text is the cause's; the cause
/// stays reachable (also for `apierr::As`).
class retryableError : public apierr::Wrapped {
 public:
  explicit retryableError(std::exception_ptr cause)
      : apierr::Wrapped(apierr::textOf(cause), {cause}) {}
};

/// Marks a failure as one that must not be retried.
class permanentError : public apierr::Wrapped {
 public:
  explicit permanentError(std::exception_ptr cause)
      : apierr::Wrapped(apierr::textOf(cause), {cause}) {}
};

/// The error wrapped as `retryableError`; no error stays no error.
std::exception_ptr Retryable(std::exception_ptr err);

/// The error wrapped as `permanentError`; no error stays no error.
std::exception_ptr Permanent(std::exception_ptr err);

/// Whether the error or any error it wraps is marked permanent.
bool IsPermanent(const std::exception_ptr& err);
bool IsPermanent(const std::exception& err);

/// Whether the error is worth retrying: false when it is permanent anywhere
/// in its chain, else whether it or any error it wraps is marked retryable.
/// An unmarked error is not retryable.
bool IsRetryable(const std::exception_ptr& err);
bool IsRetryable(const std::exception& err);

}  // namespace velmora::workflows
