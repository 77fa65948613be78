// The CSV export of a form's submissions through the whole front: the file
// read back by Python's csv module, its columns over all published versions,
// the filter without paging, the refusals before any byte of the file, and
// the cells of JSON values with the formula guard.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "auth_fixture.hpp"
#include "server/submissions/export.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using testing::Answer;
using testing::ServerFixture;

// The guard puts an apostrophe before a string that starts with =, +, -, @, a tab or a carriage
// return, unless the whole string reads as a number. So "-5" stays as it is, while "--5" and the
// out-of-range "-1e400" are guarded. JSON numbers such as -5 go out bare. A list is joined with ",
// " first and guarded once as one text: ["-5","x"] becomes '-5, x because the joined text is no
// number.
TEST(CsvValue, Table) {
  struct Case {
    const char* json;
    const char* want;
  };
  // An object with a string under url shrinks to that address; other objects, even one whose url
  // is a number, are written as JSON with sorted keys and with <, > and & escaped. The null at the
  // end of a list leaves an empty item, hence the trailing ", ".
  const Case cases[] = {
      {"null", ""},
      {"true", "true"},
      {"5000", "5000"},
      {"0.5", "0.5"},
      {"0.1", "0.1"},
      {"1e21", "1000000000000000000000"},
      {"-5", "-5"},
      {R"("=1+1")", "'=1+1"},
      {R"("-5")", "-5"},
      {R"("+1.5e3")", "+1.5e3"},
      {R"("-")", "'-"},
      {R"("@sum")", "'@sum"},
      {R"("\tx")", "'\tx"},
      {R"("\r1")", "'\r1"},
      {R"("-1e400")", "'-1e400"},
      {R"("-0x1.8p3")", "-0x1.8p3"},
      {R"("+Infinity")", "+Infinity"},
      {R"j("-nan(1)")j", "'-nan(1)"},
      {R"("--5")", "'--5"},
      {R"("plain, text")", "plain, text"},
      {R"(["a","b"])", "a, b"},
      {R"(["=x","y"])", "'=x, y"},
      {R"(["-5","x"])", "'-5, x"},
      {R"([1e21,true,null])", "1000000000000000000000, true, "},
      {R"({"url":"https://h/f","name":"cv.pdf"})", "https://h/f"},
      {R"({"b":1,"a":"<&>"})", R"({"a":"\u003c\u0026\u003e","b":1})"},
      {R"({"url":5})", R"({"url":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const boost::json::value v = boost::json::parse(c.json);
    EXPECT_EQ(csvValue(&v), c.want);
  }
  // A missing value arrives as a null pointer and gives the same empty cell as a JSON null.
  EXPECT_EQ(csvValue(nullptr), "");
}

// Quotes also go around a cell that starts with a space, plain or no-break, and around a cell that
// is exactly \. while \.x stays bare. Inner quotes are doubled, a line break stays inside its
// cell, and the row ends in a single line feed.
TEST(CsvRow, QuotesOnlyWhereNeeded) {
  std::string out;
  appendCSVRow(out,
               {"a", "", "b,c", "say \"hi\"", "two\nlines", " lead", "\\.", "\\.x", "\u00a0nb"});
  EXPECT_EQ(out,
            "a,,\"b,c\",\"say \"\"hi\"\"\",\"two\nlines\",\" lead\",\"\\.\",\\.x,\"\u00a0nb\"\n");
}

TEST(Lookup, DottedKeys) {
  const auto o = boost::json::parse(R"({"address":{"zip":"10115"},"a.b":1,"x":"y"})").as_object();
  // The part before the dot finds the nested object, the part after it the member inside. A
  // missing member gives null, and so does x.y, because x is a string and cannot be entered.
  EXPECT_EQ(*lookup(o, "address.zip"), "10115");
  EXPECT_EQ(lookup(o, "address.city"), nullptr);
  EXPECT_EQ(lookup(o, "x.y"), nullptr);
  // A key is always split at its dots.
  EXPECT_EQ(lookup(o, "a.b"), nullptr);
}

// Version 1 asked for name, phone, a nested zip and a hidden source; version
// 2 asks for name, email, topics and the same hidden source.
const std::string kV1 =
    R"({"steps":[{"id":"s1","fields":[{"id":"f1","type":"text","key":"name"},)"
    R"({"id":"f2","type":"tel","key":"phone"},{"id":"f3","type":"text","key":"address.zip"},)"
    R"({"id":"h1","type":"hidden","key":"src"},{"id":"x1","type":"html","html":"<p>Hi</p>"}]}]})";
const std::string kV2 =
    R"({"steps":[{"id":"s1","fields":[{"id":"f1","type":"text","key":"name"},)"
    R"({"id":"f4","type":"email","key":"email"}]},{"id":"s2","fields":[)"
    R"({"id":"f5","type":"checkboxes","key":"topics","options":[{"value":"a","label":"A"},)"
    R"({"value":"b","label":"B"}]},{"id":"h1","type":"hidden","key":"src"}]}]})";

// 2027-01-15 12:00:00 UTC: the same day in the zones from -11 to +11 hours.
constexpr std::int64_t kNoon = 1'800'014'400;

class ExportTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    clock = kNoon;
    admin = setup("admin", "password1");
    auto f = st->CreateForm("lead-seo", "Leads", kV1, "ann");
    // The updated form replaces f because the publish call takes the draft stamp of the row just
    // written. The order of the list makes kV1 version 1 and kV2 version 2, the numbers the tests
    // pass to add.
    for (const auto& d : {kV1, kV2}) {
      store::FormUpdate u;
      u.Draft = d;
      f = st->UpdateForm(f.ID, u);
      st->PublishForm(f.ID, d, f.DraftUpdatedAt, "ann");
    }
    form = f.ID;
  }

  store::Submission add(int version, std::string data, std::string meta,
                        std::string status = "complete") {
    store::Submission s;
    s.ID = store::NewID("s_");
    s.FormID = form;
    s.Version = version;
    s.Status = std::move(status);
    s.Data.text = std::move(data);
    s.Meta.text = std::move(meta);
    st->CreateSubmission(s);
    // One second between submissions gives them distinct creation times, so the newest-first order
    // of the rows is certain.
    ++clock;
    return s;
  }

  // The Host sent here becomes the base of the file addresses in the cells.
  Answer exportCSV(const std::string& query = "") {
    return call("GET", "/api/v1/forms/" + std::to_string(form) + "/submissions.csv" + query, "",
                {{"Cookie", "vl_session=" + admin}, {"Host", "admin.example"}});
  }

  // The cells of a CSV text as Python's csv module reads them.
  boost::json::value pythonRows(const std::string& csv) {
    const auto path = dir_ / "export.csv";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(path, std::ios::binary) << csv;
    // The empty newline argument keeps line breaks inside cells as they are, and utf-8-sig drops
    // the byte order mark, which would otherwise stick to the name of the first column.
    const std::string cmd =
        "python3 -c 'import csv,json,sys; "
        "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", "
        "encoding=\"utf-8-sig\")))))' " +
        path.string();
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    return boost::json::parse(out);
  }

  std::string admin;
  std::int64_t form = 0;
};

TEST_F(ExportTest, FileReadsBackWithEveryVersionsColumns) {
  // The cv value belongs to no field of either version, so it appears in no column.
  const auto s1 = add(1,
                      R"({"name":"Ann","phone":"+49 30 1234","address":{"zip":"10115"},)"
                      R"("cv":{"url":"/api/v1/submissions/s/files/f"}})",
                      R"({"hidden":{"src":"news"},"utm":{"source":"mail","campaign":"spring"},)"
                      R"("page":"https://site.example/p","end":"thanks"})");
  const auto s2 =
      add(2, R"j({"name":"=HYPERLINK(\"x\")","email":"b@example.org","topics":["a","b"]})j",
          R"({"page":null})");
  // Meta that is not an object must leave the meta cells empty rather than fail the export.
  const auto s3 = add(2, R"({"name":"line one\nline two"})", R"("not an object")", "partial");

  // With paging applied, this query would leave one submission; the three rows expected below show
  // that it is ignored.
  const Answer a = exportCSV("?limit=1&offset=2");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.headers.get("Content-Disposition"),
            "attachment; filename=\"lead-seo-2027-01-15.csv\"");
  ASSERT_TRUE(a.body.starts_with("\xEF\xBB\xBFsubmission.id,"));
  EXPECT_EQ(a.body.find('\r'), std::string::npos);
  EXPECT_EQ(a.headers.get("Content-Length"), std::to_string(a.body.size()));

  const auto rows = pythonRows(a.body);
  // Columns start with the fields of version 2, then phone and address.zip, which only version 1
  // had; the html field gets none. The phone number is guarded because its spaces keep it from
  // reading as a number.
  const boost::json::array want = {
      {"submission.id", "submission.created_at", "submission.status", "form.version", "name",
       "email", "topics", "phone", "address.zip", "meta.hidden.src", "meta.utm.source",
       "meta.utm.medium", "meta.utm.campaign", "meta.utm.term", "meta.utm.content", "meta.page",
       "meta.end"},
      {s3.ID, "2027-01-15T12:00:02Z", "partial", "2", "line one\nline two", "", "", "", "", "", "",
       "", "", "", "", "", ""},
      {s2.ID, "2027-01-15T12:00:01Z", "complete", "2", "'=HYPERLINK(\"x\")", "b@example.org",
       "a, b", "", "", "", "", "", "", "", "", "", ""},
      {s1.ID, "2027-01-15T12:00:00Z", "complete", "1", "Ann", "", "", "'+49 30 1234", "10115",
       "news", "mail", "", "spring", "", "", "https://site.example/p", "thanks"},
  };
  EXPECT_EQ(rows, boost::json::value(want));

  // The filter holds; the page does not.
  const auto partial = pythonRows(exportCSV("?status=complete&limit=1").body);
  // The header row plus s2 and s1; the partial s3 is filtered out.
  EXPECT_EQ(partial.as_array().size(), 3u);
}

TEST_F(ExportTest, FileAddressesUseTheRequestsBase) {
  add(1, R"({"name":{"url":"/api/v1/submissions/s_x/files/f_y","name":"cv.pdf"}})", "{}");
  const auto rows = pythonRows(exportCSV().body);
  // Index 4 is the first form field, after the four fixed columns.
  EXPECT_EQ(rows.at(1).at(4), "http://admin.example/api/v1/submissions/s_x/files/f_y");
}

TEST_F(ExportTest, NeverPublishedFormHasOnlyTheFixedColumns) {
  // The draft has fields and a hidden source, but columns come from published versions, so neither
  // shows up in the header.
  const auto f = st->CreateForm("draft-only", "Draft", kV1, "ann");
  const Answer a = call("GET", "/api/v1/forms/" + std::to_string(f.ID) + "/submissions.csv", "",
                        {{"Cookie", "vl_session=" + admin}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            "\xEF\xBB\xBFsubmission.id,submission.created_at,submission.status,form.version,"
            "meta.utm.source,meta.utm.medium,meta.utm.campaign,meta.utm.term,meta.utm.content,"
            "meta.page,meta.end\n");
}

// Refusals and failures are answered as errors, never as a cut file.
TEST_F(ExportTest, ErrorsComeBeforeAnyByte) {
  add(1, R"({"name":"Ann"})", "{}");
  // February has no 30th day, so the filter is refused rather than moved to a date in March.
  Answer a = exportCSV("?from=2026-02-30");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "submission.invalidFilter");
  EXPECT_EQ(a.json.at("error"), "invalid from");

  a = call("GET", "/api/v1/forms/999/submissions.csv", "", {{"Cookie", "vl_session=" + admin}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "common.notFound");

  // A row the store cannot read, the oldest, so that the rows before it are
  // already in the file when it fails.
  st->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, updated_at) "
      "SELECT 's_filler' || i, ?, 1, 'complete', '{\"name\":\"filler\"}', '{}', ? + i, ? + i "
      "FROM n",
      form, kNoon + 10, kNoon + 10);
  // The fillers were created 11 to 2010 seconds after noon and this row at noon, so a newest-first
  // read reaches the broken version last.
  st->exec("UPDATE submissions SET version = 'not a number' WHERE data = ?", R"({"name":"Ann"})");
  a = exportCSV();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code(), "common.internalError");
  // Not even the rows read before the failure may show in the answer.
  EXPECT_EQ(a.body.find("filler"), std::string::npos);
}

}  // namespace
}  // namespace velmora::server
