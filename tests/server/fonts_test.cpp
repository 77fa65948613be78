// Fonts through the whole front: what a file is by its content and name, the
// refusals of an upload, one file per variant also under racing uploads, the
// last file of a family a theme names, the served files with their headers,
// ranges and conditions, and an upload whose file cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "auth_fixture.hpp"
#include "server/fonts/fonts.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using boost::json::value;
using testing::Answer;
using testing::ServerFixture;

namespace fs = std::filesystem;

// The tests read real fonts installed on the machine. Where a package is absent, readFile marks
// the test as failed and hands back an empty string, so the upload that follows fails as well.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
const fs::path kAwesome = "/usr/share/fonts-font-awesome/fonts";

// Gives "" for a value that is no string, so a wrong type shows as a failed comparison instead of
// an exception out of the JSON library.
std::string text(const value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

// Binary mode keeps the bytes as they are on disk, which the size and body comparisons depend on.
// EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
// function that returns a string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pins how a name is split. In "AtkinsonHyperlegible-BoldItalic.ttf" the ending goes, the capital
// inside the word starts a new one, Bold gives 700 and Italic the style. A name with neither
// suffix falls back to 400 and normal.
TEST(GuessFont, Table) {
  struct Case {
    std::string_view name;
    std::string family;
    int weight;
    std::string style;
  };
  // Edge rows: a blank or a second dash may stand between weight and style, a plus sign cuts the
  // family to "Font", folders go with either kind of slash, and the last name has no ending and
  // starts with a letter outside ASCII.
  const Case cases[] = {
      {"AtkinsonHyperlegible-BoldItalic.ttf", "Atkinson Hyperlegible", 700, "italic"},
      {"open_sans-SemiBold.woff2", "open sans", 600, "normal"},
      {"Inter.woff2", "Inter", 400, "normal"},
      {"Fira Code-Light Italic.otf", "Fira Code", 300, "italic"},
      {"Lato-Medium-Oblique.ttf", "Lato", 400, "italic"},
      {"Font+Name.ttf", "Font", 400, "normal"},
      {"C:\\fonts\\DejaVuSans-BoldOblique.ttf", "Deja Vu Sans", 700, "italic"},
      {"dir/Roboto-Italic.woff2", "Roboto", 400, "italic"},
      {"ÜberSchrift-Black", "Über Schrift", 900, "normal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const guessedFont g = guessFont(c.name);
    EXPECT_EQ(g.family, c.family);
    EXPECT_EQ(g.weight, c.weight);
    EXPECT_EQ(g.style, c.style);
  }
}

TEST(FontFormat, Table) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view data;
    // Empty where the bytes must not be recognised as a font.
    std::string_view want;
  };
  // The sv suffix matters: without it the length would be found by searching for the terminator,
  // and data starting with a zero byte would arrive empty. Two rows stop at three bytes, one short
  // of a full signature; "ttcf" has all four and still gets no format.
  const Case cases[] = {{"wOF2....", "woff2"}, {"wOFF", "woff"}, {"\0\1\0\0"sv, "ttf"},
                        {"true", "ttf"},       {"OTTO", "otf"},  {"tru", ""},
                        {"ttcf", ""},          {"\0\1\0"sv, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(fontFormat(c.data), c.want);
  }
}

// Logs in an administrator before each test and offers two ways in: upload() builds a multipart
// request by hand, as() sends other calls with the same login. Tests that need a theme put it
// straight into the store.
class FontsTest : public ServerFixture {
 protected:
  // This override replaces the base's SetUp, so the base has to be called by hand, and before
  // setup() uses the fixture.
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup("admin", "password1");
  }

  // One plain form field. A vector of them keeps the order in which they are written into the
  // body.
  struct Field {
    std::string name, value;
  };

  // Uploads one file (no file part when `fileName` is empty) with the fields.
  Answer upload(const std::string& fileName, const std::string& data,
                const std::vector<Field>& fields = {}) {
    // The boundary is fixed, so the data of an upload must not contain a line starting with
    // "--fontBoundary42", or the part would end there. Names and values are written unescaped: a
    // quote in a file name would break its header.
    const std::string b = "fontBoundary42";
    std::string body;
    // The fields go ahead of the file, so the server has read them by the time the font's bytes
    // arrive.
    for (const Field& f : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"\r\n\r\n" +
              f.value + "\r\n";
    }
    if (!fileName.empty()) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
              fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
    }
    // The closing delimiter is written even when there are no parts at all, which keeps the body
    // well-formed and leaves the missing file as the one thing to refuse.
    body += "--" + b + "--\r\n";
    auto headers = browser(admin);
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
    // The server builds the font's address from this host; the first upload test expects it back
    // in "url".
    headers.emplace_back("Host", "fonts.test");
    return call("POST", "/api/v1/fonts", body, headers);
  }

  // Sends the bare file name without its folder, since the server guesses family, weight and style
  // from it when no field says otherwise.
  Answer uploadFile(const fs::path& p, const std::vector<Field>& fields = {}) {
    return upload(p.filename().string(), readFile(p), fields);
  }

  Answer as(const std::string& method, const std::string& target, const std::string& b = "") {
    return call(method, target, b, browser(admin));
  }

  // Takes the id from the answer to an upload. If that upload was refused there is no "id" and
  // at() throws, which ends the test here rather than with a request to a wrong path.
  static std::string fontPath(const Answer& a) {
    return "/api/v1/fonts/" + std::to_string(a.json.at("id").as_int64());
  }

  // Writes the theme through the store and not the API. The font sits inside the settings as
  // serialized JSON; the callers pass "custom:" followed by the family name.
  store::Theme theme(const std::string& name, const std::string& font) {
    store::Theme t;
    t.Name = name;
    t.Settings.text = boost::json::serialize(object{{"font", font}});
    st->CreateTheme(t);
    return t;
  }

  // Set once in SetUp and just read afterwards, so the threads of the racing tests can share it
  // without a lock.
  std::string admin;
};

TEST_F(FontsTest, UploadGuessesTheVariantAndRefusesItTwice) {
  const Answer a = uploadFile(kDejaVu / "DejaVuSans-BoldOblique.ttf");
  // ASSERT and not EXPECT: the lines below read members that a refusal would not have.
  ASSERT_EQ(a.status, 201) << a.body;
  const auto& o = a.json.as_object();
  EXPECT_EQ(o.at("family"), "Deja Vu Sans");
  EXPECT_EQ(o.at("weight"), 700);
  EXPECT_EQ(o.at("style"), "italic");
  EXPECT_EQ(o.at("format"), "ttf");
  EXPECT_EQ(o.at("name"), "DejaVuSans-BoldOblique.ttf");
  EXPECT_EQ(o.at("size").as_int64(), fs::file_size(kDejaVu / "DejaVuSans-BoldOblique.ttf"));
  EXPECT_EQ(text(o.at("url")),
            "http://fonts.test/fonts/" + std::to_string(o.at("id").as_int64()) + ".ttf");
  // A font no theme names carries an empty array, not null and not a missing member.
  EXPECT_EQ(o.at("themes"), boost::json::array());

  const Answer again = uploadFile(kDejaVu / "DejaVuSans-BoldOblique.ttf");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "font.exists");
  EXPECT_EQ(again.json.at("error"),
            "Deja Vu Sans 700 italic is already uploaded – delete it first to replace it");
  // The three parts of the variant come separately from the sentence, with the weight as a number.
  EXPECT_EQ(again.json.at("params"),
            boost::json::parse(R"({"family":"Deja Vu Sans","weight":700,"style":"italic"})"));

  // Changing another font to the variant gets the shorter message.
  const Answer other = uploadFile(kDejaVu / "DejaVuSans.ttf");
  ASSERT_EQ(other.status, 201) << other.body;
  // The family is left out and so stays "Deja Vu Sans". The regular file, 400 normal, would become
  // 700 italic and collide with the first upload.
  const Answer changed = as("PUT", fontPath(other), R"({"weight":700,"style":"italic"})");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.json.at("error"), "Deja Vu Sans 700 italic is already uploaded");
  // Two uploads were accepted; neither the refused upload nor the refused change added or removed
  // a row.
  EXPECT_EQ(as("GET", "/api/v1/fonts").json.as_array().size(), 2u);
}

TEST_F(FontsTest, UploadRefusals) {
  // The same family twice: one as another weight.
  const Answer woff = uploadFile(kAwesome / "fontawesome-webfont.woff");
  EXPECT_EQ(woff.json.at("format"), "woff") << woff.body;
  const Answer woff2 = uploadFile(kAwesome / "fontawesome-webfont.woff2", {{"weight", "500"}});
  EXPECT_EQ(woff2.json.at("format"), "woff2") << woff2.body;
  const Answer otf =
      uploadFile("/usr/share/fonts/opentype/font-awesome/FontAwesome.otf", {{"style", "italic"}});
  EXPECT_EQ(otf.json.at("format"), "otf") << otf.body;

  struct Case {
    std::string fileName;
    std::string data;
    std::vector<Field> fields;
    int wantStatus;
    std::string want;  // the code of a refusal, else the stored format
  };
  // The four signature bytes count towards the limit, so this is a file of exactly kMaxFontFile
  // bytes. It must pass, while the same data with one more "x" gets 413.
  const std::string fiveMiB = "OTTO" + std::string(kMaxFontFile - 4, 'x');
  // The accepted rows have families of their own so that they do not collide. "OTTO" in a file
  // called x.woff2 is stored as otf: content beats the name. "oblique" is refused as a field
  // although guessFont turns it into italic in a file name, and 450 is refused although it is a
  // number.
  const Case cases[] = {
      {"t.ttf", "true", {{"family", "Four"}}, 201, "ttf"},
      {"t.ttf", "tru", {{"family", "Three"}}, 400, "font.typeInvalid"},
      {"x.woff2", "OTTOxxxx", {{"family", "Named"}}, 201, "otf"},
      {"big.otf", fiveMiB, {{"family", "Big"}}, 201, "otf"},
      {"big.otf", fiveMiB + "x", {{"family", "Bigger"}}, 413, "font.tooLarge"},
      {"", "", {{"family", "None"}}, 400, "font.fileMissing"},
      {"t.ttf", "true", {{"weight", "bold"}}, 400, "font.weightInvalid"},
      {"t.ttf", "true", {{"weight", "450"}}, 400, "font.weightInvalid"},
      {"t.ttf", "true", {{"style", "oblique"}}, 400, "font.styleInvalid"},
      {"t.ttf", "true", {{"family", "A+B"}}, 400, "font.familyInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " " + c.fileName);
    const Answer a = upload(c.fileName, c.data, c.fields);
    EXPECT_EQ(a.status, c.wantStatus) << a.body;
    if (c.wantStatus == 201) {
      EXPECT_EQ(text(a.json.at("format")), c.want);
    } else {
      EXPECT_EQ(a.code(), c.want);
    }
    // The limit is reported in MiB, not in bytes.
    if (c.want == "font.tooLarge") {
      EXPECT_EQ(a.json.at("params"), boost::json::parse(R"({"max":5})"));
    }
  }

  // Blanks at the ends go and a run inside shrinks to one, so the stored family is "Open Sans".
  const Answer spaced = upload("t.ttf", "true", {{"family", "  Open   Sans "}});
  ASSERT_EQ(spaced.status, 201) << spaced.body;
  EXPECT_EQ(spaced.json.at("family"), "Open Sans");
  // Nothing refused left a row or a file behind.
  EXPECT_EQ(as("GET", "/api/v1/fonts").json.as_array().size(), 7u);
  // Seven files for seven rows: three from the installed packages, three accepted rows of the
  // table and the one with the spaced family. A name starting with a dot would be a leftover of an
  // upload that did not finish.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "fonts")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 7u);
}

TEST_F(FontsTest, ServedFiles) {
  const std::string data = readFile(kDejaVu / "DejaVuSans.ttf");
  const Answer a = upload("DejaVuSans.ttf", data);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = std::to_string(a.json.at("id").as_int64());
  const std::string path = "/fonts/" + id + ".ttf";

  // No admin headers go along from here on, so the font has to be served to a visitor without a
  // login.
  const Answer full = call("GET", path);
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, data);
  EXPECT_EQ(full.headers.get("Content-Type"), "font/ttf");
  // Browsers load fonts from another origin only with this permission, so pages on other sites
  // need it to show the font.
  EXPECT_EQ(full.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(full.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(full.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(full.headers.get("Content-Security-Policy"), "sandbox");
  // Copied out because it is sent back below as a condition.
  const std::string modified(full.headers.get("Last-Modified"));
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

  // Both ends of a byte range are included: 0-3 is four bytes.
  const Answer part = call("GET", path, "", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(0, 4));

  const Answer head = call("HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD has no body but still states the size a GET would send.
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(data.size()));

  // The file's own stamp means nothing is newer, hence 304. A date in 2001 lies before the upload,
  // so If-Modified-Since gets the whole file and If-Unmodified-Since fails with 412.
  const Answer same = call("GET", path, "", {{"If-Modified-Since", modified}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  const Answer older =
      call("GET", path, "", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(older.status, 200);
  const Answer changed =
      call("GET", path, "", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(changed.status, 412);

  // The id is read as a number, so leading zeros do not matter.
  EXPECT_EQ(call("GET", "/fonts/00" + id + ".ttf").status, 200);
  // The ending has to match the stored format. The other rows are no number, an id not in use and
  // a number too large for 64 bits; all five get the same plain 404 instead of a server error.
  const std::vector<std::string> wrong = {"/fonts/" + id + ".woff2", "/fonts/" + id + ".eot",
                                          "/fonts/abc.ttf", "/fonts/99.ttf",
                                          "/fonts/99999999999999999999999.ttf"};
  for (const std::string& bad : wrong) {
    SCOPED_TRACE(bad);
    const Answer nf = call("GET", bad);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "404 page not found\n");
  }
}

TEST_F(FontsTest, TheLastFileOfAFamilyAThemeNamesStays) {
  const Answer regular = uploadFile(kDejaVu / "DejaVuSans.ttf");
  const Answer bold = uploadFile(kDejaVu / "DejaVuSans-Bold.ttf");
  // A family differing only in case is another family.
  const Answer lower = upload("x.ttf", "true", {{"family", "deja vu sans"}});
  ASSERT_EQ(lower.status, 201) << lower.body;
  // "Brand" is created first, yet the answers below list "Another" before it: theme names are
  // sorted and do not follow the order of creation.
  theme("Brand", "custom:Deja Vu Sans");
  theme("Another", "custom:Deja Vu Sans");

  // Held by value: the answer is a temporary, and a reference into its JSON would dangle after
  // this line.
  const auto listed = as("GET", "/api/v1/fonts").json.as_array();
  ASSERT_EQ(listed.size(), 3u);
  // Case is ignored in the order only: the two 400s before the 700.
  EXPECT_EQ(listed[0].at("themes"), boost::json::parse(R"(["Another","Brand"])"));
  EXPECT_EQ(listed[1].at("family"), "deja vu sans");
  EXPECT_EQ(listed[1].at("themes"), boost::json::array());
  EXPECT_EQ(listed[2].at("weight"), 700);

  // The order of the deletes matters. The lowercase family is named by no theme, and the regular
  // file may go while the bold one remains; after that the bold file is the last one and is
  // refused.
  EXPECT_EQ(as("DELETE", fontPath(lower)).status, 204);
  EXPECT_EQ(as("DELETE", fontPath(regular)).status, 204);
  const Answer last = as("DELETE", fontPath(bold));
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.code(), "font.inUse");
  EXPECT_EQ(last.json.at("error"), "still used by: Another, Brand");
  EXPECT_EQ(last.json.at("params"), boost::json::parse(R"({"themes":"Another, Brand"})"));

  // A new family name would leave both themes without a file just as a delete would, so it is
  // refused the same way. A new weight keeps the family and passes.
  const Answer rename = as("PUT", fontPath(bold), R"({"family":"Other"})");
  EXPECT_EQ(rename.status, 409);
  EXPECT_EQ(rename.code(), "font.inUse");
  const Answer lighter = as("PUT", fontPath(bold), R"({"weight":300})");
  EXPECT_EQ(lighter.status, 200) << lighter.body;
  EXPECT_EQ(lighter.json.at("weight"), 300);
  EXPECT_EQ(lighter.json.at("family"), "Deja Vu Sans");
  EXPECT_EQ(as("PUT", "/api/v1/fonts/99", "{}").status, 404);
  EXPECT_EQ(as("DELETE", "/api/v1/fonts/99").status, 404);
  // The refused delete left the file on disk, while the accepted one took it away along with its
  // row.
  EXPECT_TRUE(
      fs::exists(dir_ / "fonts" / (std::to_string(bold.json.at("id").as_int64()) + ".ttf")));
  EXPECT_FALSE(
      fs::exists(dir_ / "fonts" / (std::to_string(regular.json.at("id").as_int64()) + ".ttf")));
}

TEST_F(FontsTest, ThemeFontFiles) {
  const Answer a = uploadFile(kDejaVu / "DejaVuSans.ttf");
  ASSERT_EQ(a.status, 201);
  http::Request r;
  r.headers().set("Host", "page.test");
  // Two kinds of nothing: null when the settings name no custom font or cannot be parsed, an empty
  // array when they name a custom family that has no files.
  EXPECT_EQ(srv->themeFontFiles(r, R"({"font":"system"})"), value());
  EXPECT_EQ(srv->themeFontFiles(r, "not json"), value());
  EXPECT_EQ(srv->themeFontFiles(r, R"({"font":"custom:Nobody"})"), boost::json::array());
  const std::string url =
      "http://page.test/fonts/" + std::to_string(a.json.at("id").as_int64()) + ".ttf";
  EXPECT_EQ(srv->themeFontFiles(r, R"({"font":"custom:Deja Vu Sans"})"),
            boost::json::parse(R"([{"family":"Deja Vu Sans","weight":400,"style":"normal",)"
                               R"("format":"ttf","url":")" +
                               url + R"("}])"));
  EXPECT_EQ(srv->fontFamilies(), (std::set<std::string, std::less<>>{"Deja Vu Sans"}));
}

TEST_F(FontsTest, ParallelUploadsOfOneVariantStoreOne) {
  const std::string data = readFile(kDejaVu / "DejaVuSans.ttf");
  constexpr int kUploads = 4;
  std::vector<int> statuses(kUploads);
  // Holds the threads until all four are running, so their uploads overlap instead of the first
  // finishing before the last starts.
  std::latch start(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that is already full size, so no lock is needed.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      statuses[i] = upload("DejaVuSans.ttf", data).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kUploads - 1);
  EXPECT_EQ(st->ListFonts().size(), 1u);
}

// Each delete alone would be allowed, because the other file still serves the theme. If both
// looked before either removed its row, the theme would lose its font.
TEST_F(FontsTest, ParallelDeletesKeepTheLastFileOfAUsedFamily) {
  const Answer regular = uploadFile(kDejaVu / "DejaVuSans.ttf");
  const Answer bold = uploadFile(kDejaVu / "DejaVuSans-Bold.ttf");
  theme("Brand", "custom:Deja Vu Sans");
  std::vector<int> statuses(2);
  std::latch start(2);
  std::thread first([&] {
    start.arrive_and_wait();
    statuses[0] = as("DELETE", fontPath(regular)).status;
  });
  std::thread second([&] {
    start.arrive_and_wait();
    statuses[1] = as("DELETE", fontPath(bold)).status;
  });
  first.join();
  second.join();
  // Either thread may win, so the statuses are compared in sorted order.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{204, 409}));
  EXPECT_EQ(st->ListFonts().size(), 1u);
}

TEST_F(FontsTest, AnUnwritableFolderLeavesNoRow) {
  // A plain file where the folder belongs fails also for root, who ignores
  // modes.
  std::ofstream(dir_ / "fonts") << "in the way";
  const Answer a = uploadFile(kDejaVu / "DejaVuSans.ttf");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code(), "common.internalError");
  // A row without its file would be listed and keep its variant taken while there was nothing to
  // serve.
  EXPECT_TRUE(st->ListFonts().empty());
}

}  // namespace
}  // namespace velmora::server
