// The form administration API through the whole front: creating with derived
// keys, the refusals, optimistic edits, publishing and versions, duplicates,
// deletion with the clean-up of files, and what tokens for embedding see.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "auth_fixture.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"
#include "store/values.hpp"
#include "util/log_capture.hpp"

namespace velmora::server {
namespace {

using testing::Answer;
using testing::ServerFixture;

// A draft with one field and nothing that blocks publishing.
const std::string kReady =
    R"({"steps":[{"id":"s1","fields":[{"id":"f1","type":"number","key":"age","label":"Age",)"
    R"("min":2}]}],"thanks":{"mode":"message"}})";

// Serializes through the library, so names with quotes or other special characters need no
// escaping by hand in the tests.
std::string body(const boost::json::object& o) { return boost::json::serialize(o); }

// Each test starts with a logged-in administrator. Most steps go through as(), so routing, login
// and JSON handling are exercised too; the store is used directly for submissions, tokens and
// workflow rows.
class FormsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup("admin", "password1");
  }

  Answer as(const std::string& method, const std::string& target, const std::string& b = "") {
    return call(method, target, b, browser(admin));
  }

  // Creates a form through the API; returns its answer.
  boost::json::object create(const boost::json::object& o) {
    // A refusal is reported here but does not stop the test, since ASSERT cannot be used in a
    // function with a return value. The caller then gets the error object, and reading "id" from
    // it throws.
    const auto a = as("POST", "/api/v1/forms", body(o));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json.as_object();
  }

  // The rest starts with its own slash: id 7 and "/publish" give "/api/v1/forms/7/publish".
  static std::string path(const boost::json::object& form, const std::string& rest = "") {
    return "/api/v1/forms/" + std::to_string(form.at("id").as_int64()) + rest;
  }

  // Reduces problems to their codes, so a test can look for one of them whatever its position or
  // message.
  static std::vector<std::string> codes(const boost::json::value& problems) {
    std::vector<std::string> out;
    for (const auto& p : problems.as_array()) out.emplace_back(p.at("code").as_string());
    return out;
  }

  std::string admin;
};

TEST_F(FormsTest, CreateDerivesFreeKeys) {
  std::vector<std::string> keys;
  // The same name three times. The blanks and the dash between "SEO" and "Autumn" shrink to a
  // single "-", and a key already in use gets the first free number, starting with -2.
  for (int i = 0; i < 3; ++i) {
    const auto f = create({{"name", "Lead SEO \u2013 Autumn"}});
    keys.emplace_back(f.at("key").as_string());
    EXPECT_EQ(f.at("name"), "Lead SEO \u2013 Autumn");
    // Version 0 stands for a form not published yet, whose draft counts as changed.
    EXPECT_EQ(f.at("version"), 0);
    EXPECT_EQ(f.at("changed"), true);
    EXPECT_EQ(f.at("submissions"), 0);
    EXPECT_EQ(f.at("draft_updated_by"), "admin");
    EXPECT_EQ(f.at("created_at"), clock.load());
    // The draft's stamp is the clock times 1000, a finer unit than created_at. That leaves room
    // for draft saves within the same second to get different stamps.
    EXPECT_EQ(f.at("draft_updated_at"), clock.load() * 1000);
    // A new form may be incomplete: problems are reported with it and do not stop its creation.
    // Just one code is searched for, so others may be present.
    const auto problems = codes(f.at("problems"));
    EXPECT_NE(std::find(problems.begin(), problems.end(), "form.fieldsRequired"), problems.end());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"lead-seo-autumn", "lead-seo-autumn-2",
                                            "lead-seo-autumn-3"}));

  // A new draft speaks the language asked for.
  const auto de = create({{"name", "Über uns"}, {"lang", "de"}});
  // The umlaut is written out as "ue" instead of being dropped from the key.
  EXPECT_EQ(de.at("key"), "ueber-uns");
  EXPECT_EQ(de.at("draft").at("settings").at("texts").at("next"), "Weiter");
  // A given draft is kept in the engine's form: unknown members go.
  const auto given = create({{"name", "x"},
                             {"key", std::string(60, 'k')},
                             {"draft", boost::json::parse(R"({"steps":[{"id":"a"}],"extra":1})")}});
  // Sixty characters is the longest key accepted; the refusals below try 61.
  EXPECT_EQ(given.at("key").as_string(), std::string(60, 'k'));
  EXPECT_FALSE(given.at("draft").as_object().contains("extra"));
  EXPECT_EQ(given.at("draft").at("steps").at(0).at("id"), "a");
}

TEST_F(FormsTest, CreateRefusals) {
  // Occupies the key for the "key in use" row and is the one form the count at the end expects.
  create({{"name", "taken"}, {"key", "taken"}});
  struct Case {
    const char* name;
    std::string body;
    int wantStatus;
    std::string wantCode;
  };
  // Rows 1 and 2 are sent again by index after the loop, so a new row belongs behind them.
  const Case cases[] = {
      {"blank name", body({{"name", " \t"}}), 400, "form.nameRequired"},
      {"121 characters",
       body({{"name",
              [] {
                // The letter takes two bytes in UTF-8, so the name has 121 characters in 242
                // bytes, one character above the limit of 120.
                std::string s;
                for (int i = 0; i < 121; ++i) s += "\u00e4";
                return s;
              }()}}),
       400, "form.nameTooLong"},
      {"double dash", body({{"name", "n"}, {"key", "Bad--key"}}), 400, "form.formKeyInvalid"},
      {"capital", body({{"name", "n"}, {"key", "Bad"}}), 400, "form.formKeyInvalid"},
      {"leading dash", body({{"name", "n"}, {"key", "-bad"}}), 400, "form.formKeyInvalid"},
      {"trailing dash", body({{"name", "n"}, {"key", "bad-"}}), 400, "form.formKeyInvalid"},
      {"untrimmed", body({{"name", "n"}, {"key", " bad"}}), 400, "form.formKeyInvalid"},
      {"61 characters", body({{"name", "n"}, {"key", std::string(61, 'k')}}), 400,
       "form.formKeyInvalid"},
      {"key in use", body({{"name", "n"}, {"key", "taken"}}), 409, "form.keyTaken"},
      {"draft of the wrong shape", R"({"name":"n","draft":{"steps":5}})", 400,
       "form.definitionInvalid"},
      {"not JSON", "{", 400, "common.invalidJSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = as("POST", "/api/v1/forms", c.body);
    EXPECT_EQ(a.status, c.wantStatus) << a.body;
    EXPECT_EQ(a.code(), c.wantCode);
  }
  const auto tooLong = as("POST", "/api/v1/forms", cases[1].body);
  EXPECT_EQ(tooLong.json.at("params").at("max"), 120);
  // The whole text is compared here, which also pins the order of the members and the line break
  // at the end. The refused key comes back in params as it was sent.
  const auto bad = as("POST", "/api/v1/forms", cases[2].body);
  EXPECT_EQ(bad.body,
            R"({"code":"form.formKeyInvalid","error":"key may only contain lowercase letters, )"
            R"(digits and dashes","params":{"key":"Bad--key"}})"
            "\n");

  auto headers = browser(admin);
  headers.emplace_back("Content-Type", "text/plain");
  // The body would be accepted as JSON; the content type alone causes the refusal.
  const auto plain = call("POST", "/api/v1/forms", R"({"name":"n"})", headers);
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.code(), "common.jsonRequired");
  // None of the refused requests stored a form.
  EXPECT_EQ(as("GET", "/api/v1/forms").json.as_array().size(), 1u);
}

TEST_F(FormsTest, UpdateChecksInOrderAndRefusesStaleEdits) {
  const auto f = create({{"name", "Contact"}});
  const std::int64_t stamp = f.at("draft_updated_at").as_int64();

  struct Case {
    const char* name;
    std::string body;
    std::string wantCode;
  };
  // Several rows carry two or three faults at once, and the code that comes back shows which check
  // ran first: name, then key, then retention, then draft. With an empty name, a bad key and -1
  // days, the name is reported.
  const Case refused[] = {
      {"retention below 0", R"({"retention_days":-1})", "form.retentionInvalid"},
      {"retention above 3650", R"({"retention_days":3651})", "form.retentionInvalid"},
      {"partial retention", R"({"partial_retention_days":3651})", "form.retentionInvalid"},
      {"name before key", R"({"name":"","key":"Bad","retention_days":-1})", "form.nameRequired"},
      {"key before retention", R"({"key":"Bad","retention_days":-1})", "form.formKeyInvalid"},
      {"retention before draft", R"({"retention_days":-1,"draft":{"steps":5}})",
       "form.retentionInvalid"},
      {"draft", R"({"draft":{"steps":5}})", "form.definitionInvalid"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto a = as("PUT", path(f), c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), c.wantCode);
  }
  const auto retention = as("PUT", path(f), R"({"retention_days":3651})");
  EXPECT_EQ(retention.json.at("error"), "retention must be between 0 and 3650 days");
  EXPECT_EQ(retention.json.at("params").at("max"), 3650);

  // Edges of the period, a rename and a null draft leave the stamp.
  auto a =
      as("PUT", path(f),
         R"({"retention_days":3650,"partial_retention_days":0,"name":" Renamed ","draft":null})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Blanks around the name are trimmed before it is stored.
  EXPECT_EQ(a.json.at("name"), "Renamed");
  EXPECT_EQ(a.json.at("retention_days"), 3650);
  EXPECT_EQ(a.json.at("partial_retention_days"), 0);
  EXPECT_EQ(a.json.at("draft_updated_at"), stamp);

  // A draft save moves the stamp; the old stamp is stale from then on.
  a = as("PUT", path(f), body({{"draft", boost::json::parse(kReady)}, {"base_updated_at", stamp}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::int64_t saved = a.json.at("draft_updated_at").as_int64();
  // The test clock has not moved since the form was created, so the time alone would give the same
  // stamp again. The save goes one above the old value; otherwise an edit based on the earlier
  // draft could not be told from a current one.
  EXPECT_EQ(saved, stamp + 1);
  // A stale base refuses the whole request, even one that just renames the form and sends no
  // draft.
  a = as("PUT", path(f), body({{"name", "Again"}, {"base_updated_at", stamp}}));
  EXPECT_EQ(a.status, 409);
  // The refusal carries the current stamp, so an editor learns which state it has to build on.
  EXPECT_EQ(a.json, boost::json::parse(R"({"error":"the form was changed in the meantime",)"
                                       R"("code":"form.conflict","conflict":true,"updated_at":)" +
                                       std::to_string(saved) + "}"));
  // Without a base the draft is overwritten.
  a = as("PUT", path(f), R"({"name":"Again","draft":{"steps":[{"id":"a"}]}})");
  EXPECT_EQ(a.status, 200);
  // Also an unguarded save moves the stamp on, here to two above the first, so editors holding an
  // older one still notice.
  EXPECT_EQ(a.json.at("draft_updated_at"), saved + 1);

  // 999 is a valid id that no form has, while 0 is not accepted as an id at all.
  EXPECT_EQ(as("PUT", "/api/v1/forms/999", R"({"name":"x"})").status, 404);
  EXPECT_EQ(as("PUT", "/api/v1/forms/0", R"({"name":"x"})").code(), "common.invalidID");
}

TEST_F(FormsTest, PublishVersionsAndDiscard) {
  const auto f = create({{"name", "Survey"}});
  // Discarding returns to the latest published version, and a new form has none.
  EXPECT_EQ(as("POST", path(f, "/discard")).status, 409);
  EXPECT_EQ(as("POST", path(f, "/discard")).code(), "form.neverPublished");

  // Problems come first, also before "nothing to publish".
  auto a = as("POST", path(f, "/publish"));
  ASSERT_EQ(a.status, 422) << a.body;
  EXPECT_EQ(a.code(), "form.hasProblems");
  // Taken from the answer, so the test holds however many problems an empty form has; params and
  // message must agree with it.
  const auto count = a.json.at("problems").as_array().size();
  EXPECT_GT(count, 0u);
  EXPECT_EQ(a.json.at("params").at("count"), count);
  EXPECT_EQ(a.json.at("error").as_string(),
            "the form has " + std::to_string(count) + " problem(s) to fix before publishing");

  a = as("PUT", path(f), body({{"draft", boost::json::parse(kReady)}}));
  const std::int64_t stamp = a.json.at("draft_updated_at").as_int64();
  // The draft is free of problems by now, so the outdated stamp is the one reason left to refuse.
  a = as("POST", path(f, "/publish"), body({{"base_updated_at", stamp - 1}}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.json.at("updated_at"), stamp);
  EXPECT_EQ(a.json.at("conflict"), true);

  a = as("POST", path(f, "/publish"), body({{"base_updated_at", stamp}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("version"), 1);
  EXPECT_EQ(a.json.at("changed"), false);
  EXPECT_EQ(a.json.at("published_at"), clock.load());

  // The same draft with 2.0 for 2 and its members in another order is no
  // change.
  const std::string same =
      R"({"thanks":{"mode":"message"},"steps":[{"fields":[{"min":2.0,"label":"Age","key":"age",)"
      R"("type":"number","id":"f1"}],"id":"s1"}]})";
  a = as("PUT", path(f), R"({"draft":)" + same + "}");
  EXPECT_EQ(a.json.at("changed"), false);
  // The save above was accepted, yet the content equals version 1, so there is nothing to publish.
  // This is 409 like a conflict; the code tells the two apart.
  a = as("POST", path(f, "/publish"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "form.nothingToPublish");

  // Works on a copy of the draft. The position found in the original is valid in the copy because
  // both hold the same text, and 7 is the length of "min":2 with its quotes.
  const std::string changed = std::string(kReady).replace(kReady.find("\"min\":2"), 7, "\"min\":3");
  as("PUT", path(f), R"({"draft":)" + changed + "}");
  EXPECT_EQ(as("POST", path(f, "/publish")).json.at("version"), 2);

  a = as("GET", path(f, "/versions"));
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.json.as_array().size(), 2u);
  // Versions come newest first.
  EXPECT_EQ(a.json.at(0).at("version"), 2);
  EXPECT_EQ(a.json.at(0).at("published_by"), "admin");
  // The list leaves the definitions out; they are fetched one version at a time.
  EXPECT_FALSE(a.json.at(0).as_object().contains("definition"));
  a = as("GET", path(f, "/versions/1"));
  // Version 1 keeps its minimum of 2 although version 2 was published with 3.
  EXPECT_EQ(a.json.at("definition").at("steps").at(0).at("fields").at(0).at("min"), 2);

  struct Case {
    std::string target;
    int wantStatus;
    std::string wantError;
  };
  // A version that is no positive number is a bad request, while a well-formed one that does not
  // exist is not found. The same split holds for the form's id.
  const Case versions[] = {
      {path(f, "/versions/0"), 400, "invalid version"},
      {path(f, "/versions/x"), 400, "invalid version"},
      {path(f, "/versions/-1"), 400, "invalid version"},
      {path(f, "/versions/3"), 404, "not found"},
      {"/api/v1/forms/999/versions/1", 404, "not found"},
      {"/api/v1/forms/999/versions", 404, "not found"},
      {"/api/v1/forms/x/versions/1", 400, "invalid id"},
  };
  for (const auto& c : versions) {
    SCOPED_TRACE(c.target);
    a = as("GET", c.target);
    EXPECT_EQ(a.status, c.wantStatus);
    EXPECT_EQ(a.json.at("error").as_string(), c.wantError);
  }

  // Discarding brings back version 2.
  as("PUT", path(f), R"({"draft":{"steps":[{"id":"a"}]}})");
  a = as("POST", path(f, "/discard"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("changed"), false);
  // The draft just saved had no fields. The 3 shows that the latest version came back and not the
  // first, which has 2.
  EXPECT_EQ(a.json.at("draft").at("steps").at(0).at("fields").at(0).at("min"), 3);
  EXPECT_EQ(a.json.at("problems").as_array().size(), 0u);
}

// Two editors press "publish" on the same draft at once: one version.
TEST_F(FormsTest, RacedPublishesMakeOneVersion) {
  constexpr int kThreads = 6;
  // The draft is given at creation and has no problems, so nothing but the race itself can refuse
  // a publish.
  const auto f = create({{"name", "Race"}, {"draft", boost::json::parse(kReady)}});
  std::latch start(kThreads);
  std::vector<int> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Waits for all six threads, so that several requests can find the draft unpublished before
      // the first one has stored its version.
      start.arrive_and_wait();
      statuses[t] = as("POST", path(f, "/publish")).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // The others find the draft already published and get 409. Without a check inside the same step
  // as the write, several could store a version of the same content.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kThreads - 1);
  EXPECT_EQ(as("GET", path(f, "/versions")).json.as_array().size(), 1u);
}

TEST_F(FormsTest, DuplicateCopiesOnlyTheDraft) {
  const auto f = create({{"name", "Feedback"}, {"draft", boost::json::parse(kReady)}});
  // Retention, a published version and a submission are set up here so that the copy can be seen
  // starting without them: all three are 0 in the duplicate.
  as("PUT", path(f), R"({"retention_days":7})");
  as("POST", path(f, "/publish"));
  // Written directly into the table, as a completed answer to version 1, which was published just
  // before.
  st->exec(
      "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, updated_at) "
      "VALUES (?, ?, 1, 'complete', '{}', '{}', 0, 0)",
      store::NewID("s_"), f.at("id").as_int64());

  // Without a body the name is built from the original, and the key is derived from that new name.
  auto a = as("POST", path(f, "/duplicate"));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json.at("name"), "Copy of Feedback");
  EXPECT_EQ(a.json.at("key"), "copy-of-feedback");
  EXPECT_EQ(a.json.at("version"), 0);
  EXPECT_EQ(a.json.at("submissions"), 0);
  EXPECT_EQ(a.json.at("retention_days"), 0);
  EXPECT_EQ(a.json.at("draft"), as("GET", path(f)).json.at("draft"));
  EXPECT_EQ(as("GET", path(a.json.as_object(), "/versions")).json.as_array().size(), 0u);

  // The name given leads to the key "feedback", which the original holds, so the copy gets the
  // next free one.
  a = as("POST", path(f, "/duplicate"), R"({"name":"Feedback"})");
  EXPECT_EQ(a.json.at("key"), "feedback-2");
  a = as("POST", path(f, "/duplicate"), body({{"name", std::string(121, 'n')}}));
  EXPECT_EQ(a.code(), "form.nameTooLong");
  EXPECT_EQ(as("POST", "/api/v1/forms/999/duplicate").status, 404);
}

TEST_F(FormsTest, DeleteTakesSubmissionsAndTheirFiles) {
  const auto f = create({{"name", "Upload"}});
  const std::int64_t id = f.at("id").as_int64();
  const auto keep = create({{"name", "Keep"}});
  const std::filesystem::path files = dir_ / "files";
  std::vector<std::string> ids;
  // The first two submissions belong to the form to be deleted, the third to the one that stays.
  // Each gets a folder with a file and a workflow run, so the clean-up can be checked in all three
  // places.
  for (std::int64_t form : {id, id, keep.at("id").as_int64()}) {
    store::Submission s = store::testing::newSubmission(form);
    st->CreateSubmission(s);
    std::filesystem::create_directories(files / s.ID);
    std::ofstream(files / s.ID / "f_aaaaaaaaaaaaaaaa") << "bytes";
    st->exec(
        "INSERT INTO flow_runs (flow_id, trigger, submission_id, status, started_at) "
        "VALUES (1, 'submission', ?, 'ok', 0)",
        s.ID);
    ids.push_back(s.ID);
  }
  // Deleted by hand beforehand, which puts one entry into the deletion log. That entry must
  // outlive the form.
  st->DeleteSubmissions(id, {ids[0]}, "manual", "admin");

  auto a = as("DELETE", path(f));
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  // The folder goes with the deleted form's submission, while the other form's folder stays.
  EXPECT_FALSE(std::filesystem::exists(files / ids[1]));
  EXPECT_TRUE(std::filesystem::exists(files / ids[2]));
  EXPECT_EQ(st->queryValue<std::int64_t>("SELECT COUNT(*) FROM flow_runs"), 2);
  // Three were created: one was deleted by hand, one went with the form, and the one of the other
  // form is left.
  EXPECT_EQ(st->queryValue<std::int64_t>("SELECT COUNT(*) FROM submissions"), 1);
  EXPECT_EQ(st->ListDeletions(id, 10).Total, 1);  // the log stays
  // A second delete of the same form reports it missing instead of succeeding again.
  a = as("DELETE", path(f));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "common.notFound");
}

TEST_F(FormsTest, RemoveFilesTouchesOnlyUploadFolders) {
  const std::filesystem::path files = dir_ / "files";
  const std::string valid = store::NewID("s_");
  const std::string missing = store::NewID("s_");
  std::filesystem::create_directories(files / valid);
  // Lies beside the files folder. Joined without a check, "s_/../../victim" would lead from
  // files/s_ up two levels and end exactly here.
  std::filesystem::create_directories(dir_ / "victim");
  // Has the right prefix but capital letters, which do not count as an id, so the folder has to
  // stay although it lies among the uploads.
  const std::string upper = "s_ABCDEFGHIJKLMNOP";
  std::filesystem::create_directories(files / upper);

  util::LogCapture log;
  // The list also holds a well-formed id without a folder and an empty one. Neither is an error,
  // and nothing may be logged for the ids that are skipped.
  srv->removeFiles({valid, "s_/../../victim", "s_../../victimxxx", upper, missing, ""});
  EXPECT_FALSE(std::filesystem::exists(files / valid));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "victim"));
  EXPECT_TRUE(std::filesystem::exists(files / upper));
  EXPECT_TRUE(log.lines().empty());

  // Workflow data that cannot be deleted is logged; the folders go all the
  // same.
  {
    // A second connection drops a table the clean-up needs, which makes the database part fail
    // while the folders can still be removed. The inner block closes the connection before
    // removeFiles runs.
    auto raw = store::testing::openRaw((dir_ / "velmora.db").string());
    raw.exec("DROP TABLE flow_abandoned");
  }
  // The first call removed this folder, so it is created again.
  std::filesystem::create_directories(files / valid);
  srv->removeFiles({valid});
  EXPECT_FALSE(std::filesystem::exists(files / valid));
  const auto lines = log.lines();
  // The capture was empty after the first call, so this line comes from the second. Just its
  // beginning is compared; what follows is left open.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("remove workflow data of deleted submissions: ")) << lines[0];
}

TEST_F(FormsTest, ListShowsUsageAndHidesPollFormsFromEmbeddingTokens) {
  // Three fields, of which the list counts two: the text and the hidden one.
  const std::string poll =
      R"({"settings":{"usage":"poll"},"steps":[{"id":"a",)"
      R"("fields":[{"id":"h","type":"html"},{"id":"n","type":"text","key":"n"},)"
      R"({"id":"x","type":"hidden","key":"x"}]}]})";
  create({{"name", "Poll"}, {"draft", boost::json::parse(poll)}});
  create({{"name", "Plain"},
          {"draft", boost::json::parse(R"({"settings":{"partial":true},"steps":[{"id":"a"}]})")}});
  // Published as a poll form, drafted as a plain one: the version decides.
  auto was = create({{"name", "Was poll"}, {"draft", boost::json::parse(poll)}});
  // Cutting the opening brace off the ready draft lets the settings be put in front of its steps,
  // giving one JSON object with the poll usage that can be published.
  const std::string ready = R"({"settings":{"usage":"poll"},)" + kReady.substr(1);
  as("PUT", path(was), R"({"draft":)" + ready + "}");
  ASSERT_EQ(as("POST", path(was, "/publish")).status, 200);
  // Now the draft says nothing of a poll while version 1 does. The usage shown below comes from
  // the version, and the difference makes the form count as changed.
  as("PUT", path(was), R"({"draft":)" + kReady + "}");

  auto list = as("GET", "/api/v1/forms");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.as_array().size(), 3u);
  const auto& first = list.json.at(0).as_object();  // the latest draft change
  EXPECT_EQ(first.at("name"), "Was poll");
  EXPECT_EQ(first.at("usage"), "poll");
  EXPECT_EQ(first.at("fields"), 1);
  EXPECT_EQ(first.at("changed"), true);
  EXPECT_FALSE(first.contains("draft"));
  // The poll form was the first one created and its draft was not touched again, so it comes last.
  const auto& pollItem = list.json.at(2).as_object();
  EXPECT_EQ(pollItem.at("fields"), 2);  // the html field does not count
  EXPECT_EQ(pollItem.at("partial"), false);

  const std::string formsToken = st->CreateAPIToken("embed", false, "forms", 0).secret;
  list = call("GET", "/api/v1/forms", "", bearer(formsToken));
  // Both poll forms are hidden from this token, also the one whose draft is plain by now, because
  // its published version is still a poll.
  ASSERT_EQ(list.json.as_array().size(), 1u);
  EXPECT_EQ(list.json.at(0).at("name"), "Plain");
  EXPECT_EQ(list.json.at(0).at("usage"), "");
  EXPECT_EQ(list.json.at(0).at("partial"), true);
  EXPECT_EQ(list.json.at(0).at("fields"), 0);
  // The second token differs from the first in its name and in not being limited to "forms". It
  // sees all three, so the hiding belongs to the embedding token and not to tokens in general.
  const std::string readToken = st->CreateAPIToken("read", false, "", 0).secret;
  EXPECT_EQ(call("GET", "/api/v1/forms", "", bearer(readToken)).json.as_array().size(), 3u);
}

}  // namespace
}  // namespace velmora::server
