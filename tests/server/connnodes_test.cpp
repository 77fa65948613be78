// The node kinds of the two connected products against their stand-ins:
// uploads before the entry or record that refers to them, clean-up when the
// write fails and how the queue then treats the job, the schema cache, the
// table route, which files a run may read, and the template rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/auth_fixture.hpp"
#include "server/connections/connections.hpp"
#include "server/connections/nodes.hpp"
#include "server/product_stub.hpp"
#include "server/submissions/uploads.hpp"
#include "server/workflows/engine.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "workflows/context.hpp"
#include "workflows/errors.hpp"
#include "workflows/queue.hpp"
#include "workflows/run.hpp"

namespace velmora::server {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using testing::ProductStub;

// Holds 15 bytes, the first of them outside ASCII, so it must be stored and compared as bytes. The
// upload test takes the expected size from it.
constexpr std::string_view kImage = "\x89PNG not really";

object node(std::string id, std::string type, object config = {}) {
  return object{{"id", id}, {"type", type}, {"config", std::move(config)}};
}

// The paths a stub saw with their methods, in order ("GET /api/v1/…").
std::vector<std::string> seen(const ProductStub& stub) {
  std::vector<std::string> out;
  for (const auto& r : stub.requests()) {
    out.push_back(std::string(r.at("method").as_string()) + " " +
                  std::string(r.at("path").as_string()));
  }
  return out;
}

// The last request of that method to that path (or, with `prefix`, to a path
// starting with it).
const object* lastTo(const array& requests, std::string_view method, std::string_view path,
                     bool prefix = false) {
  // The result points into `requests`, so that array must outlive it. Later matches overwrite
  // earlier ones, and null means that no such request was made.
  const object* found = nullptr;
  for (const auto& r : requests) {
    const std::string_view p = r.at("path").as_string();
    if (r.at("method").as_string() == method && (prefix ? p.starts_with(path) : p == path)) {
      found = &r.as_object();
    }
  }
  return found;
}

class ConnNodes : public testing::ServerFixture {
 protected:
  // The order matters: submission() stores the form's id in its record, so the form has to exist
  // first. `fid` is filled by reference in the same call that returns `sid`.
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup();
    form = st->CreateForm("contact", "Contact", "{}", "admin").ID;
    sid = submission(kImage, fid);
  }

  std::string connect(const std::string& type, const ProductStub& stub) {
    // The type doubles as the name. Names must be unique, so a test can connect one stub of each
    // type with this helper.
    const object body{{"type", type}, {"name", type}, {"url", stub.url()}, {"token", "t"}};
    const auto a =
        call("POST", "/api/v1/connections", boost::json::serialize(body), browser(admin));
    EXPECT_EQ(a.status, 201) << a.body;
    return std::string(a.json.at("id").as_string());
  }

  // A stored submission with one file on disk; its file id goes to `fileID`.
  std::string submission(std::string_view bytes, std::string& fileID) {
    store::Submission s;
    s.ID = store::NewID("s_");
    s.FormID = form;
    s.Version = 1;
    s.Status = "complete";
    s.Data.text = "{}";
    s.Meta.text = "{}";
    fileID = store::NewID("f_");
    // The quotes in the stored name are there on purpose: the upload test expects "cat one.png",
    // so they must be gone before the name goes into a multipart header.
    s.Files = {
        {fileID, "photo", "cat \"one\".png", static_cast<std::int64_t>(bytes.size()), "image/png"}};
    st->CreateSubmission(s);
    // The file lies under the submission's id and is named by its own file id; the display name
    // lives in the record alone.
    const auto folder = std::filesystem::path(srv->cfg.DataDir) / "files" / s.ID;
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // a run can ask for them.
    std::ofstream(folder / fileID, std::ios::binary) << bytes;
    return s.ID;
  }

  std::string fileURL(const std::string& host = "") const {
    return host + "/api/v1/submissions/" + sid + "/files/" + fid;
  }

  // The start message of a run of the submission, its file under "photo".
  object startOf() const {
    // The name given here, "cat.png", differs from the stored one, so the tests can tell which of
    // the two an upload uses. It is the stored one.
    const object payload{
        {"submission", object{{"id", sid}}},
        {"data", object{{"name", "Ada"},
                        {"photo", object{{"name", "cat.png"}, {"url", fileURL("https://x")}}}}}};
    return startMsg(payload, "submission");
  }

  // Runs a workflow of a start node and `n` once through the queue.
  std::int64_t runOnce(object n) {
    // The counter gives each flow its own name within a test. The job is queued at node "s", whose
    // output 0 is wired to `n`, and the due jobs are run a single time. A job put back for a retry
    // therefore stays in the queue, where the caller can look at its node and attempt.
    store::Flow f;
    f.Name = "flow " + std::to_string(++made);
    f.Enabled = true;
    f.Graph.text = boost::json::serialize(
        object{{"nodes", array{node("s", "submission"), n}},
               {"wires", array{object{{"from", "s"}, {"out", 0}, {"to", n.at("id")}}}}});
    st->CreateFlow(f);
    srv->queue->Enqueue(workflows::Context(), std::to_string(f.ID), "s", startOf());
    srv->queue->RunDue(workflows::Context());
    return f.ID;
  }

  std::string admin;
  std::int64_t form = 0;
  std::string sid, fid;
  int made = 0;
};

TEST_F(ConnNodes, AnEntryRefersToTheFileUploadedBeforeItAndFailuresRemoveTheFile) {
  ProductStub cms("pagewell");
  const std::string conn = connect("pagewell", cms);
  struct Case {
    const char* name;
    int status;  // of the entry request; 0: accepted
    const char* wantRun;
    bool wantDead;
    // Where the job stays: a dead one as started, a retry at the node.
    const char* wantNode;
    int wantAttempt;
  };
  // A 422 is permanent: the job is marked dead and keeps its start node "s" and attempt 0. A 503
  // can be retried: the run ends as "error", and the job now waits at "n" with attempt 1, so the
  // retry begins at the node that failed.
  const Case cases[] = {
      {"accepted", 0, "ok", false, "", 0},
      {"refused for good", 422, "dead", true, "s", 0},
      {"product unavailable", 503, "error", false, "n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure is tied to the path of the entry request, so the upload before it still succeeds
    // and there is a file to clean up. The accepted case sends an empty object, which clears the
    // setting.
    cms.control(c.status == 0 ? object{}
                              : object{{"status", c.status},
                                       {"message", "no"},
                                       {"path", "/api/v1/collections/posts/items"}});
    // The stub keeps its requests across the cases, so each case looks only at those made after
    // this count.
    const std::size_t before = cms.requests().size();
    const std::int64_t flow =
        runOnce(node("n", "cms-item",
                     {{"connection", conn},
                      {"collection", "posts"},
                      {"folder", " 7 "},
                      {"fields", object{{"title", "{{ msg.payload.data.name }}!"},
                                        {"cover", "{{ msg.payload.data.photo }}"}}}}));

    const array all = cms.requests();
    // `upload` and `item` point into this copy, so it has to live until the end of the loop body.
    const array reqs(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const object* upload = lastTo(reqs, "POST", "/api/v1/files");
    const object* item = lastTo(reqs, "POST", "/api/v1/collections/posts/items");
    ASSERT_NE(upload, nullptr);
    ASSERT_NE(item, nullptr);
    // Both pointers refer to elements of one array, so comparing the addresses compares the order
    // of the requests.
    EXPECT_LT(upload, item) << "the file goes first";
    EXPECT_EQ(upload->at("parts"), boost::json::parse(R"(["folder_id","file"])"));
    EXPECT_EQ(upload->at("files"),
              boost::json::parse(R"([{"filename":"cat one.png","type":"image/png","size":)" +
                                 std::to_string(kImage.size()) + "}]"));
    // A template mixed with other text gives text, "Ada!". A template that yields a file is
    // replaced by the id of the uploaded file, as a number and not as a string.
    const object& data = item->at("json").at("data").as_object();
    EXPECT_EQ(data.at("title"), "Ada!");
    ASSERT_TRUE(data.at("cover").is_int64()) << data;
    const std::string fileID = std::to_string(data.at("cover").as_int64());
    const object* removed = lastTo(reqs, "DELETE", "/api/v1/files/", true);
    const auto runs = st->ListRuns(flow, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Status, c.wantRun) << runs[0].Error;
    const auto jobs = st->FlowJobs(flow);
    if (c.status == 0) {
      EXPECT_EQ(removed, nullptr);
      EXPECT_TRUE(jobs.empty());
      continue;
    }
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->at("path").as_string(), "/api/v1/files/" + fileID);
    // The removal is written to the run's log with the file's id, so someone reading the failed
    // run can tell that no file was left at the product.
    EXPECT_NE(st->GetRun(runs[0].ID).Logs.text.find("removed uploaded file " + fileID + " again"),
              std::string::npos)
        << runs[0].Logs.text;
    EXPECT_NE(runs[0].Error.find("HTTP " + std::to_string(c.status) + ": no"), std::string::npos);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].Dead, c.wantDead);
    EXPECT_EQ(jobs[0].Attempt, c.wantAttempt);
    EXPECT_EQ(jobs[0].Node, c.wantNode);
  }
}

TEST_F(ConnNodes, ARecordWhoseFilesCannotBeAttachedIsDeletedAgainUnlessItHasNoKey) {
  ProductStub tbu("tabulo");
  const std::string conn = connect("tabulo", tbu);
  struct Case {
    const char* name;
    const char* table;
    object control;
    const char* wantRun;
    const char* wantError;
    bool wantDeleted;
  };
  // The "contains" setting fails the attachment request alone, so the record already exists when
  // the error comes. In "log" the record cannot be addressed without a key: nothing can be
  // attached to it, and it cannot be deleted either, so it stays although the run is dead.
  const Case cases[] = {
      {"attached", "t1", {}, "ok", "", false},
      {"attachment refused",
       "t1",
       {{"status", 422}, {"message", "too big"}, {"contains", "/attachments/"}},
       "dead",
       "HTTP 422: too big",
       true},
      {"no primary key", "log", {}, "dead", "the table has no primary key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tbu.control(c.control);
    const std::size_t before = tbu.requests().size();
    // One set of fields serves both tables, and whatever a table cannot take is left out of its
    // request. For "t1" just the name remains in the body, for "log" just "Note". Files are not
    // part of the body; they are attached once the record exists.
    const std::int64_t flow =
        runOnce(node("n", "tbu-record",
                     {{"connection", conn},
                      {"table", c.table},
                      {"fields", object{{"name", "{{ msg.payload.data.name }}"},
                                        {"Note", "from {{ msg.payload.data.name }}"},
                                        {"total", "1"},
                                        {"photo", "{{ msg.payload.data.photo }}"},
                                        {"scan", "{{ msg.payload.data.photo }}"}}}}));
    const array all = tbu.requests();
    const array reqs(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const object* created =
        lastTo(reqs, "POST", std::string("/api/v1/tables/") + c.table + "/records");
    ASSERT_NE(created, nullptr);
    // Computed columns are never written; the key is not sent without a template.
    EXPECT_EQ(created->at("json"), std::string_view(c.table) == "t1"
                                       ? boost::json::parse(R"({"name":"Ada"})")
                                       : boost::json::parse(R"({"Note":"from Ada"})"));
    const auto runs = st->ListRuns(flow, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Status, c.wantRun) << runs[0].Error;
    // An empty wantError is found at position 0, so for the accepted case this line holds for any
    // text and the status carries the check.
    EXPECT_NE(runs[0].Error.find(c.wantError), std::string::npos) << runs[0].Error;
    const object* deleted = lastTo(reqs, "DELETE", "/api/v1/tables/", true);
    EXPECT_EQ(deleted != nullptr, c.wantDeleted);
    if (deleted != nullptr) {
      const object* attach = lastTo(reqs, "POST", "/api/v1/tables/t1/records/", true);
      ASSERT_NE(attach, nullptr);
      // The attachment is addressed by the column's id, c3, and not by its name, "photo".
      EXPECT_TRUE(attach->at("path").as_string().ends_with("/attachments/c3"));
      const std::string recordPath(attach->at("path").as_string());
      // The record's id is not known to the test, so the expected path is taken from the
      // attachment request: everything before "/attachments/" is the record that must be deleted.
      EXPECT_EQ(deleted->at("path").as_string(),
                recordPath.substr(0, recordPath.find("/attachments/")));
      EXPECT_NE(st->GetRun(runs[0].ID).Logs.text.find("removed record "), std::string::npos);
    }
  }
}

TEST_F(ConnNodes, FileNodesStoreEveryFileOfAListWithTheirSettings) {
  ProductStub cms("pagewell");
  ProductStub tbu("tabulo");
  const std::string cmsID = connect("pagewell", cms);
  const std::string tbuID = connect("tabulo", tbu);
  const std::string own = "{\"url\":\"" + fileURL() + "\"}";
  struct Case {
    const char* name;
    // A reference, because the loop reads the requests that the stub gathers while the case runs.
    // The stubs are declared before the table and so outlive it.
    const ProductStub& stub;
    const char* kind;
    object config;
    // Requests by method and path, and the parts of each upload.
    std::vector<std::string> wantSeen;
    value wantParts;
    value wantPayload;
  };
  // The file ids run on from case to case, 2 and 3, then 4, so changing the order of the cases
  // changes the expected payloads. A list gives a list and a single file a single object; a blank
  // file setting sends nothing and gives null. The text "yes" does not switch "private" on, while
  // the boolean true does. Library files take two requests each, an upload and then a move into
  // the folder.
  const Case cases[] = {
      {"private files in a folder",
       cms,
       "cms-file",
       {{"connection", cmsID},
        {"file", "{{ msg.payload.files }}"},
        {"folder", 7},
        {"private", true}},
       {"POST /api/v1/files", "POST /api/v1/files"},
       boost::json::parse(R"(["folder_id","private","file"])"),
       boost::json::parse(R"([{"id":2,"name":"upload"},{"id":3,"name":"upload"}])")},
      {"one file, no folder",
       cms,
       "cms-file",
       {{"connection", cmsID}, {"file", "{{ msg.payload.files.0 }}"}, {"private", "yes"}},
       {"POST /api/v1/files"},
       boost::json::parse(R"(["file"])"),
       boost::json::parse(R"({"id":4,"name":"upload"})")},
      {"no file", cms, "cms-file", {{"connection", cmsID}, {"file", "  "}}, {}, nullptr, nullptr},
      {"library files moved into a folder",
       tbu,
       "tbu-file",
       {{"connection", tbuID}, {"file", "{{ msg.payload.files }}"}, {"folder", "f1"}},
       {"POST /api/v1/attachment-files", "PATCH /api/v1/attachment-files/file2/folder",
        "POST /api/v1/attachment-files", "PATCH /api/v1/attachment-files/file3/folder"},
       boost::json::parse(R"(["file"])"),
       boost::json::parse(R"([{"id":"file2","folder_id":"f1"},{"id":"file3","folder_id":"f1"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.stub.requests().size();
    workflows::Node n;
    n.ID = "n";
    n.Type = c.kind;
    n.Config = c.config;
    const workflows::RunOptions opts = srv->flowRunOptions(1);
    workflows::Run run(srv->flowEngine, opts, workflows::Context());
    value msg = startOf();
    // Only the payload is exchanged. It no longer names the submission, yet the files count as the
    // run's own, so the rest of the start message must stay as it was.
    msg.as_object()["payload"] =
        boost::json::parse("{\"files\":[" + own + "," + own + "]}").as_object();
    const auto out = std::string_view(c.kind) == "cms-file" ? srv->runCMSFile(run, n, msg)
                                                            : srv->runTBUFile(run, n, msg);
    // Even without a file the node passes on one message through its one output, so the flow goes
    // on.
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 1u);
    EXPECT_EQ(out[0][0].at("payload"), c.wantPayload);
    const auto all = seen(c.stub);
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.wantSeen);
    const array reqs = c.stub.requests();
    for (std::size_t i = before; i < reqs.size(); ++i) {
      const object& r = reqs[i].as_object();
      if (r.at("method") == "PATCH") {
        EXPECT_EQ(r.at("json"), boost::json::parse(R"({"folder_id":"f1"})"));
      } else {
        EXPECT_EQ(r.at("parts"), c.wantParts);
      }
    }
  }
}

TEST_F(ConnNodes, NodeKindsAndTheTableRouteReadTheSchemaOnceAMinute) {
  ProductStub cms("pagewell");
  ProductStub tbu("tabulo");
  connection c = srv->connectionByID(connect("pagewell", cms));
  const std::string tbuID = connect("tabulo", tbu);
  const workflows::Context ctx;
  // Counts exact matches of method and path, so a request for one table is not mistaken for one to
  // the table list.
  const auto countOf = [](const ProductStub& stub, const std::string& what) {
    const auto all = seen(stub);
    return std::count(all.begin(), all.end(), what);
  };

  EXPECT_EQ(srv->cmsCollections(ctx, c).size(), 1u);
  clock += 59;
  EXPECT_EQ(srv->cmsCollections(ctx, c).size(), 1u);
  EXPECT_EQ(countOf(cms, "GET /api/v1/collections"), 1);
  // The test route always asks afresh.
  EXPECT_EQ(call("POST", "/api/v1/connections/" + c.ID + "/test", "", browser(admin)).status, 200);
  EXPECT_EQ(countOf(cms, "GET /api/v1/collections"), 2);
  clock += 1;
  // The entry is now 60 seconds old and no longer counts. The test route asked the product a
  // second ago, but its answer was not put into the cache; otherwise this call would not have sent
  // a third request.
  srv->cmsCollections(ctx, c);
  EXPECT_EQ(countOf(cms, "GET /api/v1/collections"), 3);
  // A failed load is not cached: the next call asks again.
  clock += 60;
  cms.control({{"status", 503}});
  EXPECT_THROW(srv->cmsCollections(ctx, c), std::exception);
  cms.control({});
  srv->cmsCollections(ctx, c);
  // Three requests so far, then the failed one and the one that succeeded make five.
  EXPECT_EQ(countOf(cms, "GET /api/v1/collections"), 5);

  const auto table = [&](const std::string& tid) {
    return call("GET", "/api/v1/connections/" + tbuID + "/tables/" + tid, "", browser(admin));
  };
  auto a = table("t1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, boost::json::parse(R"({"columns":[
      {"id":"c1","name":"id","type":"number","kind":"physical","pk":true,"required":false},
      {"id":"c2","name":"name","type":"text","kind":"physical","pk":false,"required":true},
      {"id":"c3","name":"photo","type":"attachment","kind":"attachment","pk":false,"required":false}]})"));
  a = table("log");
  ASSERT_EQ(a.status, 200) << a.body;
  // This table has no key column, which is why the record test cannot delete from it. A kind that
  // the product does not give comes out as empty text.
  EXPECT_EQ(a.json, boost::json::parse(R"({"columns":[
      {"id":"c1","name":"Note","type":"text","kind":"","pk":false,"required":false},
      {"id":"c 3","name":"scan","type":"attachment","kind":"attachment","pk":false,"required":false}]})"));
  EXPECT_EQ(table("t1").status, 200);
  // "t1" was asked for twice without moving the clock, and the product saw one request, so the
  // cache serves the route as well as the node kinds.
  EXPECT_EQ(countOf(tbu, "GET /api/v1/tables/t1"), 1);

  a = table("nope");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.code(), "connection.unreachable");
  EXPECT_EQ(table("nope").status, 502) << "a failure is not cached";
  EXPECT_EQ(countOf(tbu, "GET /api/v1/tables/nope"), 2);
  a = call("GET", "/api/v1/connections/c_000000000000/tables/t1", "", browser(admin));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "connection.notFound");
}

TEST_F(ConnNodes, ARunReadsOnlyTheFilesOfItsOwnSubmissionAndDownloadsTheRest) {
  ProductStub web("pagewell");
  std::string otherFile;
  // Belongs to the same form as the run's submission, so the form alone is not enough to let a run
  // read a file.
  const std::string other = submission("someone else's", otherFile);
  const boost::json::value msg = startOf();
  const std::string listed = web.url() + "/api/v1/folders";
  struct Case {
    const char* name;
    value file;
    std::string wantName;   // empty: refused
    std::string wantError;  // a code ("flow.…") or the start of the text
  };
  // A file address of a submission is recognised by its path, whatever the host, and read from
  // disk if it belongs to the run. One of another submission is refused and not downloaded. Other
  // http addresses are fetched and named by what follows the last slash, query included, so
  // "/api/v1/folders?x=1" gives "folders?x=1", unless the object brings a name.
  const Case cases[] = {
      {"own, relative", object{{"url", fileURL()}}, "cat \"one\".png", ""},
      {"own, any host", object{{"url", fileURL("https://elsewhere.example")}}, "cat \"one\".png",
       ""},
      {"another submission's",
       object{{"url", "https://x/api/v1/submissions/" + other + "/files/" + otherFile}}, "",
       "flow.fileMissing"},
      {"another submission's, relative",
       object{{"url", "/api/v1/submissions/" + other + "/files/" + otherFile}}, "",
       "flow.fileMissing"},
      {"download named by its address", object{{"url", listed + "?x=1"}}, "folders?x=1", ""},
      {"download with a name", object{{"url", listed}, {"name", "list.json"}}, "list.json", ""},
      {"download refused", object{{"url", web.url() + "/nope"}}, "",
       "download " + web.url() + "/nope: HTTP 404"},
      {"ftp", object{{"url", "ftp://x/a.png"}}, "", "flow.fileMissing"},
      {"no object", value(fileURL()), "", "flow.fileMissing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const fileData f = srv->fileFrom(workflows::Context(), c.file, msg);
      // Ends the test if a file came back where a refusal was expected. The code below can
      // therefore rely on an object with a "url"; the plain text case does not get that far.
      ASSERT_FALSE(c.wantName.empty()) << "read " << f.Data;
      EXPECT_EQ(f.Name, c.wantName);
      if (c.file.at("url").as_string().starts_with(web.url())) {
        EXPECT_EQ(f.Type, "application/json");
        EXPECT_EQ(boost::json::parse(f.Data).at(0).at("name"), "Uploads");
      } else {
        EXPECT_EQ(f.Type, "image/png");
        EXPECT_EQ(f.Data, kImage);
      }
    } catch (const std::exception& e) {
      ASSERT_TRUE(c.wantName.empty()) << e.what();
      // All the refusals here are permanent, so the queue does not try again for a file that the
      // run may not have.
      EXPECT_TRUE(workflows::IsPermanent(e));
      if (c.wantError.starts_with("flow.")) {
        // An error without a code is replaced by one with an empty code, so the comparison fails
        // with a message instead of reading an empty optional.
        EXPECT_EQ(apierr::As(e).value_or(apierr::Error("", "")).Code, c.wantError) << e.what();
      } else {
        EXPECT_TRUE(std::string_view(e.what()).starts_with(c.wantError)) << e.what();
      }
    }
  }
}

TEST(CfgNumber, ReadsNumbersAndDecimalTexts) {
  struct Case {
    value setting;
    std::int64_t want;
  };
  // Numbers are cut towards zero, so 12.9 gives 12 and -12.9 gives -12. A text has to be a whole
  // number once trimmed: "12.5" gives 0, not 12. A text too large for 64 bits stops at the nearest
  // limit instead of wrapping round. Booleans, null and other texts give 0.
  const Case cases[] = {
      {"12", 12},
      {" 12 ", 12},
      {"12.5", 0},
      {12.9, 12},
      {-12.9, -12},
      {true, 0},
      {nullptr, 0},
      {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", INT64_MIN},
      {"abc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.setting));
    workflows::Node n;
    n.Config["folder"] = c.setting;
    EXPECT_EQ(cfgNumber(n, "folder"), c.want);
  }
  // A missing setting reads as 0 too, so a caller cannot tell it from a written zero or from text
  // that is no number.
  EXPECT_EQ(cfgNumber(workflows::Node{}, "folder"), 0);
}

}  // namespace
}  // namespace velmora::server
