// Live calls while a form is filled: workflows whose "filling" start node
// names a step or field of the form run while the visitor waits, and their
// "form-answer" node sends values, messages and a step to jump to back to
// the page (live.cpp). This header holds the answer of such a node, the
// mailbox through which it reaches the waiting call, and the slots that
// bound the calls and their runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "forms/definition.hpp"
#include "json/record.hpp"
#include "server/submissions/live_key.hpp"

namespace velmora::server {

/// What happened on the page.
struct liveEvent {
  std::string Type;
  std::string Step;
  std::string Field;
};

constexpr auto jsonFields(const liveEvent*) {
  using json::field;
  return std::tuple{field("type", &liveEvent::Type), field("step", &liveEvent::Step),
                    field("field", &liveEvent::Field)};
}

/// The body of a live call.
struct liveBody {
  int Version = 0;
  std::string Started;
  liveEvent Event;
  forms::Answers Answers;
  forms::HiddenValues Hidden;
  std::map<std::string, std::string, std::less<>> UTM;
  std::string Page;
};

constexpr auto jsonFields(const liveBody*) {
  using json::field;
  return std::tuple{field("version", &liveBody::Version), field("started", &liveBody::Started),
                    field("event", &liveBody::Event),     field("answers", &liveBody::Answers),
                    field("hidden", &liveBody::Hidden),   field("utm", &liveBody::UTM),
                    field("page", &liveBody::Page)};
}

/// What one "form-answer" node answers: values and messages by field key,
/// and a step to jump to.
struct formAnswer {
  boost::json::object Values;
  boost::json::object Errors;
  std::string Goto;
};

/// The answer as JSON; empty members are left out.
boost::json::object toJSON(const formAnswer& a);

/// The live slots of the instance, taken without waiting. A call holds one
/// from its admission until it has answered and every run it started has
/// ended, so that runs still going after the answer stay bounded too.
class liveSlots : public std::enable_shared_from_this<liveSlots> {
 public:
  explicit liveSlots(int n) : free_(n) {}
  /// One slot, given back when the last copy of the handle is dropped; null
  /// when every slot is taken.
  std::shared_ptr<const void> take();
  /// The slots not taken.
  int available() const;

 private:
  mutable std::mutex mu_;
  int free_;
};

/// The mailbox of one live run: its first "form-answer" node sets the
/// answer; the waiting call reads it. It keeps the call's slot while the
/// run holds it.
class answerBox {
 public:
  explicit answerBox(std::shared_ptr<const void> slot) : slot_(std::move(slot)) {}
  /// Stores the first answer and calls the ready callback; true for the
  /// first answer of the run, false (and nothing changed) afterwards.
  bool set(formAnswer a);
  /// The answer, once set.
  std::optional<formAnswer> answer() const;
  /// What `set` calls when the answer arrives; empty to stop it. Called
  /// under the box's lock, so it must be short.
  void onReady(std::function<void()> f);

 private:
  mutable std::mutex mu_;
  std::optional<formAnswer> answer_;
  std::function<void()> ready_;
  std::shared_ptr<const void> slot_;
};

/// One workflow start of a live call: the workflow (its id in decimal), the
/// "filling" node and its time limit.
struct liveNode {
  std::string flow;
  std::string node;
  std::chrono::seconds timeout{3};
};

/// The live calls' state in the server.
struct LiveState {
  /// Shared with the runs, which may end after the server's own members.
  std::shared_ptr<liveSlots> slots = std::make_shared<liveSlots>(32);
};

}  // namespace velmora::server
