// A restore killed (SIGKILL) at each of its steps: after the restart the
// instance holds the old content or the new one, database and stored files
// alike, and nothing of the interrupted restore is left in the data folder.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/test_client.hpp"
#include "process/process_testing.hpp"
#include "server/backup/zip.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// One whole content: a form, a font, three library images and a submission
// with a file, each file's bytes naming its content.
struct Content {
  std::string tag;  // "old" or "new"
  int form;         // the form id, also its key's end
  int font;         // the font id
  // Keep these ascending and of one digit: `expectedOf` writes them in this order, while
  // `contentOf` sorts file names as text, where "10" comes before "2".
  std::vector<int> images;
  std::string submission;
  std::string file;
};

// The two contents share no id or file name and differ in the number of images, so anything left
// over from the other one shows up in the comparison.
const Content kOld{"old", 1, 1, {1, 2, 3}, "s_aaaaaaaaaaaaaaaa", "f_aaaaaaaaaaaaaaaa"};
const Content kNew{"new", 2, 2, {4, 5, 6, 7}, "s_bbbbbbbbbbbbbbbb", "f_bbbbbbbbbbbbbbbb"};

// Builds the backup in memory; the writer hands its bytes piece by piece to the lambda. Rows and
// file entries use the same ids: for `kOld`, font 1 has a row in fonts.json and the entry
// "fonts/1.woff2" with the bytes "old font".
std::string archiveOf(const Content& c) {
  std::string out;
  server::zipWriter zw([&](std::string_view s) { out.append(s); });
  const auto add = [&](const std::string& name, const std::string& content) {
    zw.begin(name);
    zw.write(content);
  };
  add("manifest.json",
      R"({"app":"velmora","version":"9.9","schema":30,"created_at":"2026-12-14T23:11:03Z",)"
      R"("submissions":true})");
  add("tables/forms.json", R"([{"id":)" + std::to_string(c.form) + R"(,"key":"form-)" + c.tag +
                               R"(","name":"F","draft":"","draft_updated_at":1,"created_at":1}])");
  add("tables/fonts.json", R"([{"id":)" + std::to_string(c.font) +
                               R"(,"family":"Inter","format":"woff2","style":"normal",)"
                               R"("created_at":1}])");
  std::string images = "[";
  for (int id : c.images) {
    // The opening bracket alone has size 1, so a comma goes before each object but the first.
    if (images.size() > 1) images += ",";
    images +=
        R"({"id":)" + std::to_string(id) + R"(,"name":"a.png","type":"image/png","created_at":1})";
  }
  add("tables/images.json", images + "]");
  add("tables/submissions.json", R"([{"id":")" + c.submission + R"(","form_id":)" +
                                     std::to_string(c.form) +
                                     R"(,"version":1,"status":"complete","data":"{}",)"
                                     R"("meta":"{}","created_at":1,"updated_at":1}])");
  add("tables/submission_files.json", R"([{"id":")" + c.file + R"(","submission_id":")" +
                                          c.submission +
                                          R"(","field_key":"cv","name":"cv.pdf","size":3}])");
  add("fonts/" + std::to_string(c.font) + ".woff2", c.tag + " font");
  for (int id : c.images) add("images/" + std::to_string(id), c.tag + " image");
  add("files/" + c.submission + "/" + c.file, c.tag + " file");
  // A zip ends with its directory of entries, so `out` is complete only after the close.
  zw.close();
  return out;
}

// Runs the sqlite3 command line tool through the shell. The query stands in double quotes and must
// contain none itself. When the tool cannot run, the result is empty and the comparison of
// contents fails.
std::string sql(const std::string& db, const std::string& query) {
  std::string out;
  FILE* p = ::popen(("sqlite3 " + db + " \"" + query + "\"").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The content the data folder holds, written as the content it must be:
// rows and files together, so that a mix of two shows as neither.
std::string contentOf(const std::string& data) {
  // sqlite3 ends each result with a line break, so each query fills one line. GROUP_CONCAT over an
  // empty table gives NULL, printed as an empty line, so the labels stay apart.
  const std::string db = data + "/velmora.db";
  std::string out = "forms " + sql(db, "SELECT GROUP_CONCAT(key) FROM forms");
  out += "fonts " + sql(db, "SELECT GROUP_CONCAT(id) FROM fonts");
  // The inner query sorts the ids, as several images are expected and GROUP_CONCAT alone promises
  // no order. The other tables should hold a single row.
  out += "images " + sql(db, "SELECT GROUP_CONCAT(id) FROM (SELECT id FROM images ORDER BY id)");
  out += "submissions " + sql(db, "SELECT GROUP_CONCAT(id) FROM submissions");
  for (const char* folder : {"fonts", "images", "files"}) {
    // Directory iteration has no fixed order; the set makes the text comparable.
    std::set<std::string> files;
    std::error_code ec;
    // With `ec` a missing folder ends the loop at once and gives a bare "files:" line instead of
    // an exception.
    for (fs::recursive_directory_iterator it(fs::path(data) / folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      // The relative path keeps the folder of the submission, so a file under the wrong submission
      // shows too.
      files.insert(fs::relative(it->path(), fs::path(data) / folder).string() + "=" +
                   readFile(it->path().string()));
    }
    out += std::string(folder) + ":";
    for (const auto& f : files) out += " " + f;
    out += "\n";
  }
  return out;
}

// Must match the text of `contentOf` byte for byte. For `kOld` the rows give "images 1,2,3" and
// the files "images: 1=old image 2=old image 3=old image".
std::string expectedOf(const Content& c) {
  std::string out = "forms form-" + c.tag + "\n";
  out += "fonts " + std::to_string(c.font) + "\n";
  std::string ids, files;
  for (int id : c.images) {
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
    files += " " + std::to_string(id) + "=" + c.tag + " image";
  }
  out += "images " + ids + "\n";
  out += "submissions " + c.submission + "\n";
  out += "fonts: " + std::to_string(c.font) + ".woff2=" + c.tag + " font\n";
  out += "images:" + files + "\n";
  out += "files: " + c.submission + "/" + c.file + "=" + c.tag + " file\n";
  return out;
}

// Whatever a restore leaves only while it runs.
std::vector<std::string> leftoversIn(const std::string& data) {
  std::vector<std::string> out;
  // Looks only at the direct entries of both folders; one that does not exist counts as empty.
  for (const auto& dir : {fs::path(data), fs::path(data) / "backups"}) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.starts_with(".backup-") || n.starts_with(".restore-") || n.starts_with(".swap") ||
          n.starts_with(".auto-")) {
        out.push_back(n);
      }
    }
  }
  return out;
}

// The asan build starts slowly on a busy machine: waits are generous.
constexpr auto kPatience = std::chrono::seconds(120);

// Does the same as `Velmora::port()`, but with the longer wait.
int portOf(Velmora& v) {
  const auto m = v.waitForLog(R"(running on http://127\.0\.0\.1:(\d+)/)", kPatience);
  if (!m) throw std::runtime_error("no start-up line: " + v.err());
  return std::stoi((*m)[1]);
}

// Sends the zip as the `file` part of a multipart form. The boundary must not occur within the zip
// bytes. The result is empty when no answer could be read, which is what the crash test expects of
// a killed server.
std::optional<RawResponse> restore(int port, const std::string& secret, const std::string& zip) {
  const std::string body =
      "--XbackupX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n" +
      zip + "\r\n--XbackupX--\r\n";
  RawClient c(static_cast<std::uint16_t>(port), 120);
  c.send("POST /api/v1/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret +
         "\r\nContent-Type: multipart/form-data; boundary=XbackupX\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  return c.read();
}

// The step at which the server is killed, and the content it must hold after
// the restart.
struct Crash {
  std::string step;
  // Points at `kOld` or `kNew`, which live as long as the program.
  const Content* after;
};

// GoogleTest finds this by argument lookup and prints the step's name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const Crash& c, std::ostream* os) { *os << c.step; }

class RestoreCrash : public ::testing::TestWithParam<Crash> {};

TEST_P(RestoreCrash, LeavesTheOldOrTheNewContentWhole) {
#ifndef VELMORA_TEST_HOOKS
  // Without the kill points the variable set below has no effect, the restore would simply finish
  // and each case would fail.
  GTEST_SKIP() << "the server was built without the kill points of the crash tests";
#endif
  const Crash& c = GetParam();
  const std::string oldZip = archiveOf(kOld), newZip = archiveOf(kNew);
  ArtifactDir dir;
  const std::string data = dir.sub("data");
  std::string secret;
  {
    Velmora make(dir, {"-data", data, "-create-remote-token", "restore"});
    ASSERT_EQ(make.wait(kPatience), 0);
    secret = make.out();
    secret.pop_back();
  }
  {
    // The destructor kills this server at the end of the block, so none is running when the folder
    // is read and the next one starts.
    Velmora v(dir, {"-data", data, "-addr", "127.0.0.1:0"});
    const auto got = restore(portOf(v), secret, oldZip);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << got->body;
  }
  // Makes sure of the starting point: without it, finding the old content after the crash would
  // prove little.
  ASSERT_EQ(contentOf(data), expectedOf(kOld));

  {
    // Only this run gets the kill variable; the later start goes without it and can recover.
    Velmora v(dir, {"-data", data, "-addr", "127.0.0.1:0"}, {{"VELMORA_TEST_KILL_AT", c.step}});
    const auto got = restore(portOf(v), secret, newZip);
    // The message reads `got->status`, which is fine because it is evaluated only when the check
    // fails, that is when there is an answer.
    EXPECT_FALSE(got) << "the restore was answered: " << got->status;
    // `wait` gives a negative number for a death by signal, so this tells the planned kill from a
    // normal exit and from a crash by another signal.
    EXPECT_EQ(v.wait(kPatience), -SIGKILL) << v.err();
  }
  Velmora again(dir, {"-data", data, "-addr", "127.0.0.1:0"});
  // Waits for the start-up line before the folder is looked at, so the check sees the state after
  // the recovery.
  const int port = portOf(again);
  EXPECT_EQ(contentOf(data), expectedOf(*c.after));
  EXPECT_EQ(leftoversIn(data), std::vector<std::string>{});
  // One second is enough, since the log is read from its beginning each time and the line is
  // expected to be there already.
  EXPECT_TRUE(again.waitForLog(R"(start-up: removed \d+ leftovers)", std::chrono::seconds(1)))
      << again.err();

  // The instance goes on: a further restore works and leaves nothing behind.
  const auto next = restore(port, secret, oldZip);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200) << next->body;
  // Where the new content had won, this goes back to the old one; otherwise it restores the old
  // one over itself.
  EXPECT_EQ(contentOf(data), expectedOf(kOld));
  EXPECT_EQ(leftoversIn(data), std::vector<std::string>{});
}

// The turning point lies between "journal" and "database": killed up to the first, the instance
// must return to the old content; from the second on, it must finish with the new one, even if
// only some of the folders were swapped.
INSTANTIATE_TEST_SUITE_P(Steps, RestoreCrash,
                         ::testing::Values(Crash{"unpack", &kOld}, Crash{"safety", &kOld},
                                           Crash{"journal", &kOld}, Crash{"database", &kNew},
                                           Crash{"swap:fonts", &kNew}, Crash{"swap:images", &kNew},
                                           Crash{"swap:files", &kNew}, Crash{"swapped", &kNew}),
                         [](const ::testing::TestParamInfo<Crash>& info) {
                           // Test names may not contain a colon, so "swap:fonts" becomes
                           // "swap_fonts".
                           std::string name = info.param.step;
                           for (char& ch : name) {
                             if (ch == ':') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace velmora::testing
