// The inbox through the whole front: the list with its form filter and the
// switch for new submissions only, the counts, and marking read and new again
// for accounts and tokens, each with its own read state.
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using testing::Answer;
using testing::Headers;
using testing::ServerFixture;

class InboxTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup("admin", "password1");
    ++clock;
    contact = st->CreateForm("contact", "Contact", "{}", "ann").ID;
    survey = st->CreateForm("survey", "Survey", "{}", "ann").ID;
  }

  std::string add(std::int64_t form, std::string status = "complete") {
    store::Submission s;
    s.ID = store::NewID("s_");
    s.FormID = form;
    s.Version = 1;
    s.Status = std::move(status);
    s.Data.text = R"({"name":"Ann"})";
    s.Meta.text = "{}";
    st->CreateSubmission(s);
    ++clock;
    return s.ID;
  }

  Answer get(const std::string& target, const Headers& h) { return call("GET", target, "", h); }
  Answer mark(const std::string& body, const Headers& h) {
    return call("POST", "/api/v1/submissions/read", body, h);
  }

  // The ids of a list answer, in order.
  static std::vector<std::string> ids(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& it : a.json.at("items").as_array()) {
      out.emplace_back(it.at("submission").at("id").as_string());
    }
    return out;
  }

  std::string admin;
  std::int64_t contact = 0;
  std::int64_t survey = 0;
};

TEST_F(InboxTest, ListsAcrossFormsWithTheReadersState) {
  const Headers me = browser(admin);
  const std::string c1 = add(contact);
  const std::string p = add(contact, "partial");
  const std::string s1 = add(survey);

  Answer a = get("/api/v1/submissions", me);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(ids(a), (std::vector<std::string>{s1, p, c1}));
  EXPECT_EQ(a.json.at("total"), 3);
  EXPECT_EQ(a.json.at("limit"), 50);
  EXPECT_EQ(a.json.at("offset"), 0);
  EXPECT_EQ(a.json.at("unread"), 2);
  const auto& first = a.json.at("items").at(0);
  EXPECT_EQ(
      first.at("form"),
      (boost::json::object{{"id", survey}, {"key", "survey"}, {"name", "Survey"}, {"version", 1}}));
  EXPECT_EQ(first.at("unread"), true);
  EXPECT_EQ(a.json.at("items").at(1).at("unread"), false);

  // Only the new ones; "true" is not the switch.
  EXPECT_EQ(ids(get("/api/v1/submissions?unread=1", me)), (std::vector<std::string>{s1, c1}));
  EXPECT_EQ(ids(get("/api/v1/submissions?unread=true", me)).size(), 3u);

  // The form by key or by id; the count over all forms stays.
  a = get("/api/v1/submissions?form=contact&unread=1", me);
  EXPECT_EQ(ids(a), (std::vector<std::string>{c1}));
  EXPECT_EQ(a.json.at("total"), 1);
  EXPECT_EQ(a.json.at("unread"), 2);
  EXPECT_EQ(ids(get("/api/v1/submissions?form=" + std::to_string(survey), me)),
            (std::vector<std::string>{s1}));
  EXPECT_TRUE(ids(get("/api/v1/submissions?form=4711", me)).empty());
  a = get("/api/v1/submissions?form=nope", me);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "form.notFound");
  EXPECT_EQ(a.json.at("error"), "form not found");
  a = get("/api/v1/submissions?to=tomorrow", me);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "submission.invalidFilter");
}

TEST_F(InboxTest, EveryReaderMarksForItself) {
  const Headers me = browser(admin);
  const Headers t1 = bearer(st->CreateAPIToken("one", false, "", 0).secret);
  const Headers t2 = bearer(st->CreateAPIToken("two", false, "", 0).secret);
  const std::string c1 = add(contact);
  add(contact);
  add(survey);

  const auto counts = [&](const Headers& h) { return get("/api/v1/submissions/unread", h).json; };
  const std::string forms3 =
      "{\"" + std::to_string(contact) + "\":2,\"" + std::to_string(survey) + "\":1}";
  EXPECT_EQ(counts(me), boost::json::parse(R"({"count":3,"forms":)" + forms3 + "}"));

  // All of one form, by the read-only token: the other form's count stays.
  Answer a = mark(R"({"all":true,"form":)" + std::to_string(contact) + "}", t1);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json,
            boost::json::parse(R"({"count":1,"forms":{")" + std::to_string(survey) + R"(":1}})"));
  EXPECT_EQ(counts(t2).at("count"), 3);
  EXPECT_EQ(counts(me).at("count"), 3);

  // One id read, an unknown one ignored, then new again.
  a = mark(R"({"ids":[")" + c1 + R"(","s_doesnotexist2345"]})", me);
  EXPECT_EQ(a.json.at("count"), 2);
  a = mark(R"({"ids":[")" + c1 + R"("],"unread":true,"all":true})", me);
  EXPECT_EQ(a.json.at("count"), 3);
  a = mark(R"({"all":true})", t2);
  EXPECT_EQ(a.json, boost::json::parse(R"({"count":0,"forms":{}})"));
  EXPECT_EQ(counts(t1).at("count"), 1);
}

}  // namespace
}  // namespace velmora::server
