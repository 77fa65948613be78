// The backup archive and its download, read back by Python's zipfile and
// unzip, as a person restoring it elsewhere would; and the safety copies with
// their purge.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "server/backup/backup.hpp"
#include "server/server_testing.hpp"
#include "store/backup.hpp"
#include "util/time.hpp"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using testing::TestServer;

// 2026-12-14 23:11:03 in the process's local zone.
std::chrono::system_clock::time_point localClock() {
  // The fields follow the C conventions: years count from 1900 and months from 0, so 11 is
  // December. Building the moment from local fields keeps the expected archive names, which carry
  // local time, the same in every zone the tests run in.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 23;
  tm.tm_min = 11;
  tm.tm_sec = 3;
  // A negative value lets mktime work out whether daylight saving applies. With the 0 left by the
  // initialiser it would take the fields as standard time, an hour off in a zone that has summer
  // time in December.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Runs a command line through the shell and returns what it writes to standard output. The status
// is the raw wait status from pclose, not an exit code; 0 means a normal end with code 0. When
// popen fails the result is empty and the status stays untouched.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  // A read from a pipe may be short, so just the n bytes delivered are appended. The length is
  // passed along, which keeps zero bytes in the output; a count of 0 ends the loop.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
    out.append(buf.data(), n);
  const int st = ::pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // caller lets another process read it. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << content;
}

// What Python's zipfile sees in an archive: the entries in order with
// content, method, DOS time and central extra field, and whether every CRC
// checks out.
constexpr const char* kInspect = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip(), "entries": []}
for i in z.infolist():
    out["entries"].append({"name": i.filename, "method": i.compress_type,
        "date": list(i.date_time), "extra": i.extra.hex(),
        "text": z.read(i).decode("utf-8", "replace")})
print(json.dumps(out))
)";

// What inspect keeps of an archive entry. Method, date and extra field are checked there and
// dropped. The text is decoded as UTF-8 with replacement characters, so binary content does not
// survive unchanged.
struct Entry {
  std::string name;
  std::string text;
};

// Fixture with a server on a clock the test can move. Downloads come over HTTP and pass through
// inspect, while the safety copies are read from the data folder and handed to inspect directly,
// so both kinds of archive meet the same checks.
class BackupTest : public ::testing::Test {
 protected:
  // Must stay declared before ts: members are initialised in order, and the server's configuration
  // reads this clock through the captured pointer. A test that moves it changes the server's time
  // at the next call.
  std::chrono::system_clock::time_point clock = localClock();
  TestServer ts{[this] {
    Config c;
    c.Now = [this] { return clock; };
    c.Version = "1.2.3";
    return c;
  }()};

  fs::path data() const { return ts.dataDir(); }

  // Downloads an archive, checks it with unzip and Python, and gives its
  // entries.
  std::vector<Entry> download(const std::string& query = "", std::string* disposition = nullptr) {
    const auto got =
        ts.get("/api/v1/backup" + query, {{"Authorization", "Bearer " + ts.token(true)}});
    EXPECT_EQ(got.status, 200);
    if (disposition != nullptr) *disposition = std::string(got.headers.get("Content-Disposition"));
    EXPECT_EQ(got.headers.get("Content-Type"), "application/zip");
    EXPECT_EQ(got.headers.get("Cache-Control"), "no-store");
    // The archive lands beside the folders that are backed up. The entry test downloads four times
    // in a row, and its exact lists would show a download.zip swept into a later archive.
    const fs::path zip = data() / "download.zip";
    writeFile(zip, got.body);
    return inspect(zip);
  }

  // Checks that hold for every archive are made here, so the tests compare just names and texts.
  // The failures are not fatal, but if Python prints nothing the JSON parse throws and ends the
  // test.
  std::vector<Entry> inspect(const fs::path& zip) {
    int status = 0;
    run("unzip -tq " + zip.string() + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << "unzip -t refuses " << zip;
    // The script goes to the shell between single quotes, so kInspect must not contain one. The
    // path is not quoted and therefore must be free of spaces.
    const auto v =
        boost::json::parse(run("python3 -c '" + std::string(kInspect) + "' " + zip.string()));
    // testzip gives the name of the first damaged entry, or None, which arrives here as null.
    EXPECT_TRUE(v.at("bad").is_null());
    std::vector<Entry> out;
    for (const auto& e : v.at("entries").as_array()) {
      const auto& o = e.as_object();
      SCOPED_TRACE(o.at("name").as_string().c_str());
      EXPECT_EQ(o.at("method").as_int64(), 8);  // Deflate
      // 1 January 1980 is the earliest date the DOS format can express. It has to be written
      // explicitly: a zeroed date field would be read as month 0 and day 0 and fail here.
      EXPECT_EQ(o.at("date"), boost::json::parse("[1980,1,1,0,0,0]"));
      // An extended time stamp, if any, holds its flags and no time.
      const std::string extra(o.at("extra").as_string());
      // The extra field is hex text, two characters a byte. Each block opens with a two-byte id
      // and a two-byte length, eight characters in all, both little-endian. The text 55540100
      // gives id 5455 and length 1, and the next block starts 8 + 2 = 10 characters on.
      for (std::size_t i = 0; i + 8 <= extra.size();) {
        const std::string id = extra.substr(i + 2, 2) + extra.substr(i, 2);
        const auto len = std::stoul(extra.substr(i + 6, 2) + extra.substr(i + 4, 2), nullptr, 16);
        if (id == "5455") {
          // One byte has room for the flags alone; a single time would add four bytes and make the
          // length 5.
          EXPECT_LE(len, 1U);
        }
        i += 8 + 2 * len;
      }
      out.push_back({std::string(o.at("name").as_string()), std::string(o.at("text").as_string())});
    }
    return out;
  }

  static std::vector<std::string> names(const std::vector<Entry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.name);
    return out;
  }
  // A missing entry is recorded as a failure and gives an empty text, so the caller's remaining
  // checks still run.
  static std::string textOf(const std::vector<Entry>& es, std::string_view name) {
    for (const auto& e : es) {
      if (e.name == name) return e.text;
    }
    ADD_FAILURE() << "no entry " << name;
    return "";
  }
};

// Builds the expected names from the store's own table lists, in their order, so a table added
// there needs no change here. The fixed entry count in the fresh-instance test does have to
// follow.
std::vector<std::string> tableEntries(bool submissions) {
  std::vector<std::string> out;
  for (auto t : store::BackupTables) out.push_back("tables/" + std::string(t) + ".json");
  if (submissions) {
    for (auto t : store::SubmissionTables) out.push_back("tables/" + std::string(t) + ".json");
  }
  return out;
}

TEST_F(BackupTest, EntriesInTheirOrderWithAndWithoutSubmissions) {
  writeFile(data() / "fonts" / "12.woff2", "font");
  writeFile(data() / "images" / "7", "image");
  // Dot files are left out among the images, yet the dot folder under files further down is
  // expected in the archive, and first, because a dot sorts before the letter s.
  writeFile(data() / "images" / ".hidden", "left out");
  writeFile(data() / "images" / "10", "sorted by bytes: before 7");
  writeFile(data() / "files" / "s_aaaaaaaaaaaaaaaa" / "f_bbbbbbbbbbbbbbbb", "upload");
  writeFile(data() / "files" / ".upload-x" / "f_cccccccccccccccc", "in flight");

  struct Case {
    std::string query;
    bool submissions;
    std::string disposition;
  };
  // Just the exact value 1 switches the submissions on, and the first occurrence of the parameter
  // decides, as the last case shows. The 2311 in the names is the fixture's local 23:11.
  const Case cases[] = {
      {"", false, "attachment; filename=\"velmora-2026-12-14-2311.zip\""},
      {"?submissions=1", true,
       "attachment; filename=\"velmora-2026-12-14-2311-with-submissions.zip\""},
      {"?submissions=true", false, "attachment; filename=\"velmora-2026-12-14-2311.zip\""},
      {"?submissions=yes&submissions=1", false,
       "attachment; filename=\"velmora-2026-12-14-2311.zip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string disposition;
    const auto es = download(c.query, &disposition);
    EXPECT_EQ(disposition, c.disposition);
    std::vector<std::string> want = {"manifest.json"};
    for (auto& t : tableEntries(c.submissions)) want.push_back(t);
    want.insert(want.end(), {"settings.json", "fonts/12.woff2", "images/10", "images/7"});
    if (c.submissions) {
      want.insert(want.end(), {"files/.upload-x/f_cccccccccccccccc",
                               "files/s_aaaaaaaaaaaaaaaa/f_bbbbbbbbbbbbbbbb"});
    }
    EXPECT_EQ(names(es), want);
    EXPECT_EQ(textOf(es, "fonts/12.woff2"), "font");
    EXPECT_NE(textOf(es, "manifest.json")
                  .find(c.submissions ? "\"submissions\": true" : "\"submissions\": false"),
              std::string::npos);
  }
}

TEST_F(BackupTest, ManifestSettingsAndEmptyTablesOfAFreshInstance) {
  const auto es = download();
  // The whole text is compared, which pins key order, the one-space indent and the final newline.
  // The time is UTC here, unlike the local time in the file name. The schema number changes
  // together with the one in the store test at the end.
  EXPECT_EQ(textOf(es, "manifest.json"),
            "{\n \"app\": \"velmora\",\n \"version\": \"1.2.3\",\n \"schema\": 30,\n"
            " \"created_at\": \"" +
                util::rfc3339UTC(std::chrono::system_clock::to_time_t(clock)) +
                "\",\n \"submissions\": false\n}\n");
  EXPECT_EQ(textOf(es, "tables/themes.json"), "[]\n");
  EXPECT_EQ(textOf(es, "settings.json"), "{}\n");
  // Nothing beyond the manifest, the tables and the settings.
  EXPECT_EQ(es.size(), 18U);
}

TEST_F(BackupTest, RowsAndSettingsAsStored) {
  auto& st = ts.store();
  // Columns come out in alphabetical order whatever the order here. JSON held in a column stays a
  // string and is not parsed, the characters <, > and & are escaped, and other UTF-8 such as the ë
  // stays as it is.
  st.exec(
      "INSERT INTO themes (id, name, settings, css, created_at, updated_at) VALUES "
      "(3, '<b>&', '{\"a\":1}', '', 1700000000, 1700000001), (9, 'Zoë', '{}', 'p{}', 5, 6)");
  // Of the five settings, connections and smtp are expected in the archive, with their values as
  // stored strings; the other three must be absent.
  st.SetSetting("connections", "[{\"secret\":\"v1:sealed\"}]");
  st.SetSetting("smtp", "{\"host\":\"mail\"}");
  st.SetSetting("sso", "{\"providers\":[]}");
  st.SetSetting("admin_disabled", "1");
  st.SetSetting("submit_secret", "00");

  const auto es = download();
  EXPECT_EQ(textOf(es, "tables/themes.json"),
            "[\n"
            " {\n"
            "  \"created_at\": 1700000000,\n"
            "  \"css\": \"\",\n"
            "  \"id\": 3,\n"
            "  \"name\": \"\\u003cb\\u003e\\u0026\",\n"
            "  \"settings\": \"{\\\"a\\\":1}\",\n"
            "  \"updated_at\": 1700000001\n"
            " },\n"
            " {\n"
            "  \"created_at\": 5,\n"
            "  \"css\": \"p{}\",\n"
            "  \"id\": 9,\n"
            "  \"name\": \"Zoë\",\n"
            "  \"settings\": \"{}\",\n"
            "  \"updated_at\": 6\n"
            " }\n"
            "]\n");
  EXPECT_EQ(textOf(es, "settings.json"),
            "{\n \"connections\": \"[{\\\"secret\\\":\\\"v1:sealed\\\"}]\",\n"
            " \"smtp\": \"{\\\"host\\\":\\\"mail\\\"}\"\n}\n");
}

TEST_F(BackupTest, SafetyCopiesKeepTheFiveNewestAndThePurgeTakesOldOnes) {
  std::vector<std::string> made;
  for (int i = 0; i < 7; ++i) {
    // The half seconds make the milliseconds in the names matter: the first copy is made at
    // 23:11:04.500, the second at 23:11:06.000.
    clock += std::chrono::milliseconds(1500);
    made.push_back(ts.server().autoBackup());
  }
  const std::regex shape(R"(auto-\d{4}-\d{2}-\d{2}-\d{6}\.\d{3}\.zip)");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data() / "backups")) {
    left.push_back(e.path().filename());
  }
  // Directory iteration has no fixed order. Every part of the name has a fixed width, so sorting
  // by text is sorting by age, and the seven copies less the two oldest must remain.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, std::vector<std::string>(made.begin() + 2, made.end()));
  EXPECT_EQ(made.front(), autoBackupName(localClock() + std::chrono::milliseconds(1500)));
  EXPECT_EQ(made.front(), "auto-2026-12-14-231104.500.zip");
  for (const auto& n : made) EXPECT_TRUE(std::regex_match(n, shape)) << n;

  const fs::path last = data() / "backups" / made.back();
  struct stat info {};
  ASSERT_EQ(::stat(last.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  struct stat dir {};
  ASSERT_EQ(::stat((data() / "backups").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700);
  const auto es = inspect(last);
  EXPECT_NE(textOf(es, "manifest.json").find("\"submissions\": true"), std::string::npos);
  // The manifest, all tables including those of the submissions, and the settings. No fonts,
  // images or uploads were written in this test, so nothing else may appear.
  EXPECT_EQ(names(es).size(), 1 + tableEntries(true).size() + 1);

  // The purge goes by modification time against the server's clock.
  const fs::path old = data() / "backups" / "auto-old.zip";
  const fs::path young = data() / "backups" / "auto-young.zip";
  const fs::path other = data() / "backups" / "manual.zip";
  for (const auto& p : {old, young, other}) writeFile(p, "x");
  const auto toFile = [](std::chrono::system_clock::time_point t) {
    // File times use a clock of their own whose epoch may differ from the system clock's, so the
    // value has to be converted.
    return fs::file_time_type::clock::from_sys(t);
  };
  fs::last_write_time(old, toFile(clock - std::chrono::days(31)));
  fs::last_write_time(young, toFile(clock - std::chrono::days(29)));
  fs::last_write_time(other, toFile(clock - std::chrono::days(400)));
  // The copies just made are dated by the real clock, which lies after the
  // fake one: they stay.
  ts.server().purgeAutoBackups();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(last));
}

TEST(BackupStore, DumpTableTakesOnlyArchivedTables) {
  store::testing::TempDir dir;
  auto st = store::Store::Open(dir.file("v.db"));
  // Names outside the archived tables are refused with a logic error. The second call shows that
  // the name is matched as a whole, since it begins with a table that is archived.
  EXPECT_THROW(st->DumpTable("users", [](auto&, auto&) {}), std::logic_error);
  EXPECT_THROW(st->DumpTable("themes; DROP TABLE forms", [](auto&, auto&) {}), std::logic_error);
  EXPECT_EQ(st->SchemaVersion(), 30);
  st->Close();
}

}  // namespace
}  // namespace velmora::server
