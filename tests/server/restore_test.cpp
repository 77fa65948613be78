// The restore of a backup archive through its route: a round trip between two
// instances, the refusals, the row checks as a table of small archives, the
// stored-file names it accepts, and that nothing changes when it fails.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "server/backup/backup.hpp"
#include "server/backup/rows.hpp"
#include "server/backup/zip.hpp"
#include "server/server_testing.hpp"
#include "store/backup.hpp"
#include "store/store_testing.hpp"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using testing::TestServer;

// Collects only what the command prints to standard output. The exit status is not looked at, so a
// command that fails shows as empty or short output; entriesOf would then stop at the JSON parser.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  // Appends by count, so NUL bytes in the output are kept. fread returns 0 at the end of the
  // stream, which ends the loop.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
    out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, so a command
  // started next sees the whole file. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << content;
}

// An archive of the given entries, in order.
std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The writer hands its output to the callback in pieces, and the archive is complete only after
  // close(). Names are not checked for duplicates here; FailuresChangeNothing relies on that to
  // put images/7 in twice.
  std::string out;
  zipWriter zw([&](std::string_view s) { out.append(s); });
  for (const auto& [name, content] : entries) {
    zw.begin(name);
    zw.write(content);
  }
  zw.close();
  return out;
}

// The defaults describe an archive this server takes: schema 30 passes, 31 is refused as too new.
// Pass true for submissions when the archive's votes or submissions are to replace those of the
// server.
std::string manifest(int schema = 30, bool submissions = false, std::string app = "velmora") {
  return "{\"app\":\"" + app + "\",\"version\":\"9.9\",\"schema\":" + std::to_string(schema) +
         ",\"created_at\":\"2026-12-14T23:11:03Z\",\"submissions\":" +
         (submissions ? "true" : "false") + "}";
}

class RestoreTest : public ::testing::Test {
 protected:
  TestServer ts;
  std::int64_t admin = ts.user();

  // Posts the archive as a multipart form, built by hand, to whichever server is given. Without
  // the file the form still has one well-formed field under another name, so the missing file is
  // the only thing wrong. The boundary must not occur in the archive's bytes.
  http::Recorded restore(TestServer& to, const std::string& zip, bool withFile = true) {
    const std::string boundary = "XbackupX";
    std::string body = "--" + boundary + "\r\n";
    if (withFile) {
      body +=
          "Content-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n"
          "Content-Type: application/zip\r\n\r\n" +
          zip + "\r\n";
    } else {
      body += "Content-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n";
    }
    body += "--" + boundary + "--\r\n";
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/backup";
    // The session is made in the target's own store on each call, so one helper serves several
    // servers and also two threads at once.
    c.headers = {{"Cookie", "vl_session=" + to.store().CreateSession(to.user())},
                 {"X-VL-CSRF", "1"},
                 {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    c.body = std::move(body);
    return to.call(std::move(c));
  }

  std::string download(TestServer& from, bool submissions) {
    const auto got = from.get(submissions ? "/api/v1/backup?submissions=1" : "/api/v1/backup",
                              {{"Authorization", "Bearer " + from.token(true)}});
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_EQ(got.status, 200);
    return got.body;
  }

  // The entries of an archive by name, read by Python.
  static std::map<std::string, std::string> entriesOf(const std::string& zip, const fs::path& at) {
    // Python reads from a path, so the archive is written to disk first. Latin-1 maps each byte to
    // one character, which lets binary content pass through JSON. Bytes from 0x80 up come back as
    // two-byte UTF-8, so compare the result with another result of this function, not with raw
    // file content.
    writeFile(at, zip);
    const auto v = boost::json::parse(run(
        "python3 -c 'import json, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(json.dumps({i.filename: z.read(i).decode(\"latin-1\") for i in z.infolist()}))' " +
        at.string()));
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : v.as_object()) out[std::string(k)] = std::string(e.as_string());
    return out;
  }

  // What must not change when a restore fails: the database's dump and the
  // stored files, and no temporary item may be left.
  std::string state(TestServer& s) {
    // Every call signs a new account in, so accounts and sessions differ.
    std::string out;
    std::istringstream dump(
        run("sqlite3 " + (fs::path(s.dataDir()) / "velmora.db").string() + " .dump"));
    for (std::string line; std::getline(dump, line);) {
      if (!line.starts_with("INSERT INTO users ") && !line.starts_with("INSERT INTO sessions ")) {
        out += line + "\n";
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(s.dataDir())) {
      const std::string rel = fs::relative(e.path(), s.dataDir()).string();
      // The prefix velmora.db also covers the journal files SQLite keeps beside the database. The
      // backups folder is left out because a restore may add its safety copy there even when it
      // fails later.
      if (rel.starts_with("velmora.db") || rel.starts_with("backups") || rel.starts_with("secret"))
        continue;
      // Stored files enter by their relative path, so an added, missing or left-over item changes
      // the text.
      out += "\n" + rel;
    }
    return out;
  }
};

TEST_F(RestoreTest, RoundTripIntoAFreshInstance) {
  auto& st = ts.store();
  st.exec("INSERT INTO themes (id, name, created_at, updated_at) VALUES (4, 'Dark', 1, 2)");
  st.exec("INSERT INTO fonts (id, family, format, created_at) VALUES (12, 'Inter', 'woff2', 1)");
  // Folder 1 lies inside folder 2, so in order of id the child comes before its parent. The
  // restore therefore cannot count on a parent row being there first.
  st.exec("INSERT INTO image_folders (id, parent_id, name) VALUES (2, NULL, 'Top'), (1, 2, 'Sub')");
  st.exec(
      "INSERT INTO images (id, name, type, created_at, folder_id) VALUES (7, 'a.png', "
      "'image/png', 1, 1)");
  st.exec(
      "INSERT INTO forms (id, key, name, draft, draft_updated_at, version, created_at) VALUES "
      "(5, 'contact', 'Contact', '', 1, 0, 1)");
  st.exec("INSERT INTO flows (id, name, flow, created_at, updated_at) VALUES (3, 'F', '{}', 1, 1)");
  st.exec("INSERT INTO flow_kv (flow_id, key, value) VALUES (3, 'k', '\"v\"')");
  st.exec(
      "INSERT INTO polls (id, token, name, timezone, created_at, updated_at) VALUES "
      "(8, 'abcdefghijklmnopqrstuv', 'Meet', 'Europe/Berlin', 1, 1)");
  st.exec(
      "INSERT INTO booking_pages (id, key, name, feed_token, created_at, updated_at) VALUES "
      "(6, 'visit', 'Visit', 'ABCDEFGHIJKLMNOPQRSTUV', 1, 1)");
  st.exec(
      "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, "
      "updated_at) VALUES ('s_aaaaaaaaaaaaaaaa', 5, 1, 'complete', '{}', '{}', 1, 1)");
  st.exec(
      "INSERT INTO submission_files (id, submission_id, field_key, name, size) VALUES "
      "('f_bbbbbbbbbbbbbbbb', 's_aaaaaaaaaaaaaaaa', 'cv', 'cv.pdf', 3)");
  st.SetSetting("smtp", "{\"host\":\"mail\"}");
  const fs::path data = ts.dataDir();
  // The paths follow from the rows above: a font is its id plus its format, an image its bare id,
  // and an uploaded file lies under the id of its submission. The archive is downloaded only after
  // rows and files are both in place.
  writeFile(data / "fonts" / "12.woff2", "font");
  writeFile(data / "images" / "7", "png");
  writeFile(data / "files" / "s_aaaaaaaaaaaaaaaa" / "f_bbbbbbbbbbbbbbbb", "pdf");
  const std::string zip = download(ts, true);

  TestServer fresh;
  const auto got = restore(fresh, zip);
  ASSERT_EQ(got.status, 200) << got.body;
  const auto body = testing::bodyJSON(got).as_object();
  EXPECT_EQ(body.at("ok"), true);
  EXPECT_EQ(body.at("submissions"), true);
  // The name of the safety copy taken before the restore. It exists even here, where the target
  // had no content of its own.
  EXPECT_TRUE(body.at("auto_backup").as_string().starts_with("auto-"));
  EXPECT_TRUE(fs::exists(fs::path(fresh.dataDir()) / "backups" /
                         std::string(body.at("auto_backup").as_string())));
  EXPECT_EQ(body.at("counts").at("forms"), 1);
  EXPECT_EQ(body.at("counts").at("themes"), 1);
  EXPECT_EQ(body.at("counts").at("submission_files"), 1);
  // 11 tables were filled above but 21 are counted, so tables without a row of this test are
  // listed as well. A table added to the archive changes this number.
  EXPECT_EQ(body.at("counts").as_object().size(), 21U);
  EXPECT_EQ(body.at("from").at("version"), "dev");
  EXPECT_EQ(fresh.store().Setting("smtp"), "{\"host\":\"mail\"}");

  // A second download holds the same tables and files.
  const auto before = entriesOf(zip, fs::path(ts.dataDir()) / "a.zip");
  const auto after = entriesOf(download(fresh, true), fs::path(fresh.dataDir()) / "b.zip");
  // With equal sizes and each name of the first archive found in the second, neither can hold an
  // extra entry. at() throws on a name that is missing.
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [name, content] : before) {
    // The manifest carries the time of the download, so two of them may differ.
    if (name == "manifest.json") continue;
    EXPECT_EQ(after.at(name), content) << name;
  }
  for (const auto& e : fs::directory_iterator(fresh.dataDir())) {
    const std::string n = e.path().filename();
    EXPECT_FALSE(n.starts_with(".backup-") || n.starts_with(".restore-")) << n;
  }

  // The same archive rewritten by Python, compact and in another order,
  // restores the same.
  writeFile(fs::path(ts.dataDir()) / "orig.zip", zip);
  // Reversing the entries puts the tables in the opposite order, and the compact separators remove
  // the spaces between JSON tokens, so the restore can rely on neither order nor layout. Only
  // .json entries are rewritten; stored files are copied byte for byte.
  run("python3 -c 'import json, sys, zipfile\n"
      "src = zipfile.ZipFile(sys.argv[1])\n"
      "out = zipfile.ZipFile(sys.argv[2], \"w\", zipfile.ZIP_DEFLATED)\n"
      "for i in reversed(src.infolist()):\n"
      "    b = src.read(i)\n"
      "    if i.filename.endswith(\".json\"): b = json.dumps(json.loads(b), separators=(\",\", "
      "\":\")).encode()\n"
      "    out.writestr(i.filename, b)\n"
      "out.close()' " +
      (fs::path(ts.dataDir()) / "orig.zip").string() + " " +
      (fs::path(ts.dataDir()) / "py.zip").string());
  std::ifstream in(fs::path(ts.dataDir()) / "py.zip", std::ios::binary);
  const std::string pyZip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TestServer third;
  ASSERT_EQ(restore(third, pyZip).status, 200);
  const auto again = entriesOf(download(third, true), fs::path(third.dataDir()) / "c.zip");
  // Compared with the first download, not with the second, so this copy is measured directly
  // against the source instance.
  for (const auto& [name, content] : before) {
    if (name == "manifest.json") continue;
    EXPECT_EQ(again.at(name), content) << name;
  }
}

TEST_F(RestoreTest, BackupTakenWhileOthersWriteRestores) {
  auto& st = ts.store();
  const std::string def = R"({"steps":[{"id":"a"}]})";
  // A form and its published version are two inserts into two tables. An export that read the
  // tables at different moments would break the pair: with 300 forms read and 5 added before
  // form_versions is read, the archive would hold 305 versions, 5 of them without a form.
  const auto addForm = [&](std::int64_t id, const std::string& name) {
    st.exec(
        "INSERT INTO forms (id, key, name, draft, draft_updated_at, version, created_at) VALUES "
        "(?, ?, ?, '', 1, 1, 1)",
        id, "k" + std::to_string(id), name);
    st.exec(
        "INSERT INTO form_versions (form_id, version, definition, published_at) VALUES "
        "(?, 1, ?, 1)",
        id, def);
  };
  // Names that do not compress, so that the archive reaches its sink many
  // times while the forms are still being read.
  std::mt19937 rng(7);
  // 300 names of 1000 random letters are 300,000 bytes. A letter out of 26 carries about 4.7 bits,
  // so even well packed some 176,000 bytes remain. The fixed seed gives the same names on each
  // run.
  for (std::int64_t id = 1; id <= 300; ++id) {
    std::string name(1000, ' ');
    for (char& c : name) c = static_cast<char>('a' + rng() % 26);
    addForm(id, name);
  }
  // Another client creates and publishes forms all the while: each piece of
  // the archive that goes out lets one more form in.
  std::string zip;
  // Starts well above the ids 1 to 300 used so far, so the late forms cannot collide with them.
  std::int64_t next = 1000;
  // Called directly and not through the route, because the sink has to write to the store in the
  // middle of the export. This depends on the store taking writes while a piece is being sent.
  ts.server().writeBackup(
      [&](std::string_view piece) {
        zip.append(piece);
        addForm(next++, "late");
      },
      false);
  // The counter starts at 1000, so more than 1003 means at least four forms were written while the
  // archive went out.
  ASSERT_GT(next, 1003) << "the writes did not run during the export";

  TestServer fresh;
  const auto got = restore(fresh, zip);
  ASSERT_EQ(got.status, 200) << got.body;
  const auto counts = testing::bodyJSON(got).at("counts");
  // The restore has to succeed and both tables have to show the same number, which holds only if
  // they were read from one state of the database.
  EXPECT_EQ(counts.at("forms"), counts.at("form_versions"));
}

TEST_F(RestoreTest, Refusals) {
  struct Case {
    std::string name;
    std::string zip;
    bool withFile;
    int status;
    std::string code;
  };
  // Each archive is wrong in one respect. "no file" even carries an acceptable archive, so the
  // missing form field alone causes the refusal, and 31 is one above the schema that passes
  // elsewhere in these tests.
  const Case cases[] = {
      {"no file", archive({{"manifest.json", manifest()}}), false, 400, "backup.fileMissing"},
      {"not a zip", "this is no archive", true, 400, "backup.invalid"},
      {"no manifest", archive({{"settings.json", "{}"}}), true, 400, "backup.invalid"},
      {"foreign app", archive({{"manifest.json", manifest(30, false, "x")}}), true, 400,
       "backup.invalid"},
      {"table not a list", archive({{"manifest.json", manifest()}, {"tables/forms.json", "{}"}}),
       true, 400, "backup.invalid"},
      {"newer schema", archive({{"manifest.json", manifest(31)}}), true, 400, "backup.tooNew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = restore(ts, c.zip, c.withFile);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(testing::codeOf(got), c.code) << got.body;
    if (c.code == "backup.tooNew") {
      // The version comes from the archive's manifest, so the message can tell which release the
      // backup was taken with.
      EXPECT_EQ(testing::bodyJSON(got).at("params").at("version"), "9.9");
    }
  }
}

TEST_F(RestoreTest, RowChecks) {
  struct Case {
    std::string table;
    std::string rows;
    std::string detail;
  };
  // One byte over the limit; the archive at the end of this test passes with 64.
  const std::string target65(65, 't');
  // One table with one row per case. The first token has 21 characters where the accepted ones
  // have 22, 2026-02-30 is no calendar day, and A_x has a capital in a type id. JSON kept inside a
  // column is a string within the row's JSON, hence the escaped quotes.
  const Case cases[] = {
      {"polls",
       R"([{"id":1,"token":"abcdefghijklmnopqrstu","name":"Team","lang":"en","timezone":"UTC"}])",
       R"(date finding "Team")"},
      {"fonts", R"([{"id":1,"family":"Inter","format":"woff2","style":"oblique"}])",
       R"(font style "oblique")"},
      {"fonts", R"([{"id":1,"family":"In.ter","format":"woff2","style":"normal"}])",
       R"(font "In.ter" (woff2))"},
      {"stat_counts",
       R"([{"form_id":1,"day":"2026-01-02","event":"view","target":")" + target65 + "\"}]",
       "statistics row view/2026-01-02"},
      {"sched_stats", R"([{"kind":"poll","ref_id":1,"day":"2026-01-02","event":"booked"}])",
       "statistics of scheduling"},
      {"forms", R"([{"id":1,"key":"a\"b","name":"x"}])", R"(form key "a\"b")"},
      {"form_versions", R"([{"form_id":1,"version":1,"definition":""}])", "form version: "},
      {"booking_pages",
       R"([{"id":1,"key":"visit","name":"Visit","lang":"en","timezone":"Mars/Base"}])",
       R"(time zone of appointment booking "Visit")"},
      // A theme may use only the fonts of the archive itself.
      {"themes", R"([{"id":1,"name":"Look","settings":"{\"font\":\"custom:Missing\"}","css":""}])",
       R"(theme "Look": font "Missing" has not been uploaded)"},
      {"polls",
       R"([{"id":1,"token":"abcdefghijklmnopqrstuv","name":"Team","lang":"en","timezone":"UTC",)"
       R"("slots":"[{\"date\":\"2026-02-30\"}]"}])",
       R"(dates of poll "Team": )"},
      {"booking_pages",
       R"([{"id":1,"key":"visit","name":"Visit","lang":"en","timezone":"UTC",)"
       R"("types":"[{\"id\":\"A_x\",\"name\":\"Call\"}]"}])",
       R"(booking options of appointment booking "Visit": invalid or duplicate type id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " " + c.detail);
    const auto got = restore(
        ts, archive({{"manifest.json", manifest()}, {"tables/" + c.table + ".json", c.rows}}));
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(testing::codeOf(got), "backup.rowInvalid");
    const std::string detail(testing::bodyJSON(got).at("params").at("detail").as_string());
    // Only the beginning is compared: details such as "form version: " go on with the text of the
    // check that failed.
    EXPECT_TRUE(detail.starts_with(c.detail)) << detail;
  }
  // 64 bytes of target pass.
  const auto ok = restore(
      ts,
      archive(
          {{"manifest.json", manifest()},
           {"tables/forms.json",
            R"([{"id":1,"key":"a","name":"A","draft":"","draft_updated_at":1,"created_at":1}])"},
           {"tables/stat_counts.json",
            R"([{"form_id":1,"day":"2026-01-02","event":"view","target":")" + std::string(64, 't') +
                "\",\"n\":3}]"}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(RestoreTest, RestoredRowsPassTheChecksOfTheAPI) {
  // 60 windows that cover the same hours, repeated for seven days, make 420. The raw string keeps
  // the backslashes, because the settings are a JSON text inside the JSON of the row.
  std::string overlapping = "[";
  for (int i = 0; i < 60; ++i) {
    overlapping += (i ? "," : "") + std::string(R"({\"start\":\"00:00\",\"end\":\"23:55\"})");
  }
  overlapping += "]";
  std::string week = "[";
  for (int i = 0; i < 7; ++i) week += (i ? "," : "") + overlapping;
  week += "]";
  const std::string page =
      R"("id":3,"key":"visit","name":"Visit","lang":"en","timezone":"UTC","types":"[]")";
  const std::string poll =
      R"("id":4,"token":"abcdefghijklmnopqrstuv","name":"Team","lang":"en","timezone":"UTC")";
  // This piece opens its own brace and ends with a comma, unlike page and poll, which are bare
  // members. The cases therefore prefix it with "[" and the others with "[{".
  const std::string form = R"({"id":1,"key":"a","name":"A","draft":"","draft_updated_at":1,)";
  struct Case {
    std::string name;
    std::string table;
    std::string rows;
    std::string code;
    std::string id;
  };
  // The code column is what the check of the single row reports. Checks shared with the API give
  // their own code; the time checks give backup.rowInvalid. 9223372036854775807 is the largest
  // signed 64-bit integer, so adding anything to it would overflow, and 1e300 is a valid JSON
  // number that no such integer can hold.
  const Case cases[] = {
      {"weekly hours of 60 windows a day", "booking_pages",
       "[{" + page + R"(,"settings":"{\"availability\":{\"hours\":)" + week + R"(}}"}])",
       "booking.hoursInvalid", "3"},
      {"page settings not JSON", "booking_pages", "[{" + page + R"(,"settings":"{cut"}])",
       "booking.settingsInvalid", "3"},
      {"poll settings not JSON", "polls", "[{" + poll + R"(,"settings":"nope"}])",
       "poll.settingsInvalid", "4"},
      {"field type parameters not JSON", "field_types",
       R"([{"id":9,"key":"stars","name":"Stars","tag":"vl-stars","value_type":"number",)"
       R"("params":"[{"}])",
       "flowNode.paramsInvalid", "9"},
      {"custom node parameters not JSON", "flow_nodes",
       R"([{"id":2,"key":"shout","name":"Shout","params":"{x","code":"return msg"}])",
       "flowNode.paramsInvalid", "2"},
      {"booking ending at the largest integer", "bookings",
       R"([{"id":"b_aaaaaaaaaaaaaaaa","page_id":3,"starts_at":1,"ends_at":9223372036854775807}])",
       "backup.rowInvalid", "b_aaaaaaaaaaaaaaaa"},
      {"negative instant", "forms", "[" + form + R"("created_at":-5}])", "backup.rowInvalid", "1"},
      {"instant past the year 9999", "forms", "[" + form + R"("created_at":1e300}])",
       "backup.rowInvalid", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = restore(ts, archive({{"manifest.json", manifest(30, true)},
                                          {"tables/" + c.table + ".json", c.rows}}));
    EXPECT_EQ(got.status, 400) << got.body;
    // The answer's own code is the same for all cases; the specific one travels in params, next to
    // the table and the id. Ids arrive as text, so the number 3 reads "3".
    EXPECT_EQ(testing::codeOf(got), "backup.rowInvalid");
    const auto params = testing::bodyJSON(got).at("params");
    EXPECT_EQ(params.at("table").as_string(), c.table);
    EXPECT_EQ(params.at("id").as_string(), c.id);
    EXPECT_EQ(params.at("code").as_string(), c.code);
  }

  // A row that passes is stored in the form the API stores: texts trimmed,
  // windows in order; a text that already reads as that form stays.
  const auto ok = restore(
      ts, archive({{"manifest.json", manifest()},
                   {"tables/booking_pages.json",
                    "[{" + page +
                        R"(,"settings":"{\"notify_email\":\" a@example.com \",\"availability\":)"
                        R"({\"hours\":[[{\"start\":\"12:00\",\"end\":\"13:00\"},)"
                        R"({\"start\":\"08:00\",\"end\":\"09:00\"}]]}}",)"
                        R"("created_at":1,"updated_at":1}])"},
                   {"tables/polls.json", "[{" + poll +
                                             R"(,"settings":"{\"maybe\":true,\"odd\":1}",)"
                                             R"("created_at":1,"updated_at":1}])"}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto& st = ts.store();
  // The input names one day, with 12:00 before 08:00. Stored are seven lists, the other six empty,
  // with the windows sorted and the address trimmed. The keys also change places: availability now
  // comes before notify_email.
  EXPECT_EQ(st.queryValue<std::string>("SELECT settings FROM booking_pages"),
            R"({"availability":{"hours":[[{"start":"08:00","end":"09:00"},)"
            R"({"start":"12:00","end":"13:00"}],[],[],[],[],[],[]]},)"
            R"("notify_email":"a@example.com"})");
  // The key "odd" survives, so a settings text that needs no change is not reduced to the known
  // keys.
  EXPECT_EQ(st.queryValue<std::string>("SELECT settings FROM polls"), R"({"maybe":true,"odd":1})");
}

TEST_F(RestoreTest, TableEntriesStreamWithoutASizeLimitButAHostileRatioIsRefused) {
  // 40 MiB of empty rows that shrink more than a thousand-fold.
  std::string rows = "[";
  // 40 << 20 is 41,943,040 bytes; at three bytes for "{}," that makes about 14 million rows.
  rows.reserve(40 << 20);
  while (rows.size() < (40 << 20)) rows += "{},";
  // The last row goes without a comma, since the splitter refuses "[{},]" and the test would then
  // fail for the wrong reason.
  rows += "{}]";
  const auto got =
      restore(ts, archive({{"manifest.json", manifest()}, {"tables/flow_kv.json", rows}}));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(testing::codeOf(got), "backup.ratioTooHigh") << got.body;
  EXPECT_EQ(testing::bodyJSON(got).at("params").at("entry"), "tables/flow_kv.json");
}

TEST(RowSplitter, RowsOfAnyPieceSize) {
  // The text holds what could mislead a search for the end of a row: braces, a bracket and an
  // escaped quote inside a string, a nested object, and an escaped backslash right before a
  // closing quote.
  const std::string text =
      " [\n {\"a\": \"}{[\\\"\", \"b\": [1, {\"c\": null}]},{} ,\n {\"d\": \"\\\\\"}\n]\n";
  // At size 1 an escape and the character after it arrive in different calls, so the splitter has
  // to carry its state from one feed to the next. The size of the whole text is the case without a
  // cut.
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, text.size()}) {
    SCOPED_TRACE(size);
    std::vector<std::string> got;
    rowSplitter rows([&](boost::json::object& row) { got.push_back(boost::json::serialize(row)); });
    for (std::size_t i = 0; i < text.size(); i += size) rows.feed(text.substr(i, size));
    rows.finish();
    EXPECT_EQ(got, (std::vector<std::string>{R"({"a":"}{[\"","b":[1,{"c":null}]})", "{}",
                                             R"({"d":"\\"})"}));
  }
  // null counts as a list without rows, the same as []. The callback fails the test if a row is
  // reported.
  for (std::string empty : {"[]", " null\n", "[ ]"}) {
    rowSplitter rows([](boost::json::object&) { FAIL(); });
    rows.feed(empty);
    EXPECT_NO_THROW(rows.finish()) << empty;
  }
  for (std::string bad : {"{}", "[1]", "[{},]", "[{}]x", "[{}", "nul", "[{} {}]", "[{]}", ""}) {
    SCOPED_TRACE(bad);
    rowSplitter rows([](boost::json::object&) {});
    // feed and finish stand in one block because the error may show in either. "[{}", "nul" and
    // the empty text are merely incomplete, which can be known only once finish says that nothing
    // follows.
    EXPECT_THROW(
        {
          rows.feed(bad);
          rows.finish();
        },
        rowsBroken);
  }
}

// The result is the path below the top folder, or "" for a name that is refused. Fonts need a
// number and an accepted extension, images a bare number, and files two ids of 16 characters after
// s_ and f_: s_x/f_y is too short. A path with ".." fits none of these shapes.
TEST(RestorePath, Shapes) {
  struct Case {
    std::string top, rest, want;
  };
  const Case cases[] = {
      {"fonts", "../x.ttf", ""},
      {"images", "1.png", ""},
      {"images", "abc", ""},
      {"files", "s_x/f_y", ""},
      {"files", "s_aaaaaaaaaaaaaaaa/../f_bbbbbbbbbbbbbbbb", ""},
      {"fonts", "12.woff2", "12.woff2"},
      {"fonts", "12.eot", ""},
      {"images", "7", "7"},
      {"files", "s_aaaaaaaaaaaaaaaa/f_bbbbbbbbbbbbbbbb", "s_aaaaaaaaaaaaaaaa/f_bbbbbbbbbbbbbbbb"},
      {"other", "7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top + "/" + c.rest);
    EXPECT_EQ(restorePath(c.top, c.rest), c.want);
  }
}

TEST_F(RestoreTest, FailuresChangeNothing) {
  auto& st = ts.store();
  st.exec(
      "INSERT INTO forms (id, key, name, draft, draft_updated_at, version, created_at) VALUES "
      "(5, 'contact', 'Contact', '', 1, 0, 1)");
  writeFile(fs::path(ts.dataDir()) / "images" / "3", "old");
  // Taken after the form and the image are in place, so losing either of them would show.
  const std::string before = state(ts);

  struct Case {
    std::string name;
    std::string zip;
    int status;
    std::string code;
  };
  // Both archives have a readable manifest and fail on their content: one brings images/7 twice,
  // the other an image in folder 99, which no row provides.
  const Case cases[] = {
      {"one stored file twice",
       archive({{"manifest.json", manifest()}, {"images/7", "a"}, {"images/7", "b"}}), 500,
       "common.internalError"},
      {"broken foreign key",
       archive({{"manifest.json", manifest()},
                {"tables/images.json",
                 R"([{"id":1,"name":"a.png","type":"image/png","created_at":1,"folder_id":99}])"}}),
       400, "backup.restoreFailed"},
  };
  // Both cases run on the same server against the same earlier state, so the second also shows
  // that the first left nothing behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = restore(ts, c.zip);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(testing::codeOf(got), c.code);
    if (c.code == "backup.restoreFailed") {
      EXPECT_NE(got.body.find("images: "), std::string::npos) << got.body;
    }
    // Comparing inside EXPECT_TRUE keeps two whole database dumps out of the message when it
    // fails.
    EXPECT_TRUE(state(ts) == before) << "the database or the stored files changed";
  }
}

TEST_F(RestoreTest, WithoutSubmissionsKeptFormsKeepTheirs) {
  auto& st = ts.store();
  st.exec(
      "INSERT INTO forms (id, key, name, draft, draft_updated_at, version, created_at) VALUES "
      "(5, 'kept', 'Kept', '', 1, 0, 1), (6, 'gone', 'Gone', '', 1, 0, 1)");
  st.exec(
      "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, "
      "updated_at) VALUES ('s_aaaaaaaaaaaaaaaa', 5, 1, 'complete', '{}', '{}', 1, 1), "
      "('s_cccccccccccccccc', 6, 1, 'complete', '{}', '{}', 1, 1)");
  st.SetSetting("smtp", "{\"host\":\"stays\"}");
  // The manifest says submissions false. Form 5 is in the archive under a new name and form 6 is
  // not, so one form is replaced while it has a submission and the other is removed together with
  // its own.
  const auto got = restore(
      ts,
      archive(
          {{"manifest.json", manifest()},
           {"tables/forms.json",
            R"([{"id":5,"key":"kept","name":"Renamed","draft":"","draft_updated_at":2,"created_at":1}])"},
           {"tables/form_stats.json",
            R"([{"form_id":5,"day":"2025-03-04","views":4,"starts":0,"completes":2}])"},
           {"settings.json", R"({"sso":"{}","admin_disabled":"1"})"}}));
  ASSERT_EQ(got.status, 200) << got.body;
  // The archive has one row of form_stats with a column per event. It becomes one stat_counts row
  // per event that is not zero: views 4 and completes 2 give two rows, starts 0 gives none.
  EXPECT_EQ(testing::bodyJSON(got).at("counts").at("stat_counts"), 2);
  EXPECT_EQ(testing::bodyJSON(got).at("submissions"), false);
  EXPECT_EQ(st.queryValue<std::string>("SELECT name FROM forms WHERE id = 5"), "Renamed");
  EXPECT_EQ(st.queryValue<std::int64_t>("SELECT COUNT(*) FROM forms"), 1);
  EXPECT_EQ(st.queryValue<std::string>("SELECT GROUP_CONCAT(id) FROM submissions"),
            "s_aaaaaaaaaaaaaaaa");
  // The subquery sorts by event so that the joined text has a fixed order; each part is the event
  // followed by its number.
  EXPECT_EQ(st.queryValue<std::string>(
                "SELECT GROUP_CONCAT(event || n) FROM (SELECT * FROM stat_counts ORDER BY event)"),
            "complete2,view4");
  // smtp is not in the archive's settings and keeps its value. The next two keys are in the
  // archive, yet read as empty afterwards, so the restore does not take them over.
  EXPECT_EQ(st.Setting("smtp"), "{\"host\":\"stays\"}");
  EXPECT_EQ(st.Setting("admin_disabled"), "");
  EXPECT_EQ(st.Setting("sso"), "");
}

// The numbers of each date finding are kept beside its votes and not
// archived: a restore leaves them as its votes give them, with the votes and
// without.
TEST_F(RestoreTest, DateFindingSumsAgreeWithTheRestoredVotes) {
  auto& st = ts.store();
  st.exec(
      "INSERT INTO polls (id, token, name, timezone, created_at, updated_at) VALUES "
      "(8, 'abcdefghijklmnopqrstuv', 'Meet', 'Europe/Berlin', 1, 1), "
      "(9, 'bcdefghijklmnopqrstuvw', 'Gone', 'Europe/Berlin', 1, 1)");
  st.exec(
      "INSERT INTO poll_votes (id, poll_id, name, answers, created_at, updated_at) VALUES "
      "('v_aaaaaaaaaaaaaaaa', 8, 'Ann', '{\"t_a\":\"yes\"}', 1, 1), "
      "('v_bbbbbbbbbbbbbbbb', 8, 'Bob', '{\"t_a\":\"maybe\"}', 1, 1), "
      "('v_cccccccccccccccc', 9, 'Cid', '{\"t_x\":\"yes\"}', 1, 1)");
  const std::string polls =
      R"([{"id":8,"token":"abcdefghijklmnopqrstuv","name":"Meet","timezone":"Europe/Berlin",)"
      R"("lang":"en","slots":"[]","created_at":1,"updated_at":1}])";
  // Worked out from the two votes in the archive: Dan gives t_b yes, Eve gives t_a yes and t_b
  // maybe. If Ann's and Bob's old votes still counted, there would be 4 voters, t_a|yes would be 2
  // and t_a|maybe would appear.
  const std::map<std::string, std::int64_t> restored{
      {"voters", 2}, {"t_a|yes", 1}, {"t_b|maybe", 1}, {"t_b|yes", 1}};

  auto got =
      restore(ts, archive({{"manifest.json", manifest(30, true)},
                           {"tables/polls.json", polls},
                           {"tables/poll_votes.json",
                            R"([{"id":"v_dddddddddddddddd","poll_id":8,"name":"Dan",)"
                            R"("answers":"{\"t_b\":\"yes\"}","created_at":2,"updated_at":2},)"
                            R"({"id":"v_eeeeeeeeeeeeeeee","poll_id":8,"name":"Eve",)"
                            R"("answers":"{\"t_a\":\"yes\",\"t_b\":\"maybe\"}","created_at":3,)"
                            R"("updated_at":3}])"}}));
  ASSERT_EQ(got.status, 200) << got.body;
  // The kept numbers and a fresh count from the votes are both held against the same map, so the
  // two cannot be wrong in the same way unnoticed.
  EXPECT_EQ(store::testing::keptResults(st, 8), restored);
  EXPECT_EQ(store::testing::recountedResults(st, 8), restored);
  EXPECT_EQ(st.GetPoll(8).Votes, 2);
  // The date finding the archive lacks goes with its numbers.
  EXPECT_EQ(
      st.queryValue<std::int64_t>("SELECT (SELECT COUNT(*) FROM poll_sums WHERE poll_id = 9) + "
                                  "(SELECT COUNT(*) FROM poll_vote_counts WHERE poll_id = 9)"),
      0);

  // Without submissions the votes stay, and so do their numbers.
  got = restore(ts, archive({{"manifest.json", manifest()}, {"tables/polls.json", polls}}));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(store::testing::keptResults(st, 8), restored);
  EXPECT_EQ(store::testing::recountedResults(st, 8), restored);
}

// The row and the stored file of image 7 carry matching marks, "a" with AAAA and "b" with BBBB, so
// a mixture of the two archives can be recognised.
TEST_F(RestoreTest, TwoRestoresAtOnceEndWithOneArchive) {
  const auto make = [](const std::string& name, const std::string& content) {
    return archive({{"manifest.json", manifest()},
                    {"tables/images.json",
                     R"([{"id":7,"name":")" + name + R"(","type":"image/png","created_at":1}])"},
                    {"images/7", content}});
  };
  const std::string a = make("a", "AAAA"), b = make("b", "BBBB");
  for (int round = 0; round < 3; ++round) {
    // Both calls have to answer 200, so a restore that meets another one must still be carried out
    // and not turned away.
    std::thread t1([&] { EXPECT_EQ(restore(ts, a).status, 200); });
    std::thread t2([&] { EXPECT_EQ(restore(ts, b).status, 200); });
    t1.join();
    t2.join();
    const std::string name = ts.store().queryValue<std::string>("SELECT name FROM images");
    std::ifstream in(fs::path(ts.dataDir()) / "images" / "7");
    std::string content;
    in >> content;
    // Either archive may win. Only the pair counts: a row named "a" beside BBBB would mean the
    // database and the files came from different restores.
    EXPECT_EQ(content, name == "a" ? "AAAA" : "BBBB");
  }
}

TEST_F(RestoreTest, WritesDuringARestoreAreKeptOrRefused) {
  // A write that meets the restore waits for it, briefly here, and is then
  // refused; one still waiting when the restore ends lands on its content.
  ts.store().holdWait = std::chrono::milliseconds(300);
  // Made before the restore starts, so that the writers have nothing to do but send their call.
  const std::string token = ts.token(true);
  std::mutex mu;
  std::vector<std::pair<std::string, http::Recorded>> answers;
  const auto createForm = [&](const std::string& name) {
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/forms";
    c.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    c.body = R"({"name":")" + name + R"("})";
    auto got = ts.call(std::move(c));
    // The lock covers only the list. The call itself runs outside it, so a writer that is being
    // held off does not keep the others from recording their answers.
    std::lock_guard lock(mu);
    answers.emplace_back(name, std::move(got));
  };
  std::vector<std::thread> late;
  // The restore calls this hook at its steps and goes on only when it returns. The step is a view,
  // so it is copied into a string before threads use it.
  ts.server().backups.onStep = [&](std::string_view step) {
    const std::string name(step);
    // Joined inside the hook, so the restore stands still until this write is answered. If the
    // writers are held off at that step, it cannot outlast the restore and is refused after the
    // 300 ms.
    std::thread now([&] { createForm(name + " waited"); });
    now.join();
    // Left running while the restore goes on, so it may be refused or may land once the restore
    // has ended. The name is captured by value because the hook's own string is gone by then.
    late.emplace_back([&, name] { createForm(name + " late"); });
  };
  const auto got = restore(
      ts, archive({{"manifest.json", manifest()},
                   {"tables/forms.json",
                    R"([{"id":1,"key":"kept","name":"Kept","draft":"","draft_updated_at":1,)"
                    R"("created_at":1}])"},
                   {"images/7", "png"}}));
  // Joined before the ASSERT, which may leave the test early: destroying a thread that was not
  // joined ends the whole program. It also completes the answers before they are read.
  for (auto& t : late) t.join();
  ASSERT_EQ(got.status, 200) << got.body;

  // The names found in the safety copy or in the database afterwards. A form created before the
  // copy was taken is replaced by the restore but remains in the copy; one created after the
  // restore is in the database.
  std::set<std::string> kept;
  const auto names = [&](const std::string& forms) {
    // Held in a variable, because the loop runs over an array that lives inside it.
    const boost::json::value rows = boost::json::parse(forms);
    for (const auto& row : rows.as_array()) {
      kept.emplace(row.at("name").as_string());
    }
  };
  std::ifstream in(fs::path(ts.dataDir()) / "backups" /
                       std::string(testing::bodyJSON(got).at("auto_backup").as_string()),
                   std::ios::binary);
  const std::string safety((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& [name, content] : unzipEntries(safety)) {
    if (name == "tables/forms.json") names(content);
  }
  for (const store::Row& r : ts.store().query("SELECT name FROM forms")) {
    kept.insert(r.get<std::string>(0));
  }

  // An empty list would mean the hook did not run, and the loop below would pass without checking
  // anything.
  ASSERT_FALSE(answers.empty());
  int refused = 0;
  for (const auto& [name, a] : answers) {
    SCOPED_TRACE(name);
    if (a.status == 201) {
      EXPECT_TRUE(kept.contains(name))
          << "answered 201, yet neither restored nor in the safety copy";
    } else {
      ++refused;
      EXPECT_EQ(a.status, 503) << a.body;
      EXPECT_EQ(testing::codeOf(a), "backup.restoring");
      // The opposite has to hold as well: a write that was answered 503 must not turn up in either
      // place, or a client that repeats it would create the form twice.
      EXPECT_FALSE(kept.contains(name));
    }
  }
  // Each write made while the restore held the writers off waited in vain.
  EXPECT_GE(refused, 6);
}

}  // namespace
}  // namespace velmora::server
