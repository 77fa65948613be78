// The public form road through the whole front, on a real server over a
// temporary data directory with a clock the tests move: the form a page
// fetches, the refusals of a submission in their order, rate limits, the
// last places of a limited form under racing submissions, and file uploads
// from the multipart body to the submission's folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include <boost/json.hpp>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/inprocess.hpp"
#include "http/server.hpp"
#include "json/writer.hpp"
#include "server/server.hpp"
#include "server/server_testing.hpp"
#include "server/submissions/public.hpp"
#include "server/submissions/uploads.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"
#include "util/log_capture.hpp"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::object;
using boost::json::value;

constexpr std::string_view kBoundary = "----vlBoundary7MA4YWxk";
// The length is given because the data holds zero bytes: built from the bare literal, the string
// would end after the 8-byte PNG signature. Uploads use it where the stored type has to come from
// the content.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1", 20);

// One part of a multipart body.
struct Part {
  // The defaults let a plain field be written as {"submission", text} and a file as {"file:cv",
  // data, "cv.pdf"}. The type counts only together with a file name, as multipart() writes no
  // Content-Type line otherwise.
  Part(std::string n, std::string c, std::string f = "", std::string t = "application/octet-stream")
      : name(std::move(n)), content(std::move(c)), fileName(std::move(f)), type(std::move(t)) {}
  std::string name;
  std::string content;
  std::string fileName;  // empty: no file name
  std::string type;
};

// Names and file names go into the header unescaped, so a test can send backslashes such as those
// in C:\a\b\r.pdf just as they are. Parts keep the order of the vector, which matters because the
// server wants "submission" first.
std::string multipart(const std::vector<Part>& parts, bool close = true) {
  std::string b;
  for (const Part& p : parts) {
    b += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name +
         "\"";
    if (!p.fileName.empty()) b += "; filename=\"" + p.fileName + "\"";
    b += "\r\n";
    if (!p.fileName.empty()) b += "Content-Type: " + p.type + "\r\n";
    // The empty line ends the part's headers. The line break after the content belongs to the next
    // delimiter, not to the content, so a file of 524288 bytes arrives as exactly 524288 bytes and
    // the size limits can be tested to the byte.
    b += "\r\n" + p.content + "\r\n";
  }
  if (close) b += "--" + std::string(kBoundary) + "--\r\n";
  return b;
}

// The field "name" (required), two file fields (one with a nested key, one
// limited to half a megabyte), a text field, and a second step; texts in
// German.
std::string contactForm(std::int64_t maxSubmissions = 0) {
  forms::Definition d = forms::NewIn("de");
  // Zero means no limit, and the fetched form then has null for "limit". Any test about places
  // passes a positive number.
  d.Settings.MaxSubmissions = maxSubmissions;
  // The name is set so that the fetch test can show that step names are left out of the public
  // definition.
  d.Steps[0].Name = "Internal step name";
  auto field = [](std::string id, std::string type, std::string key) {
    forms::Field f;
    f.ID = std::move(id);
    f.Type = std::move(type);
    f.Key = std::move(key);
    f.Label = f.ID;
    return f;
  };
  forms::Field name = field("name", "text", "name");
  name.Required = true;
  forms::Field small = field("small", "file", "small");
  // Half a megabyte is 524288 bytes here, so the limit is counted in units of 1024 × 1024.
  small.MaxSizeMB = 0.5;
  // The order matters: tests reach the required field as Steps[0].Fields[0]. Keys and ids differ
  // on purpose for "cv": an upload part is named after the id, as "file:cv", while the stored data
  // follows the key and nests the value under docs, then cv.
  d.Steps[0].Fields = {name, field("cv", "file", "docs.cv"), small, field("note", "text", "note")};
  forms::Step second;
  second.ID = "s2";
  second.Name = "Second";
  second.Fields = {field("age", "number", "age")};
  d.Steps.push_back(second);
  return json::encode(d);
}

class PublicRoad : public ::testing::Test {
 protected:
  // Creates and publishes a form; returns its id.
  std::int64_t publish(const std::string& key, const std::string& definition) {
    // A form starts as a draft and gets version 1 by being published. The returned id serves for
    // looking into the store, while the public addresses use the key.
    const store::Form f = st->CreateForm(key, "Form " + key, definition, "admin");
    st->PublishForm(f.ID, definition, f.DraftUpdatedAt, "admin");
    return f.ID;
  }

  // A fetch is more than a read: it hands out a start token stamped with the test clock and counts
  // a view for the client. submit() fetches too, so submissions add to the views.
  http::Recorded fetch(const std::string& key) {
    http::Call c;
    c.target = "/api/v1/public/forms/" + key;
    return ts.call(std::move(c));
  }
  // The start token of a fresh fetch.
  std::string started(const std::string& key) {
    const auto r = fetch(key);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(boost::json::parse(r.body).at("started").as_string());
  }
  // With no content type given, the header announces multipart with the shared boundary. The
  // address decides whose rate limit and upload slots a request uses, so tests that send a lot, or
  // race, give their requests different ones.
  http::Recorded send(const std::string& key, std::string body, const std::string& ip = "10.0.0.1",
                      std::string contentType = "") {
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/public/forms/" + key + "/submissions";
    c.headers = {{"Content-Type", contentType.empty()
                                      ? "multipart/form-data; boundary=" + std::string(kBoundary)
                                      : contentType}};
    c.body = std::move(body);
    c.remoteIP = ip;
    return ts.call(std::move(c));
  }
  // A submission of these answers with a token fetched 3 seconds earlier.
  http::Recorded submit(const std::string& key, object answers, std::vector<Part> files = {},
                        const std::string& ip = "10.0.0.1") {
    // The token has to be fetched before the clock moves, since its age is what the server checks.
    // 3000 ms is the smallest age that passes: 2999 ms is still refused as too fast.
    object body{{"started", started(key)}, {"answers", std::move(answers)}};
    clock.ms += 3000;
    std::vector<Part> parts{{"submission", boost::json::serialize(body)}};
    // Files go after the JSON part, because a body that starts with anything but "submission" is
    // refused.
    parts.insert(parts.end(), files.begin(), files.end());
    return send(key, multipart(parts), ip);
  }

  std::vector<std::string> uploadFolders() {
    std::vector<std::string> out;
    std::error_code ec;
    // Uploads are received in folders whose names start with ".upload-". With the error code
    // given, a missing "files" folder yields an empty list instead of an exception, so this also
    // works before any upload has been made.
    for (const auto& e : fs::directory_iterator(ts.dir() / "files", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".upload-")) out.push_back(name);
    }
    return out;
  }

  // Members are built in the order of their declaration and destroyed in reverse: the clock has to
  // come before the server that is built from it, and the two pointers after the server they are
  // taken from.
  testing::ManualClock clock;
  testing::TestServer ts{clock};
  store::Store* const st = &ts.store();
  Server* const srv = &ts.server();
};

// A body that does not parse becomes null, and a following at() then throws and fails the test.
// The name does not hide the namespace json: before "::" only namespaces and types are looked up,
// so json::encode still works below.
value json(const http::Recorded& r) {
  boost::system::error_code ec;
  value v = boost::json::parse(r.body, ec);
  return ec ? value() : v;
}

// Gives an empty string when the body is no object or has no "code" string, so a wrong kind of
// answer shows up as a failed comparison and not as an exception.
std::string code(const http::Recorded& r) {
  const value v = json(r);
  const auto* c = v.is_object() ? v.as_object().if_contains("code") : nullptr;
  return c && c->is_string() ? std::string(c->as_string()) : "";
}

// ---- The form a page fetches ----

TEST_F(PublicRoad, FetchServesThePublishedForm) {
  publish("contact", contactForm(3));
  const auto r = fetch("contact");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
  const object a = json(r).as_object();
  EXPECT_EQ(a.at("key"), "contact");
  EXPECT_EQ(a.at("name"), "Form contact");
  EXPECT_EQ(a.at("version"), 1);
  // at() throws for a missing member, so these lines ask for more than emptiness: the member has
  // to be there and hold null.
  EXPECT_EQ(a.at("theme"), nullptr);
  EXPECT_EQ(a.at("field_types"), nullptr);
  EXPECT_EQ(a.at("live"),
            (object{{"steps", boost::json::array()}, {"fields", boost::json::array()}}));
  EXPECT_EQ(a.at("limit"), (object{{"max", 3}, {"remaining", 3}, {"full", false}}));
  // The token depends on the form's key and the time alone. As the manual clock stands still
  // between the fetch and this line, making it again gives the same text.
  EXPECT_EQ(std::string(a.at("started").as_string()), srv->startToken("contact", srv->now()));
  for (const auto& step : a.at("definition").at("steps").as_array()) {
    EXPECT_FALSE(step.as_object().contains("name")) << step;
  }
  EXPECT_EQ(a.at("definition").at("steps").at(0).at("fields").at(0).at("id"), "name");
  // Members in byte order, as a map is written.
  EXPECT_TRUE(r.body.starts_with(R"({"definition":)")) << r.body.substr(0, 40);

  // No limit: null.
  publish("open", contactForm());
  EXPECT_EQ(json(fetch("open")).at("limit"), nullptr);
}

TEST_F(PublicRoad, FormsThatAreNotPublicAreUnavailable) {
  st->CreateForm("draft-only", "Draft", contactForm(), "admin");
  // The third form is published but meant for polls, so being published is not enough to be
  // reachable on this road.
  forms::Definition poll = forms::Parse(contactForm());
  poll.Settings.Usage = "poll";
  publish("for-polls", json::encode(poll));
  for (const std::string key : {"unknown", "draft-only", "for-polls"}) {
    SCOPED_TRACE(key);
    const auto r = fetch(key);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(code(r), "submission.formUnavailable");
    EXPECT_EQ(json(r).at("error"), "this form is not available");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
    // The submission endpoint says the same, whatever version is asked for.
    const std::string token = srv->startToken(key, srv->now() - std::chrono::seconds(5));
    // The token is made for this very key and is 5 seconds old, so it could not be the reason for
    // a refusal. Version 1 does exist for "for-polls", and the answer is still 404.
    const auto s = send(key, multipart({{"submission", R"({"version":1,"started":")" + token +
                                                           R"(","answers":{"name":"x"}})"}}));
    EXPECT_EQ(s.status, 404) << s.body;
    EXPECT_EQ(code(s), "submission.formUnavailable");
  }
}

TEST_F(PublicRoad, ViewsAndCompletionsAreCounted) {
  const std::int64_t id = publish("contact", contactForm());
  // Past 3 × 20 fetches from one client the form is still served, but no
  // more views are counted.
  for (int i = 0; i < 61; ++i) ASSERT_EQ(fetch("contact").status, 200);
  // 61 fetches were served but 60 views counted. The two submissions below fetch a token each from
  // the same client, which is why the count still has to be 60 after them.
  EXPECT_EQ(st->FormStats(id, 1).back().Views, 60);
  EXPECT_EQ(submit("contact", {{"name", "A"}}).status, 201);
  // A refused submission is no completion: of the two sent here, one counts.
  EXPECT_EQ(submit("contact", {{"name", ""}}).status, 422);
  const store::DayStats day = st->FormStats(id, 1).back();
  EXPECT_EQ(day.Views, 60);
  EXPECT_EQ(day.Completes, 1);
}

// ---- Refusals of a submission ----

TEST_F(PublicRoad, SubmissionRefusals) {
  const std::int64_t id = publish("contact", contactForm());
  const std::string token = started("contact");
  clock.ms += 3000;
  const std::string good = R"({"started":")" + token + R"(","answers":{"name":"Ada"}})";
  // Two tokens at the edges: one of age zero, which is too fast, and one of 25 hours, which has
  // expired. Both are genuine, so the time alone decides about them.
  const std::string fresh = srv->startToken("contact", srv->now());
  const std::string old = srv->startToken("contact", srv->now() - std::chrono::hours(25));
  const std::string whole = multipart({{"submission", good}});
  // Cut inside the JSON: the closing line and boundary are 30 bytes.
  const std::string cut = whole.substr(0, whole.size() - 35);
  struct Case {
    std::string name;
    std::string body;
    std::string contentType;
    int wantStatus;
    std::string wantCode;
    std::string wantError;
  };
  // The cases also fix the order of the checks. Those with a wrong JSON type carry the token "x"
  // and are still refused for the JSON, so reading comes before the token. Those with a bad token
  // have no answers and get 400 rather than 422, so the token comes before the fields. With the
  // last send below, 14 requests come from one client, under its limit of 20.
  const Case cases[] = {
      {"not multipart", good, "application/json", 400, "submission.invalidBody",
       "expected multipart/form-data"},
      {"a file first", multipart({{"file:cv", "%PDF-", "cv.pdf"}, {"submission", good}}), "", 400,
       "submission.invalidBody", "the part \"submission\" has to come first"},
      {"another name first", multipart({{"sub", good}}), "", 400, "submission.invalidBody",
       "the part \"submission\" has to come first"},
      {"no part at all", "--" + std::string(kBoundary) + "--\r\n", "", 400,
       "submission.invalidBody", "the part \"submission\" has to come first"},
      {"JSON that does not read", multipart({{"submission", "{\"started\":"}}), "", 400,
       "submission.invalidBody", "invalid submission JSON"},
      {"a number among hidden values",
       multipart({{"submission", R"({"started":"x","hidden":{"a":1}})"}}), "", 400,
       "submission.invalidBody", "invalid submission JSON"},
      {"a step that is no whole number",
       multipart({{"submission", R"({"started":"x","step":1.5})"}}), "", 400,
       "submission.invalidBody", "invalid submission JSON"},
      {"JSON over 4 MiB",
       multipart({{"submission", R"({"started":")" + std::string(4 << 20, 'a') + "\"}"}}), "", 400,
       "submission.invalidBody", "invalid submission JSON"},
      {"too fast", multipart({{"submission", R"({"started":")" + fresh + R"("})"}}), "", 400,
       "submission.tooFast", "submitted too fast"},
      {"expired", multipart({{"submission", R"({"started":")" + old + R"("})"}}), "", 400,
       "submission.startExpired", "the form was open too long – please load it again"},
      {"forged", multipart({{"submission", R"({"started":"1.AAAA"})"}}), "", 400,
       "submission.startInvalid", "the form has to be loaded again"},
      {"a token of another form",
       multipart({{"submission",
                   R"({"started":")" +
                       srv->startToken("other", srv->now() - std::chrono::seconds(5)) + R"("})"}}),
       "", 400, "submission.startInvalid", "the form has to be loaded again"},
      {"body cut off in the JSON part", cut, "", 400, "submission.invalidBody",
       "invalid submission JSON"},
  };
  // The capture starts after the setup, so the number of lines can be compared with the number of
  // cases.
  util::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = send("contact", c.body, "10.0.0.1", c.contentType);
    EXPECT_EQ(r.status, c.wantStatus) << r.body;
    EXPECT_EQ(code(r), c.wantCode);
    EXPECT_EQ(json(r).at("error"), c.wantError.c_str());
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(st->SubmissionIDs(id).size(), 0u);
  // Each refusal is logged once.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  // The line ends with a space because the list of field errors that follows the code is empty
  // here. A refusal with 422 fills it, as in "name:required".
  EXPECT_EQ(lines[0], "submission rejected: form=contact status=400 code=submission.invalidBody ");
  // Unknown keys are ignored; the token then still passes.
  const auto r = send("contact", multipart({{"submission", R"({"unknown":[1],"started":")" + token +
                                                               R"(","answers":{"name":"A"}})"}}));
  EXPECT_EQ(r.status, 201) << r.body;
}

TEST_F(PublicRoad, HoneypotPretendsSuccess) {
  const std::int64_t id = publish("contact", contactForm());
  util::LogCapture log;
  // Even with a forged token, for a form that does not exist.
  for (const std::string key : {"contact", "nowhere"}) {
    const auto r =
        send(key, multipart({{"submission", R"({"website":"spam.example","started":"forged"})"}}));
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
  // The pretended success leaves no trace in the store or the log. As the key "nowhere" and the
  // forged token get 201 as well, this check has to run before the form is looked up and before
  // the token is verified.
  EXPECT_EQ(st->SubmissionIDs(id).size(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PublicRoad, StoredAfterTheMinimumTime) {
  const std::int64_t id = publish("contact", contactForm());
  const std::string token = started("contact");
  // The body carries more than is kept. From "utm" only the source remains, without its prefix:
  // "medium" is empty and "x" is not known. The page address loses its user and password, the
  // parameter a=1 and the fragment. "ctx" does not show up in the stored meta data.
  const std::string body = multipart(
      {{"submission",
        R"({"started":")" + token +
            R"(","answers":{"name":"Ada","age":"36"},"utm":{"utm_source":"news",)"
            R"("medium":"","x":"y"},"page":"https://u:p@example.com/p?utm_source=n&a=1#f",)"
            R"("ctx":{"d":"mobile"}})"}});
  // The same body is sent twice around the limit: at an age of 2999 ms it is refused, one
  // millisecond later it is stored. The refusal does not use up the token.
  clock.ms += 2999;
  EXPECT_EQ(code(send("contact", body)), "submission.tooFast");
  clock.ms += 1;
  const auto r = send("contact", body);
  ASSERT_EQ(r.status, 201) << r.body;
  const object a = json(r).as_object();
  EXPECT_EQ(a.at("ok"), true);
  const std::string sid(a.at("id").as_string());
  EXPECT_TRUE(store::ValidID(sid, "s_")) << sid;
  const store::Submission s = st->GetSubmission(sid);
  EXPECT_EQ(s.FormID, id);
  EXPECT_EQ(s.Status, "complete");
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(boost::json::parse(s.Data.text).at("name"), "Ada");
  EXPECT_EQ(
      boost::json::parse(s.Meta.text),
      boost::json::parse(R"({"end":null,"hidden":{},"page":"https://example.com/p?utm_source=n",)"
                         R"("utm":{"source":"news"}})"));
  EXPECT_EQ(json(fetch("contact")).at("limit"), nullptr);
}

TEST_F(PublicRoad, FieldErrorsInTheVisitorsLanguage) {
  publish("contact", contactForm());
  util::LogCapture log;
  // The two bad answers lie in different steps, so both steps are checked in one go, and the
  // errors come in the order of the form. The number of errors also appears in the English "error"
  // text.
  const auto r = submit("contact", {{"name", ""}, {"age", "many"}});
  ASSERT_EQ(r.status, 422) << r.body;
  const object a = json(r).as_object();
  EXPECT_EQ(a.at("code"), "submission.invalid");
  EXPECT_EQ(a.at("error"), "2 answer(s) need attention");
  const auto& errs = a.at("errors").as_array();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].at("field"), "name");
  EXPECT_EQ(errs[0].at("code"), "required");
  EXPECT_EQ(errs[0].at("message"), forms::TextsFor("de").at("required").c_str());
  // Without this line the check above would prove little: if both languages had the same text, a
  // message in the wrong one would pass too.
  EXPECT_NE(errs[0].at("message"), forms::TextsFor("en").at("required").c_str());
  EXPECT_EQ(errs[1].at("field"), "age");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"submission rejected: form=contact status=422 "
                                      "code=submission.invalid name:required age:invalid_number"}));
  // Nothing of the refused submission stays: no row, no upload folder.
  EXPECT_TRUE(uploadFolders().empty());
}

TEST_F(PublicRoad, VersionAskedForOrTheLatest) {
  const std::int64_t id = publish("contact", contactForm());
  // Version 2 no longer requires the name.
  forms::Definition v2 = forms::Parse(contactForm());
  v2.Steps[0].Fields[0].Required = false;
  // The draft is replaced and then published from what the store returned, with the time stamp of
  // this update and not that of the first draft. Publishing makes it version 2, while version 1
  // stays available.
  const store::Form f = st->UpdateForm(id, [&] {
    store::FormUpdate u;
    u.Draft = json::encode(v2);
    u.By = "admin";
    return u;
  }());
  st->PublishForm(id, f.Draft.text, f.DraftUpdatedAt, "admin");
  struct Case {
    int version;
    int wantStatus;
    int wantVersion;
  };
  // Version 1 still requires the name, so empty answers get 422, and version 2 accepts them. 0, -1
  // and 99 name no existing version and fall back to the latest, which is 2. A wanted version of 0
  // belongs to the refused case, where it is not compared.
  const Case cases[] = {{1, 422, 0}, {2, 201, 2}, {0, 201, 2}, {-1, 201, 2}, {99, 201, 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    object body{{"version", c.version}, {"started", started("contact")}, {"answers", object()}};
    clock.ms += 3000;
    const auto r = send("contact", multipart({{"submission", boost::json::serialize(body)}}),
                        "10.0.5." + std::to_string(++n));
    ASSERT_EQ(r.status, c.wantStatus) << r.body;
    if (c.wantStatus != 201) continue;
    EXPECT_EQ(st->GetSubmission(std::string(json(r).at("id").as_string())).Version, c.wantVersion);
  }
}

TEST_F(PublicRoad, RateLimitPerClientAndForm) {
  const std::int64_t id = publish("contact", contactForm());
  // Each submission moves the clock by 3 seconds, so the 21st is sent 60 seconds after the first
  // and is still refused. The limit therefore looks back over at least that time.
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(submit("contact", {{"name", "A"}}).status, 201);
  }
  const auto r = submit("contact", {{"name", "A"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(code(r), "submission.tooMany");
  EXPECT_EQ(json(r).at("error"), "too many submissions – please try again later");
  // Another client is not held back.
  EXPECT_EQ(submit("contact", {{"name", "A"}}, {}, "10.0.0.2").status, 201);
  // 20 from the first client and one from the second; the refused one is not stored.
  EXPECT_EQ(st->CountComplete(id), 21);
}

TEST_F(PublicRoad, DiscardingEndingStoresNothing) {
  forms::Definition d = forms::Parse(contactForm());
  forms::End end;
  end.ID = "bye";
  end.Discard = true;
  end.Thanks.Mode = "message";
  d.Ends.push_back(end);
  forms::Jump j;
  // The rule sends a visitor who answers "nobody" from the first step straight to the ending
  // "bye", past the second step. Any other name would take the normal way and be stored.
  j.If.Rules = {forms::Rule{"name", "eq", "nobody"}};
  j.To = "end:bye";
  d.Steps[0].Jumps.push_back(j);
  const std::int64_t id = publish("contact", json::encode(d));
  const auto r = submit("contact", {{"name", "nobody"}});
  ASSERT_EQ(r.status, 201) << r.body;
  // The visitor still gets 201 and the ending to show, but no id, since there is no stored
  // submission it could name.
  EXPECT_EQ(json(r), boost::json::parse(R"({"discarded":true,"end":"bye","ok":true})"));
  EXPECT_EQ(st->SubmissionIDs(id).size(), 0u);
}

// ---- Submission limits ----

TEST_F(PublicRoad, LastPlaceGoesOnce) {
  const std::int64_t id = publish("contact", contactForm(1));
  const std::string token = started("contact");
  clock.ms += 3000;
  // Both threads send the same body with the same token, since a token may be used more than once.
  // They come from different addresses, so the limit of places is the only thing that can tell
  // them apart.
  const std::string body =
      multipart({{"submission", R"({"started":")" + token + R"(","answers":{"name":"A"}})"}});
  // The latch holds each thread until both have arrived, so the two requests start close together
  // and really compete for the place.
  std::latch go(2);
  http::Recorded got[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, as the loop goes on changing its own. Each thread writes to
    // its own element of the results, which are read after the join, so they need no lock.
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      got[i] = send("contact", body, "10.0.1." + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  // Which thread wins is open, so the two statuses are compared without regard to their order.
  std::multiset<int> statuses{got[0].status, got[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{201, 409}));
  const http::Recorded& full = got[0].status == 409 ? got[0] : got[1];
  EXPECT_EQ(json(full), boost::json::parse(R"({"code":"submission.full","error":"all places are )"
                                           R"(taken – this form accepts no more submissions",)"
                                           R"("params":{"max":1}})"));
  EXPECT_EQ(st->CountComplete(id), 1);
  // Locks are kept per form only while somebody uses them. An entry left behind would make the
  // table grow with each form that has a limit.
  EXPECT_EQ(srv->publicRoad.limitMu.size(), 0u);
  EXPECT_EQ(json(fetch("contact")).at("limit"),
            (object{{"max", 1}, {"remaining", 0}, {"full", true}}));

  // Deleting the stored submission frees the place.
  st->DeleteSubmissions(id, st->SubmissionIDs(id), "manual", "admin");
  // The places are counted from the stored submissions, so one deleted submission makes room for
  // exactly one new one.
  EXPECT_EQ(submit("contact", {{"name", "B"}}, {}, "10.0.2.1").status, 201);
}

TEST_F(PublicRoad, FiftyRacersForTenPlaces) {
  const std::int64_t id = publish("contact", contactForm(10));
  const std::string token = started("contact");
  clock.ms += 3000;
  const std::string body =
      multipart({{"submission", R"({"started":")" + token + R"(","answers":{"name":"A"}})"}});
  constexpr int kRacers = 50;
  std::latch go(kRacers);
  // The vectors have their full size before the threads start: each thread fills its own element,
  // and nothing is moved in memory meanwhile.
  std::vector<int> statuses(kRacers);
  std::vector<std::string> codes(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      const auto r = send("contact", body, "10.0.3." + std::to_string(i));
      statuses[i] = r.status;
      codes[i] = code(r);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(st->CountComplete(id), 10);
  // Stored rows and 201 answers have to agree at 10 each. More rows would mean that the limit was
  // passed, fewer rows that a visitor was told of a success that did not happen. The other 40 have
  // to be told that the form is full.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 10);
  for (int i = 0; i < kRacers; ++i) {
    if (statuses[i] == 201) continue;
    SCOPED_TRACE(i);
    // Without files, no racer needs an upload slot.
    EXPECT_TRUE(statuses[i] == 409 && codes[i] == "submission.full")
        << statuses[i] << " " << codes[i];
  }
  EXPECT_EQ(srv->publicRoad.limitMu.size(), 0u);
  EXPECT_TRUE(uploadFolders().empty());
}

TEST_F(PublicRoad, LastPlaceLockIsPerForm) {
  const std::int64_t a = publish("a", contactForm(5));
  publish("b", contactForm(5));
  // While one form's last place is being decided, another form's
  // submissions go through.
  auto held = srv->publicRoad.limitMu.lock(a);
  // This runs on the thread that holds the lock of form "a". If both forms shared a lock, the call
  // would wait for itself and the test would hang.
  EXPECT_EQ(submit("b", {{"name", "B"}}).status, 201);
  // The thread may reach the lock before or after the release; both ways it has to end with 201.
  // submit() moves the clock, so the main thread leaves the clock alone until the join.
  std::thread waiting([&] { EXPECT_EQ(submit("a", {{"name", "A"}}, {}, "10.0.0.9").status, 201); });
  held.release();
  waiting.join();
  EXPECT_EQ(st->CountComplete(a), 1);
}

// ---- Files ----

TEST_F(PublicRoad, FilesArePlacedUnderTheSubmission) {
  const std::int64_t id = publish("contact", contactForm());
  // The first file claims to be a PDF and has a Windows path as its name, but its content is a
  // PNG. What is stored should follow the content for the type and keep just the last part of the
  // path for the name.
  const auto r = submit("contact", {{"name", "Ada"}},
                        {{"file:cv", kPNG, "C:\\a\\b\\r.pdf", "application/pdf"},
                         // Dropped: a second file for the field, a file for a
                         // text field, an unknown field, a part without a name.
                         {"file:cv", "second", "second.txt"},
                         {"file:note", "x", "note.txt"},
                         {"file:nope", "x", "n.txt"},
                         {"file:small", "no file name"},
                         {"other", "ignored"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string sid(json(r).at("id").as_string());
  const store::Submission s = st->GetSubmission(sid);
  ASSERT_EQ(s.Files.size(), 1u);
  const store::SubmissionFile& f = s.Files[0];
  EXPECT_EQ(f.FieldKey, "docs.cv");
  EXPECT_EQ(f.Name, "r.pdf");
  EXPECT_EQ(f.Type, "image/png");
  EXPECT_EQ(f.Size, static_cast<std::int64_t>(kPNG.size()));
  // On disk the file is named by its id inside a folder named by the submission's id, so the
  // visitor's file name has no part in the path.
  const fs::path placed = ts.dir() / "files" / sid / f.ID;
  std::ifstream in(placed, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kPNG);
  // The mask leaves the permission bits for owner, group and others. The file has to be readable
  // and writable for its owner alone, and the folder below open to its owner alone.
  EXPECT_EQ(fs::status(placed).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(placed.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const value data = boost::json::parse(s.Data.text);
  EXPECT_EQ(data.at("docs").at("cv").at("url"),
            ("/api/v1/submissions/" + sid + "/files/" + f.ID).c_str());
  EXPECT_EQ(data.at("docs").at("cv").at("name"), "r.pdf");
  EXPECT_EQ(st->CountComplete(id), 1);
  EXPECT_TRUE(uploadFolders().empty());
}

TEST_F(PublicRoad, FileSizeLimits) {
  publish("contact", contactForm());
  struct Case {
    std::string name;
    std::string field;
    std::size_t size;
    int wantStatus;
    std::string wantMax;
  };
  // Each limit is tested at its last allowed byte and one byte above: 20971520 for a field without
  // a limit of its own, 524288 for the field set to 0.5.
  const Case cases[] = {
      {"20 MiB by default", "cv", 20u << 20, 201, ""},
      {"one byte more", "cv", (20u << 20) + 1, 422, "20"},
      {"half a megabyte", "small", 524288, 201, ""},
      {"half a megabyte and a byte", "small", 524289, 422, "0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        submit("contact", {{"name", "A"}}, {{"file:" + c.field, std::string(c.size, 'z'), "z.bin"}},
               "10.0.4." + std::to_string(&c - cases));
    ASSERT_EQ(r.status, c.wantStatus) << r.body.substr(0, 300);
    if (c.wantStatus == 201) continue;
    const object a = json(r).as_object();
    EXPECT_EQ(a.at("code"), "submission.invalid");
    EXPECT_EQ(a.at("error"), "file too large");
    const auto& errs = a.at("errors").as_array();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].at("field"), c.field.c_str());
    EXPECT_EQ(errs[0].at("code"), "file_too_large");
    // The expected message is the German text with its placeholder filled in. The limit appears as
    // "20" or "0.5", without needless decimals. If the text had no placeholder, replace() would
    // throw and fail the test.
    std::string want = forms::TextsFor("de").at("file_too_large");
    want.replace(want.find("{max}"), 5, c.wantMax);
    EXPECT_EQ(errs[0].at("message"), want.c_str());
  }
  EXPECT_TRUE(uploadFolders().empty());
}

TEST_F(PublicRoad, BrokenUploadLeavesNothing) {
  const std::int64_t id = publish("contact", contactForm());
  const std::string token = started("contact");
  clock.ms += 3000;
  const std::string whole =
      multipart({{"submission", R"({"started":")" + token + R"(","answers":{"name":"A"}})"},
                 {"file:cv", std::string(300000, 'q'), "cv.bin"}});
  // Taking off 30 bytes removes just the last line break and the closing boundary: all 300000
  // bytes of the file are there, but nothing marks their end. The second cut falls inside the
  // file. Both count as an interrupted upload.
  for (const std::size_t cut : {whole.size() - 30, whole.size() - 100000}) {
    SCOPED_TRACE(cut);
    const auto r = send("contact", whole.substr(0, cut));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json(r), boost::json::parse(R"({"code":"submission.invalidBody",)"
                                          R"("error":"upload interrupted or too large"})"));
  }
  EXPECT_TRUE(uploadFolders().empty());
  EXPECT_EQ(st->SubmissionIDs(id).size(), 0u);
  // A body over 100 MiB is refused the same way.
  const auto big =
      send("contact",
           multipart({{"submission", R"({"started":")" + token + R"(","answers":{"name":"A"}})"},
                      {"file:cv", std::string((100u << 20) + 1, 'q'), "cv.bin"}}));
  // The file is also far over the 20 MiB allowed for the field, yet the answer is the one for a
  // broken body and not "file_too_large": the limit on the whole body decides here.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(code(big), "submission.invalidBody");
  EXPECT_TRUE(uploadFolders().empty());
}

TEST_F(PublicRoad, UploadSlots) {
  const std::int64_t id = publish("contact", contactForm());
  const std::vector<Part> file{{"file:cv", kPNG, "cv.png"}};
  std::vector<UploadSlots::Held> held;
  // All 16 slots are taken, each for another address, because a single client could not get that
  // many.
  for (int i = 0; i < 16; ++i) {
    auto slot = srv->publicRoad.uploadSlots.tryTake("10.9.0." + std::to_string(i));
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  const auto r = submit("contact", {{"name", "A"}}, file);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json(r), boost::json::parse(R"({"code":"submission.busy","error":"too many uploads )"
                                        R"(at the moment – please try again in a minute"})"));
  // A submission without a file needs no slot.
  EXPECT_EQ(submit("contact", {{"name", "A"}}).status, 201);
  // A slot given back is there for the next one.
  held.pop_back();
  EXPECT_EQ(submit("contact", {{"name", "A"}}, file).status, 201);
  // 15 slots are still held by the test, so one free slot shows that the submission above gave its
  // slot back when it was done.
  EXPECT_EQ(srv->publicRoad.uploadSlots.free(), 1);
  held.clear();

  // One client holds at most 4 of the 16; the others still get theirs.
  for (int i = 0; i < 4; ++i) {
    auto slot = srv->publicRoad.uploadSlots.tryTake("10.0.0.1");
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  // 12 slots are free at this point, so the refusal comes from the client's own share being used
  // up.
  EXPECT_EQ(submit("contact", {{"name", "A"}}, file, "10.0.0.1").status, 503);
  EXPECT_EQ(submit("contact", {{"name", "A"}}, file, "10.0.0.2").status, 201);
  // The three are the submission without a file, the one after a slot was given back, and the one
  // from 10.0.0.2.
  EXPECT_EQ(st->CountComplete(id), 3);
}

// A submission that waits for the last place of its form has received its
// files already; it holds no upload slot meanwhile.
TEST_F(PublicRoad, WaitingForTheLastPlaceHoldsNoUploadSlot) {
  const std::int64_t id = publish("contact", contactForm(5));
  auto held = srv->publicRoad.limitMu.lock(id);
  std::thread waiting([&] {
    EXPECT_EQ(submit("contact", {{"name", "A"}}, {{"file:cv", kPNG, "cv.png"}}).status, 201);
  });
  // The files arrive, then the submission waits at the lock.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // This wait has to come first: all 16 slots are free before the upload starts as well, so the
  // second loop alone could end too early. The deadline makes a failure show up in the checks
  // below instead of an endless wait.
  while (uploadFolders().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  while (srv->publicRoad.uploadSlots.free() != 16 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // These are EXPECT and not ASSERT for a reason: leaving the test here would destroy a thread
  // that was not joined, which ends the whole program. The lock also has to be released before the
  // join, or the thread would wait forever.
  EXPECT_EQ(srv->publicRoad.uploadSlots.free(), 16);
  EXPECT_EQ(st->CountComplete(id), 0);
  held.release();
  waiting.join();
  EXPECT_EQ(st->CountComplete(id), 1);
}

// A body too large to have been read ahead is not read at all for a form
// that takes no submissions or a client over its rate limit: the refusal
// comes before the (here malformed) body is looked at.
TEST_F(PublicRoad, LargeBodiesAreCheckedBeforeTheyAreRead) {
  publish("contact", contactForm());
  const std::string large(http::kReadAhead + 1, 'x');
  // The answer shows which check came first: reading this body would have given
  // "submission.invalidBody", as it does for the small one at the end.
  EXPECT_EQ(code(send("nope", large)), "submission.formUnavailable");
  // These use up the limit of the default client address, which the next send shares.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(submit("contact", {{"name", "A"}}).status, 201);
  const auto r = send("contact", large);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(code(r), "submission.tooMany");
  // A small body is read first, as before.
  EXPECT_EQ(code(send("nope", "x")), "submission.invalidBody");
}

// Storing fails after the files were moved: they go again, for a new
// submission and for a continued one alike.
TEST_F(PublicRoad, FilesGoWhenStoringFails) {
  const std::int64_t id = publish("contact", contactForm());
  store::Submission partial = store::testing::newSubmission(id, "partial");
  // The partial submission has to be stored before the triggers exist, as the first of them would
  // stop this insert too.
  st->CreateSubmission(partial);
  st->exec(
      "CREATE TRIGGER no_insert BEFORE INSERT ON submissions "
      "BEGIN SELECT RAISE(FAIL, 'disk says no'); END");
  st->exec(
      "CREATE TRIGGER no_update BEFORE UPDATE ON submissions "
      "BEGIN SELECT RAISE(FAIL, 'disk says no'); END");
  util::LogCapture log;
  const std::vector<Part> files{{"file:cv", kPNG, "cv.png"}};
  // This goes the way of a new submission and fails at the insert. The second request names an
  // existing submission with its token, so it fails at the update instead.
  EXPECT_EQ(submit("contact", {{"name", "A"}}, files).status, 500);

  object body{{"started", started("contact")},
              {"answers", object{{"name", "A"}}},
              {"id", partial.ID},
              {"token", srv->subToken(partial.ID)}};
  clock.ms += 3000;
  std::vector<Part> parts{{"submission", boost::json::serialize(body)}};
  parts.insert(parts.end(), files.begin(), files.end());
  EXPECT_EQ(send("contact", multipart(parts)).status, 500);

  std::vector<std::string> left;
  // Looks through all levels, so an empty submission folder left behind counts as well as a file.
  // It would throw if "files" itself were gone.
  for (const auto& e : fs::recursive_directory_iterator(ts.dir() / "files")) {
    left.push_back(e.path().lexically_relative(ts.dir()).string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
  // The failed update leaves the partial submission as it was.
  EXPECT_EQ(st->GetSubmission(partial.ID).Status, "partial");
}

TEST_F(PublicRoad, ContinuedSubmissions) {
  const std::int64_t id = publish("contact", contactForm());
  store::Submission partial = store::testing::newSubmission(id, "partial");
  st->CreateSubmission(partial);
  // Each call fetches a new start token and ages it by 3 seconds, so the second token, the one
  // bound to the submission's id, is what makes the difference between the calls.
  auto continuing = [&](const std::string& sid, const std::string& token) {
    object body{{"started", started("contact")},
                {"answers", object{{"name", "A"}}},
                {"id", sid},
                {"token", token}};
    clock.ms += 3000;
    return send("contact", multipart({{"submission", boost::json::serialize(body)}}));
  };
  // The right token completes the partial submission in place; sending it
  // again answers the same id and stores nothing.
  for (int i = 0; i < 2; ++i) {
    const auto r = continuing(partial.ID, srv->subToken(partial.ID));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(json(r), (object{{"id", partial.ID}, {"ok", true}}));
  }
  EXPECT_EQ(st->GetSubmission(partial.ID).Status, "complete");
  EXPECT_EQ(st->SubmissionIDs(id).size(), 1u);
  // A wrong token starts a new submission.
  const auto r = continuing(partial.ID, "wrong");
  ASSERT_EQ(r.status, 201);
  // The wrong token is no error for the visitor: the answers are kept under a new id, and the
  // finished submission is not touched.
  EXPECT_NE(json(r).at("id"), partial.ID.c_str());
  EXPECT_EQ(st->SubmissionIDs(id).size(), 2u);
}

}  // namespace
}  // namespace velmora::server
