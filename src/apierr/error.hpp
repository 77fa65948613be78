// Coded errors: the one shape in which failures meant for API clients travel
// through the system. Turning them into HTTP answers is left to http/respond.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace velmora::apierr {

/// Named values that belong to an error's message.
using ParamMap = boost::json::object;

/// A coded error: code, English message and optional named parameters. Its
/// text (`what`) is the message alone.
class Error : public std::exception {
 public:
  Error(std::string code, std::string msg, std::optional<ParamMap> params = std::nullopt)
      : Code(std::move(code)), Msg(std::move(msg)), Params(std::move(params)) {}

  const char* what() const noexcept override { return Msg.c_str(); }

  std::string Code;
  std::string Msg;
  std::optional<ParamMap> Params;
};

/// The interface through which other areas' error types (the workflow engine,
/// the sign-on client) offer a code and parameters besides their text.
class coded {
 public:
  virtual ~coded() = default;
  virtual std::string ErrorCode() const = 0;
  virtual std::optional<ParamMap> ErrorParams() const = 0;
};

/// An error that puts a text in front of one or several causes. It has no code
/// of its own; `As` looks through it.
class Wrapped : public std::exception {
 public:
  Wrapped(std::string text, std::vector<std::exception_ptr> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}

  const char* what() const noexcept override { return text_.c_str(); }
  const std::vector<std::exception_ptr>& causes() const { return causes_; }

 private:
  std::string text_;
  std::vector<std::exception_ptr> causes_;
};

/// The text of any error value.
std::string textOf(const std::exception_ptr& e);

/// Wraps the cause with `prefix` in front of its text ("prefix" + text).
Wrapped wrap(std::string_view prefix, std::exception_ptr cause);

/// Wraps the cause with a text of one's own, keeping the cause inspectable.
Wrapped wrapText(std::string text, std::exception_ptr cause);

/// Joins several causes; the text is theirs, one per line.
Wrapped join(std::vector<std::exception_ptr> causes);

/// The first `Error` in the chain (depth first, outside in); failing that, the
/// first `coded` error converted to an `Error`; otherwise nothing.
std::optional<Error> As(const std::exception& e);
std::optional<Error> As(const std::exception_ptr& e);

/// The error body every error answer carries: `error`, and `code` and
/// `params` when a coded error is found.
boost::json::object Body(const std::exception& e);
boost::json::object Body(const std::exception_ptr& e);

/// Whether a chain holds a coded error with this code.
bool hasCode(const std::exception& e, std::string_view code);

}  // namespace velmora::apierr
