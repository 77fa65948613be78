// Custom field types through the whole front: the checks of a new type, the
// body limits, taken keys and tags, stale edits and racing creations, the
// protection of types that forms use, the publish problems and public map of
// custom fields, and the served scripts and previews.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "auth_fixture.hpp"
#include "forms/definition.hpp"
#include "http/request.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using boost::json::value;
using testing::Answer;
using testing::ServerFixture;

std::string body(const object& o) { return boost::json::serialize(o); }

// A draft whose one step holds a custom field for each key given (as
// "key:value_type"), ready to publish when the types exist.
std::string draftUsing(std::initializer_list<std::pair<std::string, std::string>> fields) {
  // Ids, keys and labels are numbered from 1, so one type can be used twice without a clash:
  // {{"nope","text"},{"days","text"}} gives f1 with key k1 and f2 with key k2. The publish
  // problems are checked against these ids and labels.
  boost::json::array list;
  int n = 0;
  for (const auto& [key, valueType] : fields) {
    ++n;
    list.push_back(object{{"id", "f" + std::to_string(n)},
                          {"type", "custom"},
                          {"key", "k" + std::to_string(n)},
                          {"label", "Field " + std::to_string(n)},
                          {"custom", key},
                          {"value_type", valueType}});
  }
  return body(object{{"steps", boost::json::array{object{{"id", "s1"}, {"fields", list}}}},
                     {"thanks", object{{"mode", "message"}}}});
}

// A draft without custom fields, ready to publish.
const std::string kPlainDraft =
    R"({"steps":[{"id":"s1","fields":[{"id":"t","type":"text","key":"t","label":"T"}]}],)"
    R"("thanks":{"mode":"message"}})";

// Requests go out as the administrator set up here, unless a test builds its own headers. The
// helpers that create things check the status themselves, so a test can go on with the returned
// object or path.
class FieldTypesTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup("admin", "password1");
  }

  Answer as(const std::string& method, const std::string& target, const std::string& b = "") {
    return call(method, target, b, browser(admin));
  }

  // Creates a field type; returns its admin object.
  object createType(const object& o) {
    const auto a = as("POST", "/api/v1/field-types", body(o));
    // A fatal assertion needs a function that returns void, so this one only records the failure.
    // The empty object returned for a non-object answer then makes a later at() throw instead of
    // reading a wrong type.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json.is_object() ? a.json.as_object() : object{};
  }

  // Needs the id from the server's answer, so it takes an object returned by createType and not
  // the one sent.
  static std::string typePath(const object& t) {
    return "/api/v1/field-types/" + std::to_string(t.at("id").as_int64());
  }

  // Creates a form with the draft; returns its path.
  std::string createForm(const std::string& name, const std::string& draft) {
    const auto a = as("POST", "/api/v1/forms",
                      body(object{{"name", name}, {"draft", boost::json::parse(draft)}}));
    EXPECT_EQ(a.status, 201) << a.body;
    return "/api/v1/forms/" + std::to_string(a.json.at("id").as_int64());
  }

  void setDraft(const std::string& form, const std::string& draft) {
    const auto a = as("PUT", form, body(object{{"draft", boost::json::parse(draft)}}));
    // A failure here leaves setDraft but not the calling test, which runs on with the old draft.
    ASSERT_EQ(a.status, 200) << a.body;
  }

  std::string admin;
};

// The cases run in order against one store, and a refused case must leave nothing behind. That is
// why a5 and b1 can be sent again and again: every case that uses them is refused. A new case that
// succeeds needs a key and a tag of its own.
TEST_F(FieldTypesTest, CreateChecksAndNormalises) {
  struct Case {
    const char* name;
    object in;
    int wantStatus;
    std::string wantCode;
    object want;  // members of the answer
  };
  // The derived tag is vl- plus the key, here 3 + 62 = 65 characters, which is too long. The key
  // itself is accepted, as the later case with the same key and a short tag of its own shows.
  const std::string longKey(62, 'a');
  // A bad key is told as keyInvalid, but a key that merely leads to a bad tag is told as
  // tagInvalid: form, formular and ab- fail that way because no tag is sent with them. Name and
  // tag are trimmed, whereas a key with a leading space is refused. An unusable icon is emptied
  // without an error.
  const Case cases[] = {
      {"derived key and tag",
       {{"name", "Wochentage Übersicht"}},
       201,
       "",
       {{"key", "wochentage-uebersicht"},
        {"tag", "vl-wochentage-uebersicht"},
        {"value_type", "text"},
        {"source", "editor"},
        {"params", boost::json::array{}},
        {"forms", boost::json::array{}}}},
      {"no key letters", {{"name", "漢字"}}, 400, "fieldType.keyInvalid", {}},
      {"key not trimmed", {{"name", "A"}, {"key", " abc"}}, 400, "fieldType.keyInvalid", {}},
      {"derived tag too long", {{"name", "A"}, {"key", longKey}}, 400, "fieldType.tagInvalid", {}},
      {"long key with a tag",
       {{"name", "A"}, {"key", longKey}, {"tag", "long-one"}},
       201,
       "",
       {{"tag", "long-one"}}},
      {"key form", {{"name", "A"}, {"key", "form"}}, 400, "fieldType.tagInvalid", {}},
      {"key formular", {{"name", "A"}, {"key", "formular"}}, 400, "fieldType.tagInvalid", {}},
      {"key ending in a hyphen", {{"name", "A"}, {"key", "ab-"}}, 400, "fieldType.tagInvalid", {}},
      {"reserved tag",
       {{"name", "A"}, {"key", "a1"}, {"tag", "font-face"}},
       400,
       "fieldType.tagInvalid",
       {}},
      {"tag without hyphen",
       {{"name", "A"}, {"key", "a2"}, {"tag", "field"}},
       400,
       "fieldType.tagInvalid",
       {}},
      {"own tag trimmed and icon emptied",
       {{"name", " Mine "}, {"key", "a3"}, {"tag", " my-field "}, {"icon", "Star"}},
       201,
       "",
       {{"name", "Mine"}, {"tag", "my-field"}, {"icon", ""}}},
      {"icon kept",
       {{"name", "A"}, {"key", "a4"}, {"icon", "star-2"}},
       201,
       "",
       {{"icon", "star-2"}}},
      {"empty name", {{"name", "  "}, {"key", "a5"}}, 400, "common.nameRequired", {}},
      {"long name",
       {{"name", std::string(81, 'n')}, {"key", "a5"}},
       400,
       "common.nameRequired",
       {}},
      {"value type",
       {{"name", "A"}, {"key", "a5"}, {"value_type", "date"}},
       400,
       "fieldType.valueTypeInvalid",
       {}},
      {"source",
       {{"name", "A"}, {"key", "a5"}, {"source", "git"}},
       400,
       "fieldType.sourceInvalid",
       {}},
      {"upload keeps a clean file name",
       {{"name", "A"}, {"key", "a6"}, {"source", "upload"}, {"file_name", "../dist/bundle.js"}},
       201,
       "",
       {{"source", "upload"}, {"file_name", "bundle.js"}}},
      {"editor clears the file name",
       {{"name", "A"}, {"key", "a7"}, {"file_name", "bundle.js"}},
       201,
       "",
       {{"file_name", ""}}},
      {"params null",
       {{"name", "A"}, {"key", "a8"}, {"params", nullptr}},
       201,
       "",
       {{"params", boost::json::array{}}}},
      {"params written back",
       {{"name", "A"},
        {"key", "a9"},
        {"params", boost::json::parse(R"([{"help":"","type":"select","name":")" +
                                      std::string(40, 'p') + R"(","options":["x"],"extra":1}])")}},
       201,
       "",
       {{"params",
         boost::json::parse(R"([{"name":")" + std::string(40, 'p') +
                            R"(","label":"","type":"select","default":null,"options":["x"]}])")}}},
      {"params unreadable",
       {{"name", "A"}, {"key", "b1"}, {"params", "x"}},
       400,
       "flowNode.paramsInvalid",
       {}},
      {"param name too long",
       {{"name", "A"},
        {"key", "b1"},
        {"params",
         boost::json::parse(R"([{"name":")" + std::string(41, 'p') + R"(","type":"text"}])")}},
       400,
       "flowNode.paramNameInvalid",
       {}},
      {"param repeated",
       {{"name", "A"},
        {"key", "b1"},
        {"params",
         boost::json::parse(R"([{"name":"a","type":"text"},{"name":"a","type":"text"}])")}},
       400,
       "flowNode.paramDuplicate",
       {}},
      {"param type",
       {{"name", "A"},
        {"key", "b1"},
        {"params", boost::json::parse(R"([{"name":"a","type":"x"}])")}},
       400,
       "flowNode.paramTypeUnknown",
       {}},
      {"selection without options",
       {{"name", "A"},
        {"key", "b1"},
        {"params", boost::json::parse(R"([{"name":"a","type":"select","options":[]}])")}},
       400,
       "flowNode.paramOptionsMissing",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = as("POST", "/api/v1/field-types", body(c.in));
    // Fatal, because later cases build on what the earlier ones stored and the members below exist
    // only in the expected kind of answer.
    ASSERT_EQ(a.status, c.wantStatus) << a.body;
    EXPECT_EQ(a.code(), c.wantCode);
    // Only the listed members are compared, so a case names just what it is about; a refused case
    // lists none.
    for (const auto& [k, v] : c.want) EXPECT_EQ(a.json.at(k), v) << k;
  }

  const auto list = as("GET", "/api/v1/field-types");
  ASSERT_EQ(list.status, 200);
  const auto& first = list.json.as_array().at(0).as_object();
  // Ordered by name, case ignored; the address carries the stamp.
  EXPECT_EQ(first.at("name"), "A");
  const auto all = list.json.as_array();
  // Searched by key, since the position depends on the names of the other types and many of them
  // share the name A.
  const auto found = std::find_if(all.begin(), all.end(), [](const value& v) {
    return v.at("key") == "wochentage-uebersicht";
  });
  ASSERT_NE(found, all.end());
  EXPECT_EQ(found->at("url").as_string(), "/fields/wochentage-uebersicht.js?v=" +
                                              std::to_string(found->at("updated_at").as_int64()));
  EXPECT_EQ(as("GET", "/api/v1/field-types/999").status, 404);
}

TEST_F(FieldTypesTest, CodeAndBodyLimits) {
  // The limit is 2 * 1024 * 1024 = 2097152 bytes and is inclusive: exactly this much code is
  // stored, one byte more is refused.
  const std::string atLimit(2097152, 'x');
  auto a = as("POST", "/api/v1/field-types", body(object{{"name", "Big"}, {"code", atLimit}}));
  ASSERT_EQ(a.status, 201);
  EXPECT_EQ(a.json.at("size"), 2097152);

  // This body still fits the body limit, so the code check answers with 400. The error code and
  // the max of 2, in megabytes, are the same as for an oversized body, so a client can show one
  // message for both.
  a = as("POST", "/api/v1/field-types", body(object{{"name", "Bigger"}, {"code", atLimit + "x"}}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "fieldType.codeTooLarge");
  EXPECT_EQ(a.json.at("params").at("max"), 2);

  // One byte more than 2 MB plus 256 KB (2097152 + 262144 = 2359296). The code alone passes that
  // size, before the JSON around it is counted, and the answer turns from 400 into 413.
  const std::string overBody(2359297, 'x');
  for (const char* path : {"/api/v1/field-types", "/api/v1/field-types/preview"}) {
    SCOPED_TRACE(path);
    a = as("POST", path, body(object{{"name", "Huge"}, {"code", overBody}}));
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.code(), "fieldType.codeTooLarge");
    EXPECT_EQ(a.json.at("params").at("max"), 2);
  }
  // A body of unknown length is cut at the limit and refused alike.
  http::Call chunked;
  // Built by hand because the chunked flag has to be set: with no length announced, the excess
  // shows only while the body is being read.
  chunked.method = "POST";
  chunked.target = "/api/v1/field-types";
  chunked.headers = browser(admin);
  chunked.headers.emplace_back("Content-Type", "application/json");
  chunked.body = body(object{{"name", "Huge"}, {"code", overBody}});
  chunked.chunked = true;
  const auto cut = http::dispatchInProcess(
      [this](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(chunked));
  EXPECT_EQ(cut.status, 413);
  // The rest of the body has not been read, so the connection cannot carry another request and has
  // to be closed.
  EXPECT_TRUE(cut.closed);
  // Within the body limit, the preview refuses code over 2 MB alike.
  a = as("POST", "/api/v1/field-types/preview", body(object{{"code", atLimit + "x"}}));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.code(), "fieldType.codeTooLarge");

  // The headers are written out to send another content type. The body is empty, yet the answer is
  // about the type, so that is checked before the body is parsed.
  a = call("POST", "/api/v1/field-types", "",
           {{"Cookie", "vl_session=" + admin}, {"X-VL-CSRF", "1"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(a.status, 415);
  EXPECT_EQ(a.code(), "common.jsonRequired");
}

TEST_F(FieldTypesTest, TakenKeysTagsAndStaleEdits) {
  // With no key or tag given, the name One leads to the key one and the tag vl-one, which the
  // clashes below aim at.
  const object one = createType({{"name", "One"}, {"code", "let a = 1;"}});
  const object two = createType({{"name", "Two"}});

  // The same name clashes in both key and tag; the key is the one reported.
  auto a = as("POST", "/api/v1/field-types", body(object{{"name", "One"}}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "fieldType.keyTaken");
  EXPECT_EQ(a.json.at("params").at("key"), "one");
  // The derived key three is free here, so the tag alone causes the refusal.
  a = as("POST", "/api/v1/field-types", body(object{{"name", "Three"}, {"tag", "vl-one"}}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "fieldType.tagTaken");

  // The tag clash is told before the stale base.
  a = as("PUT", typePath(two), body(object{{"tag", "vl-one"}, {"base_updated_at", 1}}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "fieldType.tagTaken");
  EXPECT_EQ(a.json.at("params").at("tag"), "vl-one");

  a = as("PUT", typePath(two), body(object{{"name", "Two b"}, {"base_updated_at", 1}}));
  EXPECT_EQ(a.status, 409);
  // The answer carries the stored stamp, so an editor can tell which state it has to load or
  // overwrite. It is still the one from the creation, which shows that the two refused edits
  // changed nothing.
  EXPECT_EQ(a.json, boost::json::parse(R"({"code":"fieldType.conflict","conflict":true,)"
                                       R"("error":"the form was changed in the meantime",)"
                                       R"("updated_at":)" +
                                       std::to_string(two.at("updated_at").as_int64()) + "}"));

  // Left out, the code stays; a new key is ignored; the stamp rises.
  a = as("PUT", typePath(one),
         body(object{{"name", "One b"},
                     {"key", "other"},
                     {"created_at", 5},
                     {"base_updated_at", one.at("updated_at")}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("code"), "let a = 1;");
  EXPECT_EQ(a.json.at("key"), "one");
  EXPECT_EQ(a.json.at("created_at"), one.at("created_at"));
  // Strictly greater, although the test does not move the clock between the writes. An equal stamp
  // would hide the edit from the stale check and leave the script's address as it was.
  EXPECT_GT(a.json.at("updated_at").as_int64(), one.at("updated_at").as_int64());
  EXPECT_EQ(as("GET", typePath(one)).json.at("name"), "One b");
}

// A check for a free key followed by an insert could let two requests through at once. In each
// round the threads clash in one value only, so the refusals must name exactly that one.
TEST_F(FieldTypesTest, RacingCreationsOfOneKeyGiveOneType) {
  constexpr int kThreads = 6;
  for (const char* clash : {"key", "tag"}) {
    SCOPED_TRACE(clash);
    // The latch holds the threads until the last one has built its body, so that the requests
    // start as close together as possible.
    std::latch start(kThreads);
    // Sized before the threads start: each writes only its own slot and the vector does not grow,
    // so no lock is needed.
    std::vector<Answer> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop goes on changing t; what is captured by
      // reference lives until the joins below.
      threads.emplace_back([&, t] {
        object o{{"name", "Race"}};
        // In the tag round the keys race-0 to race-5 differ and the tag is shared; in the key
        // round it is the other way about. No value of the second round repeats one stored in the
        // first.
        if (std::string(clash) == "tag") {
          o["key"] = "race-" + std::to_string(t);
          o["tag"] = "race-tag";
        } else {
          o["key"] = "race-key";
          o["tag"] = "race-key-" + std::to_string(t);
        }
        start.arrive_and_wait();
        answers[t] = as("POST", "/api/v1/field-types", body(o));
      });
    }
    for (auto& t : threads) t.join();
    int created = 0;
    for (const Answer& a : answers) {
      if (a.status == 201) {
        ++created;
        continue;
      }
      EXPECT_EQ(a.status, 409) << a.body;
      // The losers must get the ordinary clash answer, keyTaken or tagTaken by round, and not a
      // server error.
      EXPECT_EQ(a.code(), std::string("fieldType.") + clash + "Taken");
    }
    EXPECT_EQ(created, 1);
  }
}

TEST_F(FieldTypesTest, TypesInUseAreKept) {
  const object days = createType({{"name", "Days"}});
  // The form is not published yet; use in a draft is enough to protect the type.
  const std::string form = createForm("Booking", draftUsing({{"days", "text"}}));

  auto a = as("DELETE", typePath(days));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "fieldType.inUse");
  EXPECT_EQ(a.json.at("error"), "still used by: Booking");
  EXPECT_EQ(a.json.at("params").at("forms"), "Booking");
  // The field in the form has text written into its own definition, so a change to number would no
  // longer match it.
  a = as("PUT", typePath(days), body(object{{"value_type", "number"}}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "fieldType.valueTypeInUse");
  EXPECT_EQ(as("GET", typePath(days)).json.at("forms"), boost::json::parse(R"(["Booking"])"));
  // Other changes pass while it is used.
  EXPECT_EQ(as("PUT", typePath(days), body(object{{"name", "Weekdays"}})).status, 200);

  // Published as version 1, then dropped from the draft and version 2: only
  // an older version uses it, which protects nothing.
  ASSERT_EQ(as("POST", form + "/publish").status, 200);
  // The draft no longer uses the type, but version 1 is still the published one, so Booking stays
  // in the list until the next publish.
  setDraft(form, kPlainDraft);
  EXPECT_EQ(as("GET", typePath(days)).json.at("forms"), boost::json::parse(R"(["Booking"])"));
  ASSERT_EQ(as("POST", form + "/publish").status, 200);
  EXPECT_EQ(as("GET", typePath(days)).json.at("forms"), boost::json::array{});
  // The same change was refused above; now that neither the draft nor the current version uses the
  // type, it passes, and so does the deletion.
  a = as("PUT", typePath(days), body(object{{"value_type", "number"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("value_type"), "number");
  EXPECT_EQ(as("DELETE", typePath(days)).status, 204);
  // A second deletion finds nothing and says so, instead of repeating the 204.
  EXPECT_EQ(as("DELETE", typePath(days)).status, 404);
}

TEST_F(FieldTypesTest, PublishProblemsOfCustomFields) {
  createType({{"name", "Days"}, {"value_type", "list"}});
  // Saving the draft succeeds even though nope does not exist; custom types are checked at the
  // publish. The three fields are an unknown type, a known one with the wrong value type, and a
  // matching one.
  const std::string form =
      createForm("F", draftUsing({{"nope", "text"}, {"days", "text"}, {"days", "list"}}));
  const auto a = as("POST", form + "/publish");
  ASSERT_EQ(a.status, 422) << a.body;
  const auto& problems = a.json.at("problems").as_array();
  // Both faulty fields are reported in one answer, in field order, and f3 is not among them
  // because list matches the type.
  ASSERT_EQ(problems.size(), 2u) << a.body;
  EXPECT_EQ(problems[0],
            boost::json::parse(
                R"({"code":"form.customTypeMissing",)"
                R"x("error":"field type \"nope\" does not exist (anymore)",)x"
                R"("field":"f1","step":"s1","params":{"label":"Field 1","type":"nope"}})"));
  // The type was created with list, while field f2 says text.
  EXPECT_EQ(problems[1].at("code"), "form.customValueTypeChanged");
  EXPECT_EQ(problems[1].at("field"), "f2");
  EXPECT_EQ(problems[1].at("params"), boost::json::parse(R"({"label":"Field 2"})"));
}

// The definition names days twice and gone once. The map is keyed by type, so days appears once,
// and gone is left out without an error because no such type exists.
TEST_F(FieldTypesTest, PublicMapListsEachKnownTypeOnce) {
  const object days = createType({{"name", "Days"}});
  const forms::Definition def =
      forms::Parse(draftUsing({{"days", "text"}, {"gone", "text"}, {"days", "text"}}));
  // Calls the function directly with a hand-made request, so the base of the addresses depends on
  // just the Host and the headers given.
  const auto mapFor = [&](std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r;
    r.setRemote("127.0.0.1", 5000);
    r.headers().set("Host", "forms.example");
    for (const auto& [k, v] : headers) r.headers().set(k, v);
    return srv->publicFieldTypes(r, def);
  };
  // The address carries the update stamp, so an edited script gets a new address and a cached old
  // copy is not used.
  const std::string url = "/fields/days.js?v=" + std::to_string(days.at("updated_at").as_int64());
  EXPECT_EQ(mapFor({}), (object{{"days", object{{"tag", "vl-days"},
                                                {"value_type", "text"},
                                                {"url", "http://forms.example" + url}}}}));
  // The forwarded scheme replaces http in the address; host and path stay the same.
  EXPECT_EQ(mapFor({{"X-Forwarded-Proto", "https"}}).at("days").at("url").as_string(),
            "https://forms.example" + url);
  // With no known type in the form the result is null and not an empty object.
  EXPECT_TRUE(srv->publicFieldTypes(http::Request(), forms::Parse(draftUsing({{"gone", "text"}})))
                  .is_null());
}

TEST_F(FieldTypesTest, ServedScriptsAndTheirCaching) {
  const object t = createType({{"name", "Days"}, {"code", "customElements.define('vl-days', X);"}});
  const std::string stamp = std::to_string(t.at("updated_at").as_int64());
  struct Case {
    std::string target;
    std::string wantCache;
  };
  // The long lifetime, 365 * 24 * 3600 = 31536000 seconds, is given only when v equals the current
  // stamp. With no stamp or an older one the current script is still served, but for a minute: the
  // content behind such an address can change with the next edit.
  const Case cases[] = {
      {"/fields/days.js", "public, max-age=60"},
      {"/fields/days.js?v=" + stamp, "public, max-age=31536000, immutable"},
      {"/fields/days.js?v=" + std::to_string(t.at("updated_at").as_int64() - 1),
       "public, max-age=60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Sent without a session or token, since pages that show a form load the script as visitors.
    // The allowed origin of * lets pages of other sites load it too.
    const auto a = call("GET", c.target);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "customElements.define('vl-days', X);");
    EXPECT_EQ(a.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.headers.get("Cache-Control"), c.wantCache);
  }
  // An upper-case key, a missing ending, an unknown key and an empty one get the same plain
  // answer, which also lacks the cross-origin header of a served script.
  for (const char* target : {"/fields/Bad.js", "/fields/days", "/fields/none.js", "/fields/.js"}) {
    SCOPED_TRACE(target);
    const auto a = call("GET", target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(a.headers.has("Access-Control-Allow-Origin"));
  }
}

// Whoever writes a field type's script acts with the rights of every
// administrator who opens a form that uses it: only a session or a token of
// remote administration may write one. A write token still reads, uses and
// deletes the types.
TEST_F(FieldTypesTest, OnlyASessionOrARemoteTokenWritesScripts) {
  const object t = createType({{"name", "Days"}, {"code", "customElements.define('vl-days', X);"}});
  const std::string stamp = std::to_string(t.at("updated_at").as_int64());
  // This token and the remote one below differ, apart from their names, only in the third
  // argument, so that value decides who may write scripts.
  const std::string writer = st->CreateAPIToken("writer", true, "", 0).secret;
  const std::string planted = "fetch('/api/v1/tokens', {method: 'POST'});";
  struct Case {
    std::string method, target;
    object in;
  };
  // The three routes that take in code: creating, previewing and editing. A new route that accepts
  // a script belongs in this list.
  const Case refused[] = {
      {"POST", "/api/v1/field-types", {{"name", "Planted"}, {"code", planted}}},
      {"POST", "/api/v1/field-types/preview", {{"code", planted}}},
      {"PUT", typePath(t), {{"name", "Days"}, {"code", planted}, {"base_updated_at", stamp}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto a = call(c.method, c.target, body(c.in), bearer(writer));
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_EQ(a.json.at("code").as_string(), "auth.sessionRequired");
  }
  // Reads the script back to show that the refused edit did not reach the store before the answer
  // was sent.
  EXPECT_EQ(call("GET", "/fields/days.js").body, "customElements.define('vl-days', X);");
  const auto listed = call("GET", "/api/v1/field-types", "", bearer(writer));
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Still one type, so the refused creation left nothing behind.
  ASSERT_EQ(listed.json.as_array().size(), 1u);
  EXPECT_EQ(call("GET", typePath(t), "", bearer(writer)).status, 200);

  const std::string remote = st->CreateAPIToken("remote", true, "remote", 0).secret;
  const auto made =
      call("POST", "/api/v1/field-types",
           body(object{{"name", "Weeks"}, {"code", "customElements.define('vl-weeks', X);"}}),
           bearer(remote));
  ASSERT_EQ(made.status, 201) << made.body;
  // The preview also serves a script from this server, so it follows the same rule as the creation
  // and is open to this token.
  EXPECT_EQ(
      call("POST", "/api/v1/field-types/preview", body(object{{"code", "1;"}}), bearer(remote))
          .status,
      200);
  // The write token deletes a type that the other token made: deleting brings in no new script.
  EXPECT_EQ(call("DELETE", typePath(made.json.as_object()), "", bearer(writer)).status, 204);
}

TEST_F(FieldTypesTest, PreviewsLiveTenMinutesAndFifty) {
  const auto preview = [&](const std::string& code) {
    const auto a = as("POST", "/api/v1/field-types/preview", body(object{{"code", code}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return std::string(a.json.at("url").as_string());
  };
  // Empty code is accepted and served as an empty script, not taken for a missing preview.
  const std::string first = preview("");
  // The name in the address is 32 characters long, between /fields/preview/ and .js.
  ASSERT_EQ(first.size(), std::string("/fields/preview/.js").size() + 32);
  auto a = call("GET", first);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
  // Cutting off the last three characters removes .js, and without that ending the preview is not
  // found.
  EXPECT_EQ(call("GET", first.substr(0, first.size() - 3)).status, 404);

  // The end is inclusive: a preview is still served exactly 600 seconds after its creation and
  // gone at 601.
  clock += 600;
  EXPECT_EQ(call("GET", first).status, 200);
  clock += 1;
  a = call("GET", first);
  EXPECT_EQ(a.status, 404);
  EXPECT_FALSE(a.headers.has("Access-Control-Allow-Origin"));

  // Fifty in the store; the next one pushes out the one that expires first.
  std::vector<std::string> urls;
  for (int i = 0; i < 50; ++i) {
    urls.push_back(preview("p" + std::to_string(i)));
    // A step of one second gives the previews different expiry times, so it is clear that p0 goes
    // first. The 50 seconds in total stay far below the 600, so p0 can vanish only because of the
    // number of previews.
    clock += 1;
  }
  // Proves that fifty fit, and this read does not save p0: what counts is the expiry time, not the
  // last use.
  EXPECT_EQ(call("GET", urls[0]).body, "p0");
  const std::string last = preview("p50");
  EXPECT_EQ(call("GET", urls[0]).status, 404);
  // Only one preview had to make room; the next oldest and the newest are both still there.
  EXPECT_EQ(call("GET", urls[1]).body, "p1");
  EXPECT_EQ(call("GET", last).body, "p50");
}

}  // namespace
}  // namespace velmora::server
