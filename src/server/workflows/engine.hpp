// The binding of the workflow engine to this program (engine.cpp): the
// persistence adapters of the job queue and of scripts' key-value store over
// the workflow tables, the conversion between the queue's jobs and stored
// jobs, and the node kinds a stored workflow may contain. The starts of
// workflows by form events, and the "abandoned" start node, are triggers.cpp.
// The engine, its queue and the callbacks that need the server are members
// of `Server` (server.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/store.hpp"
#include "util/words.hpp"
#include "workflows/graph.hpp"
#include "workflows/queue.hpp"
#include "workflows/run.hpp"

namespace velmora::server {

/// The 24 node kinds a stored or tested workflow may contain. The engine's
/// "inject", "http-in" and "http-response" stay registered but are not
/// among them.
inline constexpr util::WordSet<24> allowedFlowNodes{{"submission",
                                                     "partial",
                                                     "abandoned",
                                                     "filling",
                                                     "submission-changed",
                                                     "poll-vote",
                                                     "poll-vote-changed",
                                                     "poll-fixed",
                                                     "booking-created",
                                                     "booking-moved",
                                                     "booking-cancelled",
                                                     "form-answer",
                                                     "cms-item",
                                                     "cms-file",
                                                     "tbu-record",
                                                     "tbu-file",
                                                     "function",
                                                     "custom",
                                                     "switch",
                                                     "delay",
                                                     "join",
                                                     "http-request",
                                                     "mail",
                                                     "debug"}};

/// The job queue's storage over the table `flow_jobs`. A job of a live run
/// ("filling") is never kept for a retry nor as a dead job: it is deleted.
class jobStore : public workflows::JobStore {
 public:
  explicit jobStore(store::Store& s) : st(s) {}
  void Dead(const workflows::Context& ctx, const workflows::Job& job) override;
  void Delete(const workflows::Context& ctx, const std::string& id) override;
  std::vector<workflows::Job> Due(const workflows::Context& ctx,
                                  workflows::WallClock::time_point now, int limit) override;
  void Save(const workflows::Context& ctx, const workflows::Job& job) override;

  store::Store& st;
};

/// The key-value store of one workflow's scripts over the table `flow_kv`.
class flowKV : public workflows::KV {
 public:
  flowKV(store::Store& s, std::int64_t flowID) : st(s), id(flowID) {}
  void Delete(const std::string& key) override;
  std::optional<std::string> Get(const std::string& key) override;
  std::vector<std::string> Keys() override;
  void Set(const std::string& key, const std::string& value) override;

  store::Store& st;
  std::int64_t id;
};

/// The stored form of a queue job; throws when the workflow id is not a
/// decimal integer or the message cannot be written as JSON.
store::FlowJob toFlowJob(const workflows::Job& job);
/// The queue's form of a stored job; a message that does not read as a JSON
/// object becomes an empty one.
workflows::Job fromFlowJob(const store::FlowJob& job);

/// The start message of every run: `payload` (the value itself), `submission`
/// (a copy made by writing it as JSON and reading it back; null when it
/// cannot be written) and `topic`.
boost::json::object startMsg(boost::json::value payload, std::string_view topic);

/// The minutes of an "abandoned" start node: 30 when absent or null, a
/// number's integer part, a text's integer after trimming (0 when it holds
/// none), 0 for any other value.
std::int64_t abandonedMinutes(const workflows::Node& n);

/// The settings check of "abandoned": minutes from 1 to 10080.
void validateAbandoned(const workflows::Engine& e, const workflows::Node& n);

/// The settings check of "filling": a form, when it runs ("step" with a
/// step, "field" with a field) and a time limit of at most 10 seconds.
void validateFilling(const workflows::Engine& e, const workflows::Node& n);

/// One start node that an event matched: the workflow (its id as text, as
/// the queue names it) and the node.
struct flowStart {
  std::string flow;
  std::string node;
};

}  // namespace velmora::server
