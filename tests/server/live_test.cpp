// Live calls while a form is filled: the refusals of the endpoint, the merge
// of several workflows' answers, and the bounds of slots and waits.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/inprocess.hpp"
#include "json/writer.hpp"
#include "server/server.hpp"
#include "server/server_testing.hpp"
#include "server/submissions/live.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"

namespace velmora::server {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The fixture's clock starts at this value. The forged token in the refusals table carries the
// same number before its dot, so its number agrees with the clock and only the rest of it is made
// up.
constexpr std::int64_t kStart = 1'800'000'000'000;

// The id must be unique within one graph, because chain() names the ends of a wire by id alone.
object node(std::string id, std::string type, object config = {}) {
  return object{{"id", id}, {"type", type}, {"config", std::move(config)}};
}

// A "filling" start node wired into the given nodes in a row.
std::string chain(object start, std::vector<object> rest) {
  // The braces pick the initializer-list constructor, so the array starts with the start node as
  // its one element; wires starts empty.
  array nodes{start}, wires;
  std::string from(start.at("id").as_string());
  for (object& n : rest) {
    // Copied out before n is moved into the array below; the copy then becomes the source of the
    // next wire. For s, d, a the wires are s to d and d to a.
    const std::string id(n.at("id").as_string());
    wires.push_back(object{{"from", from}, {"out", 0}, {"to", id}});
    nodes.push_back(std::move(n));
    from = id;
  }
  return boost::json::serialize(object{{"nodes", nodes}, {"wires", wires}});
}

// A timeout of 0 leaves the key out of the config altogether instead of storing a zero.
object onStep(std::string step, int timeout = 0) {
  object c{{"form", "order"}, {"on", "step"}, {"step", std::move(step)}};
  if (timeout > 0) c["timeout"] = timeout;
  return node("s", "filling", std::move(c));
}

// The id is fixed to "a", so a chain can hold one such node; the start node uses "s" and the delay
// "d".
object answer(object config) { return node("a", "form-answer", std::move(config)); }

// The label repeats the id and is set after the id has been moved in, since the parameter is empty
// by then. Id and key differ on purpose in the tests: callers send and receive ids, workflows use
// keys.
forms::Field field(std::string id, std::string key, std::string type) {
  forms::Field f;
  f.ID = std::move(id);
  f.Key = std::move(key);
  f.Label = f.ID;
  f.Type = std::move(type);
  return f;
}

class Live : public ::testing::Test {
 protected:
  // Publishes a form of three steps: "one" with f_zip, f_city and f_doc, "two" with f_note,
  // "three" with f_end. The goto and merge tests rely on this order. The body may use st because
  // member initializers run before it.
  Live() {
    forms::Definition d = forms::NewIn("en");
    d.Steps[0].ID = "one";
    d.Steps[0].Fields = {field("f_zip", "zip", "number"), field("f_city", "city", "text"),
                         field("f_doc", "doc", "file")};
    forms::Step two;
    two.ID = "two";
    two.Fields = {field("f_note", "note", "text")};
    forms::Step three;
    three.ID = "three";
    three.Fields = {field("f_end", "end", "text")};
    d.Steps.push_back(two);
    d.Steps.push_back(three);
    const std::string def = json::encode(d);
    const store::Form f = st->CreateForm("order", "Order", def, "admin");
    st->PublishForm(f.ID, def, f.DraftUpdatedAt, "admin");
  }
  // The flow is stored enabled, so it takes part from the next live call on.
  void flow(std::string name, const std::string& graph) {
    store::Flow f;
    f.Name = std::move(name);
    f.Enabled = true;
    f.Graph.text = graph;
    st->CreateFlow(f);
  }

  // Fetches the public form and takes the start token out of the answer, as a browser would before
  // its first live call.
  std::string started() {
    http::Call c;
    c.target = "/api/v1/public/forms/order";
    const auto page = ts.call(std::move(c));
    return std::string(boost::json::parse(page.body).at("started").as_string());
  }

  // Adds a fresh token only when the body has none, so a case can pass its own, even a forged one.
  // The address is the same for all calls.
  http::Recorded live(object body, std::string contentType = "application/json") {
    if (!body.contains("started")) body["started"] = started();
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/public/forms/order/live";
    c.headers = {{"Content-Type", std::move(contentType)}};
    c.body = boost::json::serialize(body);
    c.remoteIP = "10.0.0.9";
    return ts.call(std::move(c));
  }

  static object stepEvent(std::string step) {
    return object{{"type", "step"}, {"step", std::move(step)}};
  }

  // The order of these members matters: the server is built on the clock, and the two pointers are
  // taken from the server, so each must be declared after what it uses.
  testing::ManualClock clock{kStart};
  testing::TestServer ts{clock};
  store::Store* const st = &ts.store();
  Server* const srv = &ts.server();
};

value bodyOf(const http::Recorded& r) { return boost::json::parse(r.body); }

// Gives "" both when there is no code and when it is not a string, so an uncoded answer can be
// compared directly.
std::string codeOf(const http::Recorded& r) {
  const value v = bodyOf(r);
  const auto* c = v.as_object().if_contains("code");
  return c != nullptr && c->is_string() ? std::string(c->as_string()) : "";
}

TEST_F(Live, RefusalsAndTheEmptyAnswer) {
  // Both objects are present even when nothing is to be changed; there is no goto key at all.
  const value empty = object{{"values", object()}, {"errors", object()}};
  const std::string token = started();
  struct Case {
    const char* name;
    object body;
    std::string contentType;
    int status;
    std::string code;
  };
  // An empty code marks the row that expects the empty 200 answer. The text/plain row still sends
  // well-formed JSON with a valid token added by live(), so its 415 comes from the content type
  // alone.
  const std::vector<Case> cases{
      {"no workflow reacts",
       {{"started", token}, {"event", stepEvent("one")}},
       "application/json",
       200,
       ""},
      {"not JSON", {{"event", stepEvent("one")}}, "text/plain", 415, "common.jsonRequired"},
      {"forged start token",
       {{"started", "1800000000000.AAAAAAAAAAAAAAAAAAAAAAAA"}, {"event", stepEvent("one")}},
       "application/json",
       400,
       "submission.startInvalid"},
      {"unknown event type",
       {{"started", token}, {"event", object{{"type", "change"}, {"step", "one"}}}},
       "application/json",
       400,
       "live.eventInvalid"},
      {"unknown step",
       {{"started", token}, {"event", stepEvent("nine")}},
       "application/json",
       400,
       "live.eventInvalid"},
      {"wrong kind in hidden",
       {{"started", token}, {"event", stepEvent("one")}, {"hidden", object{{"h", 1}}}},
       "application/json",
       400,
       "common.invalidJSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = live(c.body, c.contentType);
    EXPECT_EQ(r.status, c.status);
    if (c.code.empty()) {
      EXPECT_EQ(bodyOf(r), empty);
    } else {
      EXPECT_EQ(codeOf(r), c.code);
    }
  }
}

// The token is fetched once and nothing moves the clock, so all 201 calls share one token, one
// address and one moment.
TEST_F(Live, TheTwoHundredAndFirstCallInTenMinutesIsRefused) {
  const std::string token = started();
  for (int i = 0; i < 200; ++i) {
    // ASSERT stops at the first early refusal and prints its index, instead of reporting up to 200
    // failures.
    ASSERT_EQ(live({{"started", token}, {"event", stepEvent("one")}}).status, 200) << i;
  }
  const auto r = live({{"started", token}, {"event", stepEvent("one")}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(codeOf(r), "submission.tooMany");
}

TEST_F(Live, AnswersOfSeveralWorkflowsAreMergedInNameOrder) {
  // "alpha" sorts before "Beta" without regard to case, though made later.
  flow("Beta", chain(onStep("one"),
                     {answer({{"values", object{{"city", "Second"}}},
                              {"errors", object{{"city", "second error"}, {"zip", "bad zip"}}},
                              {"goto", "three"}})}));
  // Several entries here must be dropped: "doc" is a file field, "nope" is no field of the form,
  // and the goto names the step the event itself comes from.
  flow("alpha",
       chain(onStep("one"), {answer({{"values", object{{"city", "First"},
                                                       {"zip", "{{ msg.payload.data.zip }}"},
                                                       {"doc", "x"},
                                                       {"nope", "x"},
                                                       {"end", "{{ msg.payload.event.step }}!"}}},
                                     {"errors", object{{"city", "{{ msg.payload.data.city }}"}}},
                                     {"goto", "one"}})}));
  // The answers are keyed by field id, f_zip, while the workflows read the same value by its key,
  // as data.zip.
  const auto r = live({{"event", stepEvent("one")}, {"answers", object{{"f_zip", 12345}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Both workflows set the city and the first in order, "First", wins. The zip comes through as
  // the number 12345, not as text, and f_end mixes the step's id with a literal. As alpha's goto
  // "one" does not count, Beta's "three" is used.
  const value want =
      object{{"values", object{{"f_city", "First"}, {"f_zip", 12345}, {"f_end", "one!"}}},
             // The first workflow's message for the city came out empty.
             {"errors", object{{"f_city", "second error"}, {"f_zip", "bad zip"}}},
             {"goto", "three"}};
  EXPECT_EQ(bodyOf(r), want);
}

TEST_F(Live, AGotoMustLieAfterTheEventsStep) {
  // Seen from step "two", "one" lies before, "two" is the step itself and "three" lies after; only
  // the last may come back.
  for (const char* target : {"one", "two", "three"}) {
    SCOPED_TRACE(target);
    flow(std::string("g ") + target,
         chain(node("s", "filling", {{"form", "order"}, {"on", "step"}, {"step", "two"}}),
               {answer({{"goto", target}})}));
    const auto r = live({{"event", stepEvent("two")}});
    const value body = bodyOf(r);
    const auto* got = body.as_object().if_contains("goto");
    // The target is a char pointer, so it is wrapped in a string to compare text and not
    // addresses.
    if (std::string(target) == "three") {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, "three");
    } else {
      EXPECT_EQ(got, nullptr);
    }
    // Each round removes its flow, or its answer would be merged into the next round's. Taking
    // front() relies on there being one flow at a time.
    st->DeleteFlow(st->ListFlows().front().ID);
  }
}

TEST_F(Live, AFieldEventCarriesTheKeyAndTheStepOfTheField) {
  flow("f", chain(node("s", "filling", {{"form", "order"}, {"on", "field"}, {"field", "f_note"}}),
                  {answer({{"values", object{{"city",
                                              "{{ msg.payload.event.field }}/"
                                              "{{ msg.payload.event.step }}"}}}})}));
  // Triggers name fields by id. The inner parentheses below keep the commas in the braces from
  // splitting the macro's arguments.
  const auto triggers = srv->liveTriggers("order");
  EXPECT_EQ(triggers, (value(object{{"steps", array()}, {"fields", array{"f_note"}}})));
  // The event sends only the field's id; the server adds the key "note" and the step "two" from
  // the form, which gives "note/two".
  const auto r = live({{"event", object{{"type", "field"}, {"field", "f_note"}}}});
  EXPECT_EQ(bodyOf(r).at("values"), (value(object{{"f_city", "note/two"}})));
}

TEST_F(Live, ASlowRunGivesNoAnswerButKeepsItsSlotUntilItEnds) {
  // The start node waits 1 second at most while the delay takes 2, so the call answers about a
  // second before the run ends.
  flow("slow", chain(onStep("one", 1), {node("d", "delay", {{"seconds", 2}}),
                                        answer({{"values", object{{"city", "late"}}}})}));
  const auto r = live({{"event", stepEvent("one")}});
  EXPECT_EQ(bodyOf(r), (value(object{{"values", object()}, {"errors", object()}})));
  // The run goes on after the answer and holds its slot meanwhile.
  EXPECT_EQ(srv->live.slots->available(), 31);
  // Polls for at most 100 times 50 ms, about 5 seconds, and leaves early once all 32 slots are
  // free again. The check after the loop turns running out of time into a failure.
  for (int i = 0; i < 100 && srv->live.slots->available() != 32; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(srv->live.slots->available(), 32);
}

TEST_F(Live, WithEverySlotTakenTheCallAnswersEmptyAtOnce) {
  flow("fast", chain(onStep("one"), {answer({{"values", object{{"city", "x"}}}})}));
  // Holding the pointer holds the slot; dropping it gives the slot back.
  std::vector<std::shared_ptr<const void>> held;
  for (int i = 0; i < 32; ++i) held.push_back(srv->live.slots->take());
  // With 32 taken, a further take() returns null at once instead of waiting. This shows that the
  // slots are really used up before the live call is made.
  ASSERT_EQ(srv->live.slots->take(), nullptr);
  const auto r = live({{"event", stepEvent("one")}});
  EXPECT_EQ(bodyOf(r), (value(object{{"values", object()}, {"errors", object()}})));
  // One free slot is enough: the same flow that was passed over a moment ago now answers.
  held.pop_back();
  EXPECT_EQ(bodyOf(live({{"event", stepEvent("one")}})).at("values"),
            (value(object{{"f_city", "x"}})));
}

}  // namespace
}  // namespace velmora::server
