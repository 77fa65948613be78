// The submission payload and the base addresses of its file links, and the
// administration of a form's submissions: the filtered list, one submission,
// the download of its files, deletion and the deletion log.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "http/inprocess.hpp"
#include "server/access.hpp"
#include "server/server_testing.hpp"
#include "server/submissions/submissions.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"

namespace velmora::server {
namespace {

using testing::bodyJSON;
using testing::codeOf;
using testing::TestServer;

// Builds a submission in memory only, without a store. The texts are taken as they are, so a test
// can pass malformed JSON, and CreatedAt keeps its default, which the first payload test expects
// to print as the epoch.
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

// Compares the whole encoded text, so it also pins the sorted member order ("big" before "n",
// although stored the other way round) and the number handling: 9007199254740993 is 2^53 + 1,
// which a double cannot hold, and comes out as 9007199254740992, while 5000 and 1.5 keep their
// form.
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
  // The second case is a leap day in a century year, which exists because 2000 is divisible by
  // 400. The last lies before the epoch: -1 has to step back into the previous day instead of
  // being rounded towards zero.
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
  // The id still has to be there, so a damaged text costs its own member and not the rest of the
  // payload.
  EXPECT_EQ(broken.at("submission").at("id"), "s_abcdefghijklmnop");
}

// Pins the rule for rewriting: a member named "url" whose text starts with "/api/v1/submissions/"
// gets the base put in front, at any depth tried here, in objects and in lists. It goes by name
// and prefix, not by field type, so a plain text answer that fits is changed as well.
TEST(Payload, FileAddressesBecomeAbsolute) {
  const std::string file = "/api/v1/submissions/s_abcdefghijklmnop/files/f_abcdefghijklmnop";
  struct Case {
    const char* name;
    std::string data;
    std::string base;
    std::string want;
  };
  // The near misses each break one part of the rule: no final slash, an address that already has a
  // host, another member name, an empty base, or null instead of a text. The wanted texts list
  // members in sorted order, because the encoder writes them that way.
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
    // Each case carries the same meta data with an address that would fit the rule, so a rewrite
    // that strayed beyond the data would show in every case.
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
  cfg.TrustedProxies = util::parseCIDRs("10.0.0.0/8");
  // The public address is set only to show that it does not win here: neither wanted address
  // contains it.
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
  // Both requests are made from the same call and differ only in the attached principal. Whatever
  // flowBase answers differently for them therefore depends on authentication, not on the headers.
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
  // Has to run before adminBase is stored below. The request does carry a Host header, but without
  // a principal it is not used, so the answer is empty.
  EXPECT_EQ(plain.server().flowBase(&anonymous), "");
  EXPECT_EQ(plain.server().flowBase(&withCaller), "http://caller.example");
  // Written directly in place of a real sign-in. From here on the anonymous request and the null
  // pointer get this base, while a request with a principal still gets its own.
  plain.server().adminBase.store("https://admin.example");
  EXPECT_EQ(plain.server().flowBase(&anonymous), "https://admin.example");
  EXPECT_EQ(plain.server().flowBase(nullptr), "https://admin.example");
  EXPECT_EQ(plain.server().flowBase(&withCaller), "http://caller.example");
}

// ---- Administration ----

// 2026-03-01 00:00:00 UTC.
constexpr std::int64_t kMarch1 = 1'772'323'200;

// Runs the administration routes against a test server with its own store, two forms and a clock
// the tests set by hand. Submissions are put in through the store, and the routes are then asked
// with a write token.
class SubmissionsAdmin : public ::testing::Test {
 protected:
  SubmissionsAdmin() : ts(clocked()) {
    secret = ts.token(true);
    form = ts.store().CreateForm("contact", "Contact", "{}", "admin").ID;
    other = ts.store().CreateForm("other", "Other", "{}", "admin").ID;
  }

  // Called while ts is being constructed, so it may use only members declared before ts. The clock
  // reads `at` on each call, so assigning to `at` moves the server's time at once.
  Config clocked() {
    Config cfg;
    cfg.Now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(at.load()));
    };
    return cfg;
  }

  // Stores a submission of the form received at `when`.
  std::string add(std::int64_t when, std::string data = "{}", std::int64_t formID = 0,
                  std::string status = "complete") {
    // The submission is given no time of its own, so the clock must be set before
    // CreateSubmission. It stays at `when` afterwards, and later steps of the test run at that
    // time. A formID of 0 means the contact form.
    at = when;
    store::Submission s = store::testing::newSubmission(formID > 0 ? formID : form, status);
    s.Data.text = std::move(data);
    ts.store().CreateSubmission(s);
    return s.ID;
  }

  http::Recorded call(std::string method, std::string target, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.body = std::move(body);
    c.headers = std::move(headers);
    c.headers.push_back({"Authorization", "Bearer " + secret});
    c.headers.push_back({"Host", "admin.example"});
    if (!c.body.empty()) c.headers.push_back({"Content-Type", "application/json"});
    return ts.call(std::move(c));
  }
  http::Recorded list(const std::string& query) {
    return call("GET", "/api/v1/forms/" + std::to_string(form) + "/submissions" + query);
  }
  // Form and ids are passed separately, so that a test can name ids that belong to another form.
  http::Recorded deleteIDs(std::int64_t formID, const boost::json::array& ids) {
    return call("POST", "/api/v1/forms/" + std::to_string(formID) + "/submissions/delete",
                boost::json::serialize(boost::json::object{{"ids", ids}}));
  }

  // Must stay declared before ts: members are constructed in this order and destroyed in reverse,
  // so the clock's variable exists for as long as the server that reads it.
  std::atomic<std::int64_t> at{kMarch1};
  TestServer ts;
  std::string secret;
  std::int64_t form = 0;
  std::int64_t other = 0;
};

// Keeps the order of the page, since the tests compare order too. The parsed page is held in a
// variable because the loop refers to the array inside it.
std::vector<std::string> itemIDs(const http::Recorded& r) {
  std::vector<std::string> out;
  const boost::json::value page = bodyJSON(r);
  for (const auto& item : page.at("items").as_array()) {
    out.emplace_back(item.at("submission").at("id").as_string());
  }
  return out;
}

TEST_F(SubmissionsAdmin, ListFiltersAndPages) {
  // Four submissions sit on the edges of 1 March: the second before it, its first second, its last
  // second (86399) and the first second of the next day.
  const std::string before = add(kMarch1 - 1);
  const std::string first = add(kMarch1, R"({"name":"Ann"})");
  const std::string last = add(kMarch1 + 86399, R"({"name":"Bob"})");
  const std::string after = add(kMarch1 + 86400, "{}", 0, "partial");
  // Falls within the same day but belongs to the other form. It must turn up in no result and in
  // no total.
  add(kMarch1, "{}", other);

  struct Case {
    std::string query;
    std::vector<std::string> wantIDs;
    int wantLimit = 50;
    int wantOffset = 0;
  };
  // Results come newest first. A limit of 0, below 0, of 500 or not a number falls back to 50
  // instead of being cut to a maximum, while 200 is accepted; a negative offset becomes 0. A date
  // in `to` includes that whole day, but a number in `to` is exclusive: kMarch1 leaves only the
  // submission one second earlier. `from` is inclusive. `q` is trimmed and finds ids as well as
  // answers, and an unknown status gives an empty page, not an error.
  const Case cases[] = {
      {"", {after, last, first, before}},
      {"?limit=0", {after, last, first, before}},
      {"?limit=-5", {after, last, first, before}},
      {"?limit=500", {after, last, first, before}},
      {"?limit=x", {after, last, first, before}},
      {"?limit=200&offset=-1", {after, last, first, before}, 200},
      {"?limit=2&offset=1", {last, first}, 2, 1},
      {"?from=2026-03-01&to=2026-03-01", {last, first}},
      {"?to=" + std::to_string(kMarch1), {before}},
      {"?from=" + std::to_string(kMarch1 + 86399), {after, last}},
      {"?q=%20" + first + "%20", {first}},
      {"?q=Bob", {last}},
      {"?status=partial", {after}},
      {"?status=other", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = list(c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(itemIDs(r), c.wantIDs);
    const boost::json::object page = bodyJSON(r).as_object();
    EXPECT_EQ(page.at("limit"), c.wantLimit);
    EXPECT_EQ(page.at("offset"), c.wantOffset);
  }
  // The total counts all matches, not those on the page: one item is returned, yet the total is 4.
  EXPECT_EQ(bodyJSON(list("?limit=1")).at("total"), 4);
  const auto item = bodyJSON(list("?q=" + first)).at("items").at(0).as_object();
  EXPECT_EQ(item.at("form"), (boost::json::object{{"key", "contact"}, {"version", 1}}));
  // Items of the list leave out the files; only the answer for a single submission has them.
  EXPECT_FALSE(item.contains("files"));

  // 2026-02-30 has the right shape but is no day of the calendar, so checking the pattern alone
  // would not be enough.
  for (const char* bad : {"from=2026-02-30", "from=soon", "to=2026-3-01&from=x"}) {
    SCOPED_TRACE(bad);
    const auto r = list(std::string("?") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(codeOf(r), "submission.invalidFilter");
  }
  EXPECT_EQ(bodyJSON(list("?from=2026-02-30")).at("error"), "invalid from");
  EXPECT_EQ(bodyJSON(list("?to=x")).at("error"), "invalid to");
  // An unknown form is not found, which differs from a known form with an empty list.
  EXPECT_EQ(call("GET", "/api/v1/forms/999/submissions").status, 404);
}

TEST_F(SubmissionsAdmin, OneSubmissionAndItsFiles) {
  at = kMarch1;
  store::Submission s = store::testing::newSubmission(form);
  const std::string fid = store::NewID("f_");
  s.Files = {store::testing::fileRow(fid, "cv", "report \xC3\xA4.pdf", 10)};
  s.Files[0].Type = "image/png";
  ts.store().CreateSubmission(s);
  const auto folder = std::filesystem::path(ts.dataDir()) / "files" / s.ID;
  std::filesystem::create_directories(folder);
  // The temporary stream is closed at the end of this statement, so the ten bytes are on disk
  // before the first request.
  std::ofstream(folder / fid, std::ios::binary) << "0123456789";

  const auto r = call("GET", "/api/v1/submissions/" + s.ID);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = "http://admin.example/api/v1/submissions/" + s.ID + "/files/" + fid;
  EXPECT_EQ(bodyJSON(r).at("form"),
            (boost::json::object{{"id", form}, {"key", "contact"}, {"version", 1}}));
  EXPECT_EQ(bodyJSON(r).at("files"),
            (boost::json::array{boost::json::object{{"id", fid},
                                                    {"key", "cv"},
                                                    {"name", "report \xC3\xA4.pdf"},
                                                    {"size", 10},
                                                    {"type", "image/png"},
                                                    {"url", url}}}));

  const std::string path = "/api/v1/submissions/" + s.ID + "/files/" + fid;
  const auto file = call("GET", path);
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, "0123456789");
  // The recorded type is image/png, and the listing above shows it, but the download is sent as
  // plain bytes. With the attachment and the sandbox policy below, a browser saves an uploaded
  // file instead of showing it as a page of this host.
  EXPECT_EQ(file.headers.get("Content-Type"), "application/octet-stream");
  // The name is sent twice: in the plain form the two bytes of the umlaut become one underscore,
  // and in the UTF-8 form they become %C3%A4 and the space %20.
  EXPECT_EQ(file.headers.get("Content-Disposition"),
            "attachment; filename=\"report _.pdf\"; filename*=UTF-8''report%20%C3%A4.pdf");
  EXPECT_EQ(file.headers.get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(file.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(file.headers.get("Last-Modified"), "");

  // Both ends of a range are included, so 2-4 gives three bytes.
  const auto part = call("GET", path, "", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 2-4/10");
  const auto head = call("HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Length"), "10");

  // Ids of another shape never reach the store or the disk, even where a
  // file of that name lies; a row whose file is gone is not found either.
  // (Plain ".." segments are redirected by the router before any handler.)
  const std::string upper = "S_" + s.ID.substr(2);
  // Places a real copy under the upper-case id, so the 404 must come from the check of the id and
  // not from a missing file.
  std::filesystem::create_directories(std::filesystem::path(ts.dataDir()) / "files" / upper);
  std::filesystem::copy_file(folder / fid,
                             std::filesystem::path(ts.dataDir()) / "files" / upper / fid);
  // A well-formed file id that has no row. Here the name means this id, not the fixture's second
  // form.
  const std::string other = store::NewID("f_");
  for (const std::string& p : {"/api/v1/submissions/" + upper + "/files/" + fid,
                               "/api/v1/submissions/" + s.ID + "/files/%2E%2E",
                               "/api/v1/submissions/" + s.ID + "/files/%2E%2E%2F" + fid,
                               "/api/v1/submissions/%2E%2E/files/" + fid,
                               "/api/v1/submissions/" + s.ID + "/files/" + other}) {
    SCOPED_TRACE(p);
    const auto gone = call("GET", p);
    EXPECT_EQ(gone.status, 404);
  }
  // Has to come after the cases above, which need the file in place. The row remains, so this is
  // the case of a row without its file.
  std::filesystem::remove(folder / fid);
  EXPECT_EQ(codeOf(call("GET", path)), "common.notFound");
  EXPECT_EQ(call("GET", "/api/v1/submissions/nope").status, 404);
}

TEST_F(SubmissionsAdmin, DeletionAndItsLog) {
  const std::string a = add(kMarch1);
  const std::string b = add(kMarch1 + 1);
  const std::string foreign = add(kMarch1, "{}", other);
  const auto folder = std::filesystem::path(ts.dataDir()) / "files" / a;
  std::filesystem::create_directories(folder);

  // More than a thousand ids are refused whole.
  boost::json::array many;
  // A thousand fresh ids plus a real one make 1001, one over the limit. The real one shows that a
  // refused request deletes nothing: both submissions of the form are still there.
  for (int i = 0; i < 1000; ++i) many.push_back(boost::json::value(store::NewID("s_")));
  many.push_back(boost::json::value(a));
  const auto refused = deleteIDs(form, many);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(codeOf(refused), "submission.tooManyIDs");
  EXPECT_EQ(bodyJSON(refused).at("params"), (boost::json::object{{"max", 1000}}));
  EXPECT_EQ(ts.store().SubmissionIDs(form).size(), 2u);

  // Another form's ids through this form delete nothing.
  EXPECT_EQ(bodyJSON(deleteIDs(form, {foreign})), (boost::json::object{{"deleted", 0}}));
  // Dropping one unknown id leaves exactly 1000, which is allowed. The 999 unknown ids are passed
  // over without an error, and only the real one is counted.
  many.erase(many.begin());
  const auto done = deleteIDs(form, many);
  EXPECT_EQ(bodyJSON(done), (boost::json::object{{"deleted", 1}})) << done.body;
  // Deleting a submission also removes its folder of files.
  EXPECT_FALSE(std::filesystem::exists(folder));

  EXPECT_EQ(call("DELETE", "/api/v1/submissions/" + b).status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/submissions/" + b).status, 404);
  EXPECT_TRUE(ts.store().SubmissionIDs(form).empty());
  EXPECT_EQ(ts.store().SubmissionIDs(other).size(), 1u);

  const auto log = call("GET", "/api/v1/forms/" + std::to_string(form) + "/deletions");
  ASSERT_EQ(log.status, 200) << log.body;
  const boost::json::array items = bodyJSON(log).at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // The batch and the single deletion each left an entry, and b, deleted last, comes first.
  // submitted_at is in plain seconds here, unlike the formatted time in the payload.
  EXPECT_EQ(items[0].at("submission_id"), b.c_str());
  EXPECT_EQ(items[0].at("reason"), "manual");
  EXPECT_EQ(items[0].at("deleted_by"), "Token \u201Et1\u201C");
  EXPECT_EQ(items[0].at("submitted_at"), kMarch1 + 1);
}

// 501 deletions are one more than the log returns, so the length of the list and the total must
// differ.
TEST_F(SubmissionsAdmin, DeletionLogListsTheLatest500WithItsTotal) {
  std::vector<std::string> ids;
  for (int i = 0; i < 501; ++i) ids.push_back(add(kMarch1 + i));
  at = kMarch1 + 1000;
  // Goes straight to the store, which allows a reason other than "manual" and an empty name for
  // who deleted.
  ts.store().DeleteSubmissions(form, ids, "retention", "");
  const auto log = bodyJSON(call("GET", "/api/v1/forms/" + std::to_string(form) + "/deletions"));
  EXPECT_EQ(log.at("total"), 501);
  EXPECT_EQ(log.at("items").as_array().size(), 500u);
  // A form without deletions gets an empty array, not null, and sees nothing of the other form's
  // 501 entries.
  EXPECT_EQ(bodyJSON(call("GET", "/api/v1/forms/" + std::to_string(other) + "/deletions")),
            (boost::json::object{{"total", 0}, {"items", boost::json::array()}}));
}

}  // namespace
}  // namespace velmora::server
