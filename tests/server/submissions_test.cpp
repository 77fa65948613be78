// The submission payload and the base addresses of its file links.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "http/inprocess.hpp"
#include "server/access.hpp"
#include "server/server_testing.hpp"
#include "server/submissions.hpp"

namespace velmora::server {
namespace {

using testing::TestServer;

store::Submission stored(std::string data, std::string meta = "{}") {
  store::Submission s;
  s.ID = "s_abcdefghijklmnop";
  s.FormID = 4;
  s.Version = 3;
  s.Status = "complete";
  s.Data.text = std::move(data);
  s.Meta.text = std::move(meta);
  return s;
}

TEST(Payload, HasTheFourMembersInUTC) {
  store::Submission s = stored(R"({"n":5000,"big":9007199254740993,"x":[1.5]})");
  const auto p = payloadAt("", "contact", s);
  EXPECT_EQ(json::encode(p),
            R"({"data":{"big":9007199254740992,"n":5000,"x":[1.5]},)"
            R"("form":{"key":"contact","version":3},"meta":{},)"
            R"("submission":{"created_at":"1970-01-01T00:00:00Z","id":"s_abcdefghijklmnop",)"
            R"("status":"complete"}})");

  struct Case {
    std::int64_t at;
    const char* want;
  };
  const Case times[] = {{1'700'000'000, "2023-11-14T22:13:20Z"},
                        {951'782'400, "2000-02-29T00:00:00Z"},
                        {-1, "1969-12-31T23:59:59Z"}};
  for (const auto& c : times) {
    SCOPED_TRACE(c.at);
    s.CreatedAt = c.at;
    EXPECT_EQ(payloadAt("", "k", s).at("submission").at("created_at"), c.want);
  }

  // Stored texts that are not JSON become null; the payload stays whole.
  const auto broken = payloadAt("", "k", stored("{", "nope"));
  EXPECT_TRUE(broken.at("data").is_null());
  EXPECT_TRUE(broken.at("meta").is_null());
  EXPECT_EQ(broken.at("submission").at("id"), "s_abcdefghijklmnop");
}

TEST(Payload, FileAddressesBecomeAbsolute) {
  const std::string file = "/api/v1/submissions/s_abcdefghijklmnop/files/f_abcdefghijklmnop";
  struct Case {
    const char* name;
    std::string data;
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"file object", R"({"cv":{"url":")" + file + R"(","name":"cv.pdf","size":3}})",
       "https://forms.example",
       R"({"cv":{"name":"cv.pdf","size":3,"url":"https://forms.example)" + file + R"("}})"},
      {"inside a list", R"({"l":[{"url":")" + file + R"("}]})", "http://h",
       R"({"l":[{"url":"http://h)" + file + R"("}]})"},
      {"a text answer named url", R"({"url":"/api/v1/submissions/x"})", "http://h",
       R"({"url":"http://h/api/v1/submissions/x"})"},
      {"without the final slash", R"({"url":"/api/v1/submissions"})", "http://h",
       R"({"url":"/api/v1/submissions"})"},
      {"already absolute", R"({"url":"https://other/api/v1/submissions/x"})", "http://h",
       R"({"url":"https://other/api/v1/submissions/x"})"},
      {"another member name", R"({"link":"/api/v1/submissions/x"})", "http://h",
       R"({"link":"/api/v1/submissions/x"})"},
      {"no base", R"({"url":"/api/v1/submissions/x"})", "", R"({"url":"/api/v1/submissions/x"})"},
      {"a null file", R"({"cv":{"url":null}})", "http://h", R"({"cv":{"url":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p =
        payloadAt(c.base, "k", stored(c.data, R"({"page":{"url":"/api/v1/submissions/m"}})"));
    EXPECT_EQ(json::encode(p.at("data")), c.want);
    // The meta data is passed on unchanged.
    EXPECT_EQ(p.at("meta").at("page").at("url"), "/api/v1/submissions/m");
  }
}

// In answers to the administration, the base is the one the caller used:
// forwarded by a trusted proxy, or the request's own.
TEST(Payload, AdminAnswersUseTheRequestBase) {
  Config cfg;
  cfg.TrustedProxies = parseCIDRs("10.0.0.0/8");
  cfg.PublicURL = "https://public.example";
  TestServer ts(cfg);
  const store::Submission s = stored(R"({"f":{"url":"/api/v1/submissions/s/files/f"}})");
  struct Case {
    const char* peer;
    std::string want;
  };
  const Case cases[] = {{"10.1.2.3", "https://admin.example/api/v1/submissions/s/files/f"},
                        {"192.0.2.9", "http://admin.example/api/v1/submissions/s/files/f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    http::Call call;
    call.remoteIP = c.peer;
    call.headers = {{"Host", "admin.example"}, {"X-Forwarded-Proto", "https"}};
    const http::Request r = http::makeRequest(call);
    EXPECT_EQ(ts.server().payload(r, "k", s).at("data").at("f").at("url").as_string(), c.want);
  }
}

// Links that leave the request: the public address first, then the base of
// an authenticated request, then that of the last signed-in user, else none.
TEST(FlowBase, TakesTheFirstKnownBase) {
  http::Call call;
  call.headers = {{"Host", "caller.example"}};
  http::Request withCaller = http::makeRequest(call);
  store::User user;
  user.ID = 1;
  user.Username = "ann";
  attachPrincipal(withCaller, principal{user, std::nullopt});
  const http::Request anonymous = http::makeRequest(call);

  Config withURL;
  withURL.PublicURL = "https://public.example";
  TestServer configured(withURL);
  EXPECT_EQ(configured.server().flowBase(&withCaller), "https://public.example");

  TestServer plain;
  EXPECT_EQ(plain.server().flowBase(&anonymous), "");
  EXPECT_EQ(plain.server().flowBase(&withCaller), "http://caller.example");
  plain.server().adminBase.store("https://admin.example");
  EXPECT_EQ(plain.server().flowBase(&anonymous), "https://admin.example");
  EXPECT_EQ(plain.server().flowBase(nullptr), "https://admin.example");
  EXPECT_EQ(plain.server().flowBase(&withCaller), "http://caller.example");
}

}  // namespace
}  // namespace velmora::server
