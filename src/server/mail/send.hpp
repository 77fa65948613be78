// What the rest of the server hands to mail when it sends for a workflow:
// the message of the e-mail node, the bounds of one delivery and the failure
// that must not be tried again. The delivery itself is `Server::sendFlowMail`
// (mail.cpp); the settings and the message text are mail.hpp.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "apierr/error.hpp"

namespace velmora::server {

/// What the workflow engine's e-mail node asks to send: recipients as one
/// text (addresses separated by commas, semicolons or line feeds), a reply-to
/// text, subject, body and the HTML flag, placeholders already filled.
struct flowMail {
  std::string To;
  std::string ReplyTo;
  std::string Subject;
  std::string Body;
  bool HTML = false;
};

/// A mail failure that must not be tried again (bad addresses, missing or
/// unusable settings). Its text is the cause's; the cause, with its code,
/// stays reachable through it.
class permanentMailError : public apierr::Wrapped {
 public:
  explicit permanentMailError(const std::exception_ptr& cause)
      : apierr::Wrapped(apierr::textOf(cause), {cause}) {}
};

/// What bounds one delivery besides its own 30 seconds: the caller's end
/// (a workflow run's time limit) and its cancellation.
struct mailLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  /// Polled while the exchange waits; true ends it.
  std::function<bool()> cancelled;
};

}  // namespace velmora::server
