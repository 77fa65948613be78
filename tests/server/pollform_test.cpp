// The answers of a form attached to a date finding, in process on a real
// server: the public form object, the reading of a body with JSON and files,
// refused answers that leave nothing behind, replacing answers with kept,
// new and dropped files across versions, and a participant's own answers.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "forms/definition.hpp"
#include "http/inprocess.hpp"
#include "json/parse.hpp"
#include "server/polls/attached.hpp"
#include "server/polls/polls.hpp"
#include "server/submissions/public.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using testing::ServerFixture;

// Stands both in the bodies `multipart` writes and in the Content-Type of the calls. The two have
// to agree, or the reader would find no parts. Its own leading dashes belong to the value; every
// delimiter in a body puts two more before it.
constexpr std::string_view kBoundary = "----vlPollBoundary";

struct Part {
  Part(std::string n, std::string c, std::string f = "")
      : name(std::move(n)), content(std::move(c)), fileName(std::move(f)) {}
  std::string name;
  std::string content;
  std::string fileName;  // empty: no file
};

// Writes the parts in the order given, which matters because the JSON part has to come before the
// files. Names and contents go in as they are, without escaping, so neither may hold a quote in
// the wrong place or the delimiter itself.
std::string multipart(const std::vector<Part>& parts) {
  std::string b;
  for (const Part& p : parts) {
    b += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name +
         "\"";
    // The file name is what makes a part a file. No line end follows the Content-Type here, since
    // the next statement begins with one.
    if (!p.fileName.empty()) b += "; filename=\"" + p.fileName + "\"\r\nContent-Type: text/plain";
    // The first line break ends the last header, the second is the empty line before the content.
    // The break after the content belongs to the next delimiter, so "paper" arrives as five bytes.
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  return b + "--" + std::string(kBoundary) + "--\r\n";
}

// The body of a vote as a public page sends it.
struct voteBody {
  std::string Name;
  // Stays empty when the body has no "form"; `save` then hands a null pointer on instead of a
  // form.
  std::optional<voteForm> Form;
};

// The parameter has no name because its type alone picks the overload.
constexpr auto jsonFields(const voteBody*) {
  using json::field;
  return std::tuple{field("name", &voteBody::Name), field("form", &voteBody::Form)};
}

// Step one: a required name, a file "doc" and a file "extra" shown only
// when the name is "show". Step two: a custom field.
std::string definition(const std::string& docKey = "doc") {
  // `docKey` changes the key of the file field and leaves its id at "doc". The tests rely on that
  // split: uploads ("file:doc"), "keep" and the answers sent go by id, while stored data and files
  // go by key. With "papers", a file sent as "file:doc" is stored under "papers".
  return R"({"settings":{"usage":"poll"},"steps":[)"
         R"({"id":"s1","name":"Internal one","fields":[)"
         R"({"id":"name","type":"text","key":"name","label":"Name","required":true},)"
         R"({"id":"doc","type":"file","key":")" +
         docKey +
         R"(","label":"Doc"},)"
         R"({"id":"extra","type":"file","key":"extra","label":"Extra",)"
         R"("show_if":{"rules":[{"field":"name","op":"eq","value":"show"}]}}]},)"
         R"({"id":"s2","name":"Internal two","fields":[)"
         R"({"id":"days","type":"custom","key":"days","label":"Days","custom":"days",)"
         R"("value_type":"text"}]}],)"
         R"("thanks":{"mode":"message"}})";
}

class PollFormTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup();
    // The field type comes before the form, whose custom field refers to it as "days". If creating
    // it fails, the assertion ends SetUp and googletest skips the test body.
    const auto t = call("POST", "/api/v1/field-types", R"({"name":"Days"})", browser(admin));
    ASSERT_EQ(t.status, 201) << t.body;
    const store::Form f = st->CreateForm("extra", "Extra", definition(), "ann");
    st->PublishForm(f.ID, definition(), f.DraftUpdatedAt, "ann");
    formID = f.ID;
  }

  // Looks the form up anew on every call, so after `republish` it returns the newly published
  // version. A `pollForm` taken earlier still describes the old one.
  pollForm attached() {
    auto pf = srv->pollFormByID(formID);
    EXPECT_EQ(pf.second, "");
    return std::move(*pf.first);
  }

  // Publishes the definition again as the form's next version.
  void republish(const std::string& def) {
    // Reads the draft's stamp from the store each time instead of reusing the one from SetUp.
    // SetUp published version 1, so the first call here makes version 2 and the next one version
    // 3.
    st->PublishForm(formID, def, st->GetForm(formID).DraftUpdatedAt, "ann");
  }

  // Runs `fn` on a request of that body inside the dispatch boundary.
  http::Recorded run(std::string body, std::string type,
                     const std::function<void(http::Response&, http::Request&)>& fn) {
    http::Call c;
    c.method = "POST";
    // No route is involved: `fn` is handed over directly as the handler, so the "x" in the path
    // need not name a date finding.
    c.target = "/api/v1/public/polls/x/votes";
    c.headers = {{"Content-Type", std::move(type)}};
    c.body = std::move(body);
    c.remoteIP = "10.0.0." + std::to_string(++caller);
    return http::dispatchInProcess(fn, std::move(c));
  }

  // `sub` is set only if the answers were stored; after a refusal it is empty and `answer` holds
  // the error.
  struct Saved {
    http::Recorded answer;
    std::optional<store::Submission> sub;
  };

  // A vote with these answers and files through `readWithFiles` and
  // `saveAttachedForm`, replacing `existing` when given.
  Saved save(object form, std::vector<Part> files = {},
             const store::Submission* existing = nullptr) {
    const pollForm pf = attached();
    // The vote goes first and the files follow. The outer name "Ann" belongs to the vote and is
    // separate from the form's own answer "name", which tests leave out or change through `form`.
    std::vector<Part> parts{
        {"vote", boost::json::serialize(object{{"name", "Ann"}, {"form", std::move(form)}})}};
    parts.insert(parts.end(), files.begin(), files.end());
    Saved out;
    out.answer =
        run(multipart(parts), "multipart/form-data; boundary=" + std::string(kBoundary),
            [&](http::Response& w, http::Request& r) {
              voteBody body;
              // The body is always multipart here, even with no files, so a reader comes back that
              // stands behind the vote part. `saveAttachedForm` takes the files from it, so it has
              // to live until that call returns.
              auto mr = readWithFiles(w, r, "vote", body);
              out.sub = srv->saveAttachedForm(w, r, pf, "poll", object{{"vote", "v_x"}}, existing,
                                              body.Form ? &*body.Form : nullptr, mr.get());
              // Without a submission the refusal is already the answer, and writing 201 would hide
              // it from the test.
              if (out.sub) http::writeJSON(w, 201, object{{"id", out.sub->ID}});
            });
    return out;
  }

  fs::path filesDir() const { return fs::path(srv->cfg.DataDir) / "files"; }

  // Looks directly in the files folder, not in the folders of single submissions. With the error
  // code given, a folder that does not exist yields an empty list instead of an exception.
  std::vector<std::string> uploadTemps() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(filesDir(), ec)) {
      if (e.path().filename().string().starts_with(".upload-")) out.push_back(e.path().string());
    }
    return out;
  }

  static std::string fileText(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Uses only the id of `s` and reads the data from the store again, so it shows what was saved
  // and not what the caller's copy holds.
  object dataOf(const store::Submission& s) {
    return json::parseFirst(st->GetSubmission(s.ID).Data.text).as_object();
  }

  std::string admin;
  std::int64_t formID = 0;
  int caller = 0;
};

TEST_F(PollFormTest, PublicFormHidesStepNamesAndListsCustomTypes) {
  const pollForm pf = attached();
  http::Request r;
  r.headers().set("Host", "forms.example");
  // Encoded and parsed again, so the checks see the JSON a page would receive and not the object
  // in memory.
  const boost::json::value v = json::parseFirst(json::encode(srv->publicPollForm(r, pf)));
  EXPECT_EQ(v.at("key"), "extra");
  EXPECT_EQ(v.at("version"), 1);
  for (const auto& step : v.at("definition").at("steps").as_array()) {
    EXPECT_EQ(step.as_object().if_contains("name"), nullptr) << step;
  }
  // The custom field sits on the second step.
  EXPECT_EQ(v.at("field_types").at("days").at("tag"), "vl-days");
  // The names are left out of the public object only; the form it was made from still has them.
  EXPECT_EQ(pf.d.Steps[0].Name, "Internal one");
}

TEST_F(PollFormTest, ReadingABodyWithFiles) {
  const std::string type = "multipart/form-data; boundary=" + std::string(kBoundary);
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    int status;
    const char* code;
    const char* error;
  };
  // The size of the second case: nine characters open the object up to the value's quote,
  // kMaxFilesJSON - 10 letters follow, and two close it, which makes kMaxFilesJSON + 1. It is
  // valid JSON, so its length alone is the reason for the refusal.
  const Case cases[] = {
      {"a file first", multipart({{"file:doc", "x", "a.txt"}, {"vote", "{}"}}), type, 400,
       "submission.invalidBody", "the part \"vote\" has to come first"},
      {"JSON part of 4 MiB + 1",
       multipart({{"vote", R"({"name":")" + std::string(kMaxFilesJSON - 10, 'a') + "\"}"}}), type,
       400, "common.invalidJSON", "invalid JSON"},
      {"a value of the wrong kind", multipart({{"vote", R"({"name":1})"}}), type, 400,
       "common.invalidJSON", "invalid JSON"},
      {"plain text", "{}", "text/plain", 415, "common.jsonRequired",
       "Content-Type must be application/json"},
      {"broken JSON body", "{", "application/json", 400, "common.invalidJSON", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 204 stands for a body that was accepted. The 400 or 415 expected below shows that the
    // refusal decides the answer, not the handler's last statement.
    const auto a = run(c.body, c.type, [](http::Response& w, http::Request& r) {
      voteBody body;
      readWithFiles(w, r, "vote", body);
      w.setStatus(204);
    });
    EXPECT_EQ(a.status, c.status) << a.body;
    const auto v = json::parseFirst(a.body);
    EXPECT_EQ(v.at("code"), c.code);
    EXPECT_EQ(v.at("error"), c.error);
  }

  // A JSON body has no reader; a multipart one stands before the files.
  const auto a = run(R"({"name":"Ann"})", "application/json", [](auto& w, auto& r) {
    voteBody body;
    EXPECT_EQ(readWithFiles(w, r, "vote", body), nullptr);
    EXPECT_EQ(body.Name, "Ann");
    w.setStatus(204);
  });
  EXPECT_EQ(a.status, 204);
  const auto b = run(multipart({{"vote", R"({"name":"Bo"})"}, {"file:doc", "x", "a.txt"}}), type,
                     [](auto& w, auto& r) {
                       voteBody body;
                       auto mr = readWithFiles(w, r, "vote", body);
                       EXPECT_EQ(body.Name, "Bo");
                       // A failed assertion leaves just the lambda, before 204 is set; the status
                       // is therefore checked again after the call.
                       ASSERT_NE(mr, nullptr);
                       // The vote part is already used up, so the first step forward lands on the
                       // file.
                       ASSERT_TRUE(mr->next());
                       EXPECT_EQ(mr->part().name, "file:doc");
                       w.setStatus(204);
                     });
  EXPECT_EQ(b.status, 204);
}

TEST_F(PollFormTest, RefusedAnswersLeaveNothingBehind) {
  // The required name is missing, but a file comes along, so there is an upload to clean up when
  // the answers are refused.
  const auto s = save(object{{"answers", object{}}}, {{"file:doc", "paper", "doc.txt"}});
  EXPECT_EQ(s.answer.status, 422) << s.answer.body;
  const auto v = json::parseFirst(s.answer.body);
  EXPECT_EQ(v.at("error"), "1 answer(s) need attention");
  EXPECT_EQ(v.at("code"), "submission.invalid");
  EXPECT_EQ(v.at("errors").at(0).at("field"), "name");
  EXPECT_TRUE(st->SubmissionIDs(formID).empty());
  EXPECT_TRUE(uploadTemps().empty());
  // All 16 places are free again, so the refused upload gave its place back. The loop below
  // depends on this, as it takes exactly 16.
  EXPECT_EQ(srv->publicRoad.uploadSlots.free(), 16);

  // With every place taken, a body with a file finds none.
  std::vector<UploadSlots::Held> held;
  // Each place is taken under a key of its own and stays taken as long as `held` lives, which
  // covers the call below.
  for (int i = 0; i < 16; ++i)
    held.push_back(*srv->publicRoad.uploadSlots.tryTake(std::to_string(i)));
  // These answers are complete, so the lack of a place is the only thing left to refuse.
  const auto busy =
      save(object{{"answers", object{{"name", "Ann"}}}}, {{"file:doc", "paper", "doc.txt"}});
  EXPECT_EQ(busy.answer.status, 503);
  EXPECT_EQ(json::parseFirst(busy.answer.body).at("code"), "submission.busy");
}

TEST_F(PollFormTest, ReplacingKeepsReplacesAndDropsFiles) {
  const auto first =
      save(object{{"answers", object{{"name", "show"}}}},
           {{"file:doc", "old doc", "doc.txt"}, {"file:extra", "old extra", "x.txt"}});
  ASSERT_EQ(first.answer.status, 201) << first.answer.body;
  // Read back from the store, since the steps below pass it as the submission to replace.
  const store::Submission stored = st->GetSubmission(first.sub->ID);
  ASSERT_EQ(stored.Files.size(), 2u);
  const store::SubmissionFile doc = stored.Files[0];
  const store::SubmissionFile extra = stored.Files[1];
  const fs::path folder = filesDir() / stored.ID;
  const auto meta = json::parseFirst(stored.Meta.text);
  EXPECT_EQ(meta.at("poll").at("vote"), "v_x");
  EXPECT_EQ(meta.at("utm"), object{});

  // Kept without a new file: same id and address. The hidden field's file
  // goes although it was named, and its value is null.
  auto s =
      save(object{{"answers", object{{"name", "hide"}}}, {"keep", {"doc", "extra"}}}, {}, &stored);
  ASSERT_EQ(s.answer.status, 201) << s.answer.body;
  // `now` is read again after each step because the next one replaces what this one stored.
  store::Submission now = st->GetSubmission(stored.ID);
  ASSERT_EQ(now.Files.size(), 1u);
  EXPECT_EQ(now.Files[0].ID, doc.ID);
  EXPECT_EQ(std::string(dataOf(now).at("doc").at("url").as_string()),
            "/api/v1/submissions/" + stored.ID + "/files/" + doc.ID);
  EXPECT_TRUE(dataOf(now).at("extra").is_null());
  EXPECT_TRUE(fs::exists(folder / doc.ID));
  EXPECT_FALSE(fs::exists(folder / extra.ID));

  // A field whose key changed keeps its file under the new key.
  republish(definition("papers"));
  // "keep" still says "doc", the field's id, although the key is "papers" from this version on.
  s = save(object{{"answers", object{{"name", "Ann"}}}, {"keep", {"doc"}}}, {}, &now);
  ASSERT_EQ(s.answer.status, 201) << s.answer.body;
  now = st->GetSubmission(stored.ID);
  ASSERT_EQ(now.Files.size(), 1u);
  EXPECT_EQ(now.Files[0].ID, doc.ID);
  EXPECT_EQ(now.Files[0].FieldKey, "papers");
  EXPECT_EQ(dataOf(now).at("papers").at("name"), "doc.txt");
  EXPECT_EQ(now.Version, 2);

  // Named with a new file: the new one wins and the old one goes.
  s = save(object{{"answers", object{{"name", "Ann"}}}, {"keep", {"doc"}}},
           {{"file:doc", "new doc", "new.txt"}}, &now);
  ASSERT_EQ(s.answer.status, 201) << s.answer.body;
  now = st->GetSubmission(stored.ID);
  ASSERT_EQ(now.Files.size(), 1u);
  EXPECT_NE(now.Files[0].ID, doc.ID);
  EXPECT_EQ(fileText(folder / now.Files[0].ID), "new doc");
  EXPECT_FALSE(fs::exists(folder / doc.ID));

  // Not named: dropped.
  s = save(object{{"answers", object{{"name", "Ann"}}}}, {}, &now);
  ASSERT_EQ(s.answer.status, 201) << s.answer.body;
  EXPECT_TRUE(st->GetSubmission(stored.ID).Files.empty());
  EXPECT_FALSE(fs::exists(folder)) << "the folder goes with its last file";
}

TEST_F(PollFormTest, FailedReplaceRemovesTheNewFilesAndKeepsTheOld) {
  const auto first =
      save(object{{"answers", object{{"name", "Ann"}}}}, {{"file:doc", "old doc", "doc.txt"}});
  ASSERT_EQ(first.answer.status, 201) << first.answer.body;
  const store::Submission stored = st->GetSubmission(first.sub->ID);
  // No longer complete: the replacement is refused after the new file was
  // placed.
  st->exec("UPDATE submissions SET status = 'partial' WHERE id = ?", stored.ID);
  const auto s = save(object{{"answers", object{{"name", "Ann"}}}, {"keep", {"doc"}}},
                      {{"file:doc", "new doc", "new.txt"}}, &stored);
  EXPECT_EQ(s.answer.status, 404) << s.answer.body;
  std::vector<std::string> left;
  // Lists the submission's own folder without an error code, so a missing folder would throw and
  // fail the test too. Only the old file's id may be left.
  for (const auto& e : fs::directory_iterator(filesDir() / stored.ID)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{stored.Files.at(0).ID});
  EXPECT_TRUE(uploadTemps().empty());
}

TEST_F(PollFormTest, OwnAnswersAreReadWithTheirOwnVersion) {
  // Version 2 names the answer "nickname"; version 3 calls the field's key
  // "alias" and its file key "papers".
  auto v2 = definition();
  // The 12 characters replaced are exactly `"key":"name"`. The id stays "name", so the answers
  // below are still sent under "name" and the condition of "extra" still finds its field.
  v2.replace(v2.find(R"("key":"name")"), 12, R"("key":"nickname")");
  republish(v2);
  const auto saved =
      save(object{{"answers", object{{"name", "Ann"}}}}, {{"file:doc", "doc", "doc.txt"}});
  ASSERT_EQ(saved.answer.status, 201) << saved.answer.body;
  auto v3 = definition("papers");
  v3.replace(v3.find(R"("key":"name")"), 12, R"("key":"alias")");
  republish(v3);

  // The current form is version 3, the saved answers belong to version 2, hence "outdated". They
  // come back under the field ids "name" and "doc", not under "nickname" or the newer keys, so a
  // page can fill them into the current form.
  const auto own = srv->ownFormAnswers(attached(), saved.sub->ID);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->at("version"), 2);
  EXPECT_EQ(own->at("outdated"), true);
  EXPECT_EQ(own->at("answers").at("name"), "Ann");
  EXPECT_EQ(own->at("files").at("doc").at("name"), "doc.txt");
  EXPECT_EQ(own->at("files").at("doc").at("size"), 3);

  // No answers for an empty id, for a made-up one, or for a freshly made id under which nothing
  // was saved.
  EXPECT_FALSE(srv->ownFormAnswers(attached(), ""));
  EXPECT_FALSE(srv->ownFormAnswers(attached(), "s_aaaaaaaaaaaaaaa"));
  EXPECT_FALSE(srv->ownFormAnswers(attached(), store::NewID("s_")));
}

}  // namespace
}  // namespace velmora::server
