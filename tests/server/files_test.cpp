// The file library through the whole front: what an upload is by its
// content and name and the limits on its size, the public addresses with
// their headers, which forms and themes use a file, the refusals of a
// delete, the cleanup (also when the usage cannot be read) and the folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <stb_image_write.h>

#include "auth_fixture.hpp"
#include "server/files/files.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using boost::json::value;
using testing::Answer;
using testing::ServerFixture;

namespace fs = std::filesystem;
using namespace std::string_literals;

// The write callback for stb. stb may hand over an image in several pieces, so each call appends
// to the string behind context, and the order of the calls gives the order of the bytes.
void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

// A real PNG or JPEG of that size, as stb writes it.
std::string madeImage(bool png, int width, int height) {
  // Three bytes for each pixel, all of one grey. The same size therefore gives the same bytes each
  // time, so a test can compare a served or stored file with what it uploaded.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 3), 0x80);
  std::string out;
  if (png) {
    // The last argument differs between the two writers: here it is the length of a row in bytes,
    // in the JPEG call it is the quality.
    stbi_write_png_to_func(appendTo, &out, width, height, 3, pixels.data(), width * 3);
  } else {
    stbi_write_jpg_to_func(appendTo, &out, width, height, 3, pixels.data(), 80);
  }
  return out;
}

// The smallest GIF header: signature, then width and height little-endian.
std::string gifHeader(int width, int height) {
  std::string g = "GIF89a";
  // The low byte comes first: a width of 300 is 0x012C and is written as 2C 01. Only two bytes are
  // kept, so a size above 65535 would lose its upper part.
  for (const int v : {width, height}) {
    g += static_cast<char>(v & 0xff);
    g += static_cast<char>(v >> 8);
  }
  // The s suffix is needed here. As a plain C string the literal would end at its first zero byte,
  // and the bytes after it would be missing.
  return g + "\x80\x00\x00"s + std::string(6, '\0') + ";";
}

// Reads the whole file without any translation of line ends. A file that cannot be opened gives an
// empty string, not an error, so a comparison with empty content does not prove that the file
// exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives "" for a value that is not a string, so a wrong type in an answer shows up as a failed
// comparison instead of an exception.
std::string text(const value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

// The type comes from content first and from the name only for documents. PNG data called a.pdf is
// an image, while PDF data called x.docx is nothing, because for a document the extension and the
// content must agree.
TEST(ImageAndDocumentTypes, Table) {
  struct Case {
    std::string name;
    std::string data;
    std::string_view want;
  };
  const std::string png = madeImage(true, 2, 2);
  // Several rows sit on an edge: two of the three JPEG bytes are too few, and WEB without its P is
  // no WebP. An upper-case extension counts, an empty CSV passes as text, and the dot in "a.b/c"
  // belongs to the directory, so that name has no extension. Literals with a zero byte carry the s
  // suffix, or they would be cut there.
  const Case cases[] = {
      {"a.pdf", png, "image/png"},
      {"a", "\xFF\xD8\xFF", "image/jpeg"},
      {"a", "\xFF\xD8", ""},
      {"a", "GIF87a", "image/gif"},
      {"a", "RIFF\0\0\0\0WEBP"s, "image/webp"},
      {"a", "RIFF\0\0\0\0WEB"s, ""},
      {"x.docx", "%PDF-1.7", ""},
      {"x.PDF", "%PDF-1.7", "application/pdf"},
      {"x.xlsx", "PK\x03\x04rest",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"x.doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "application/msword"},
      {"x.txt", "a\0b"s, ""},
      {"x.txt", "caf\xC3\xA9", "text/plain"},
      {"x.txt", "caf\xC3", ""},
      {"x.csv", "", "text/csv"},
      {"a.b/c", "hello", ""},
      {"notes", "hello", ""},
      {"x.exe", "MZ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data.substr(0, 8));
    std::string_view got = imageType(c.data);
    // The name is consulted only when the content is no known image. With the order turned round,
    // the row for a.pdf would no longer test that the content wins.
    if (got.empty()) got = docType(c.name, c.data);
    EXPECT_EQ(got, c.want);
  }
}

// The check keeps its state from one add() to the next, so a UTF-8 character may be cut anywhere
// between chunks. passed() is asked after the last chunk and also refuses a character that is
// still incomplete then.
TEST(TextCheck, CharactersSplitBetweenChunks) {
  struct Case {
    std::vector<std::string> chunks;
    bool want;
  };
  // In the first row C3 ends one chunk and B6 begins the next, which together make one character.
  // In the second a four-byte character is spread over three chunks. E2 82 lacks its third byte at
  // the end, E2 followed by x breaks off, and a lone 80 has no leading byte. The zero byte is
  // built with an explicit length, since the literal alone would give an empty string.
  const Case cases[] = {
      {{"gr\xC3", "\xB6\xC3\x9F", "e"}, true},
      {{"\xF0\x9F", "\x98", "\x80"}, true},
      {{"ok\xE2\x82"}, false},
      {{"ok\xE2", "x"}, false},
      {{"text", std::string("\0", 1)}, false},
      {{"\x80"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks.front());
    // A new object for each row, because what one text left behind would otherwise count for the
    // next.
    TextCheck t;
    for (const std::string& chunk : c.chunks) t.add(chunk);
    EXPECT_EQ(t.passed(), c.want);
  }
}

TEST(FileAddresses, Table) {
  struct Case {
    std::string text;
    std::set<std::int64_t> want;
  };
  // The host does not matter, so an address on another site counts by its number too. There must
  // be a slash before img or dl and digits right after the next slash. A number too large for 64
  // bits is passed over and the search goes on: in that row only 8 is found.
  const Case cases[] = {
      {R"(<img src="/img/7"> and /dl/12/guide.pdf)", {7, 12}},
      {"https://elsewhere.test/img/3", {3}},
      {"/img/ /image/4 /img/x5 img/6", {}},
      {"/img/99999999999999999999 /img/8", {8}},
      {"/dl//3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::set<std::int64_t> ids;
    textFiles(c.text, ids);
    EXPECT_EQ(ids, c.want);
  }

  // Option images are read leniently: a wrong value is skipped, the rest
  // still counts; text that is not JSON still gives its addresses.
  std::set<std::int64_t> ids;
  // Of the first options list 5 and 8 count; "6" is a string, -1 is negative and 7 is no object.
  // The options of the second field are a string and the fields of the second step an object, and
  // both are passed over. The 9 comes from the address in the text, which gives 5, 8 and 9.
  defFiles(R"({"steps":[{"fields":[{"options":[{"image":5},{"image":"6"},{"image":-1},7,)"
           R"({"image":8}]},{"options":"none"}]},{"fields":{}}],"x":"/img/9"})",
           ids);
  EXPECT_EQ(ids, (std::set<std::int64_t>{5, 8, 9}));
  // Emptied so that the next comparison shows what the broken text alone gives.
  ids.clear();
  // The text breaks off in the middle, so there is no structure to walk through: the 4 is not
  // taken as an image, and only the address with 10 is found.
  defFiles(R"({"steps": [ {"image": 4 "/dl/10/a)", ids);
  EXPECT_EQ(ids, (std::set<std::int64_t>{10}));
}

// An image gets the short address with its id alone, so its name with the blank plays no part.
// Other types get their name as the last part of the path.
TEST(PublicFileURL, ImagesAndDocuments) {
  store::Image img{.ID = 4, .Name = "a b.png", .Type = "image/png"};
  EXPECT_EQ(publicFileURL("https://x.test", img), "https://x.test/img/4");
  // The slash in the name becomes %2F, so the name stays one part of the path and does not open a
  // new one. The blank becomes %20, the umlauts become their UTF-8 bytes, and the & may stay as it
  // is.
  store::Image doc{.ID = 5, .Name = "Größe & 1/2.pdf", .Type = "application/pdf"};
  EXPECT_EQ(publicFileURL("https://x.test", doc),
            "https://x.test/dl/5/Gr%C3%B6%C3%9Fe%20&%201%2F2.pdf");
}

// Sends requests as the administrator through the fixture's call(), while forms and themes are put
// directly into the store. A test can thus set up drafts and versions that no request has checked
// first.
class FilesTest : public ServerFixture {
 protected:
  // The base class comes first, because setup() sends its work through what the base has built.
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup("admin", "password1");
  }

  // Builds the multipart body by hand so that parts can be left out. No folder means no folder_id
  // part at all, which differs from an empty one, and an empty file name leaves out the file part.
  // The data must not contain the boundary line, or the part would end there.
  Answer upload(const std::string& fileName, const std::string& data,
                std::optional<std::string> folder = std::nullopt) {
    const std::string b = "fileBoundary42";
    std::string body;
    if (folder) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"folder_id\"\r\n\r\n" +
              *folder + "\r\n";
    }
    // Each file is declared as application/octet-stream, so a type in the answer cannot have come
    // from the client's own header.
    if (!fileName.empty()) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
              fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
    }
    // The closing line is sent even without any part, so a request without a file is still a
    // complete multipart body.
    body += "--" + b + "--\r\n";
    auto headers = browser(admin);
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
    headers.emplace_back("Host", "files.test");
    return call("POST", "/api/v1/images", body, headers);
  }

  // Uploads and gives the new file's id.
  std::int64_t uploaded(const std::string& fileName, const std::string& data) {
    const Answer a = upload(fileName, data);
    // EXPECT and not ASSERT, because an ASSERT can only return from a function without a result.
    // After a failure the id is 0.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? a.json.at("id").as_int64() : 0;
  }

  Answer as(const std::string& method, const std::string& target, const std::string& b = "") {
    return call(method, target, b, browser(admin));
  }

  static std::string imagePath(std::int64_t id) { return "/api/v1/images/" + std::to_string(id); }

  // Writes a form past the handlers, so the draft need not even be valid JSON. The versions are
  // numbered from 1 in the order given, and the form's version is their count, so the last one is
  // the latest. Without versions it stays 0 and no version row is written.
  void form(std::int64_t id, const std::string& name, const std::string& draft,
            const std::vector<std::string>& versions = {}) {
    st->exec(
        "INSERT INTO forms (id, key, name, draft, draft_updated_at, version, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 1)",
        id, "k" + std::to_string(id), name, draft, id, static_cast<std::int64_t>(versions.size()));
    for (std::size_t v = 0; v < versions.size(); ++v) {
      st->exec(
          "INSERT INTO form_versions (form_id, version, definition, published_at) "
          "VALUES (?, ?, ?, 1)",
          id, static_cast<std::int64_t>(v + 1), versions[v]);
    }
  }

  // Settings and CSS are separate arguments because a file can be used by either: by its id in a
  // setting or by its address in the CSS.
  void theme(const std::string& name, const std::string& settings, const std::string& css = "") {
    store::Theme t;
    t.Name = name;
    t.Settings.text = settings;
    t.CSS = css;
    st->CreateTheme(t);
  }

  std::string admin;
};

TEST_F(FilesTest, UploadSizesTypesAndFolders) {
  const std::string png = madeImage(true, 33, 17);
  const std::string jpeg = madeImage(false, 40, 30);
  const std::string pdf = "%PDF-1.7\n";
  // A fixed id, so that the table below can name the folder as "3".
  st->exec("INSERT INTO image_folders (id, name) VALUES (3, 'Top')");

  struct Case {
    std::string fileName;
    std::string data;
    std::optional<std::string> folder;
    int wantStatus;
    std::string want;  // the code of a refusal, else the stored type
    int width = 0, height = 0;
    std::int64_t folderID = 0;
  };
  // The padded files meet their limit exactly or exceed it by one byte. For the PNG the zeros come
  // after the real image, so 33 by 17 can still be read. The folders "", "0" and no folder all
  // mean the top, while "abc" and "99" are refused with the same code. Values left out of a row
  // are 0, so documents are expected without width and height.
  const Case cases[] = {
      {"big.png",
       png + std::string(kMaxLibraryImage - png.size(), '\0'),
       {},
       201,
       "image/png",
       33,
       17},
      {"big.png",
       png + std::string(kMaxLibraryImage - png.size() + 1, '\0'),
       {},
       413,
       "image.tooLarge"},
      {"big.pdf", pdf + std::string(kMaxLibraryFile - pdf.size(), 'x'), {}, 201, "application/pdf"},
      {"big.pdf",
       pdf + std::string(kMaxLibraryFile - pdf.size() + 1, 'x'),
       {},
       413,
       "file.tooLarge"},
      {"photo.jpg", jpeg, "3", 201, "image/jpeg", 40, 30, 3},
      {"anim.gif", gifHeader(300, 2), "0", 201, "image/gif", 300, 2},
      {"x.docx", pdf, {}, 400, "image.typeInvalid"},
      {"x.xlsx", "PK\x03\x04zip", "", 201,
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.pdf", png, {}, 201, "image/png", 33, 17},
      {"zero.txt", "a\0b"s, {}, 400, "image.typeInvalid"},
      {"empty.csv", "", {}, 201, "text/csv"},
      {"a.png", png, "abc", 400, "file.folderUnknown"},
      {"a.png", png, "99", 400, "file.folderUnknown"},
      {"", "", {}, 400, "image.fileMissing"},
  };
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " " + c.fileName + " " + std::to_string(c.data.size()));
    const Answer a = upload(c.fileName, c.data, c.folder);
    // ASSERT, because the fields read below exist only in the expected kind of answer. The body is
    // cut to keep the message short.
    ASSERT_EQ(a.status, c.wantStatus) << a.body.substr(0, 300);
    if (c.wantStatus != 201) {
      EXPECT_EQ(a.code(), c.want);
      if (c.wantStatus == 413) {
        // The limit named in the refusal depends on the kind of file: 5 for an image, 20 for a
        // document.
        EXPECT_EQ(a.json.at("params").at("max"), c.want == "image.tooLarge" ? 5 : 20);
      }
      continue;
    }
    ++stored;
    const auto& o = a.json.as_object();
    EXPECT_EQ(text(o.at("type")), c.want);
    EXPECT_EQ(o.at("width"), c.width);
    EXPECT_EQ(o.at("height"), c.height);
    EXPECT_EQ(o.at("size").as_int64(), static_cast<std::int64_t>(c.data.size()));
    EXPECT_EQ(o.at("folder_id"), c.folderID);
    EXPECT_EQ(o.at("forms"), boost::json::array());
    EXPECT_EQ(o.at("themes"), boost::json::array());
    // The file is kept under its id alone, and byte for byte, including the padding after the
    // image.
    EXPECT_EQ(readFile(dir_ / "images" / std::to_string(o.at("id").as_int64())), c.data);
  }
  // Nothing refused left a row or a file behind.
  EXPECT_EQ(st->ListImages().size(), static_cast<std::size_t>(stored));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "images")) {
    // A name with a leading dot would be a leftover of an upload that was not finished.
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    // Compares the whole mode, so a right for group or others fails here as well as a missing one
    // for the owner.
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ++files;
  }
  // This also shows that the empty CSV has a file, since readFile() gives the same empty string
  // for a missing one.
  EXPECT_EQ(files, static_cast<std::size_t>(stored));
}

// A WebP file is accepted even though its size is not known: width and height are then 0. The
// sample is made by an outside program because stb writes no WebP.
TEST_F(FilesTest, WebPIsStoredWithoutDimensions) {
  const fs::path png = dir_ / "w.png";
  // The stream is a temporary and closes at the end of this statement, so the PNG is complete on
  // disk before cwebp reads it.
  std::ofstream(png, std::ios::binary) << madeImage(true, 8, 6);
  const fs::path webp = dir_ / "w.webp";
  const std::string cmd = "cwebp -quiet " + png.string() + " -o " + webp.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "cwebp (Debian package webp) is needed";
  const Answer a = upload("w.webp", readFile(webp));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json.at("type"), "image/webp");
  EXPECT_EQ(a.json.at("width"), 0);
  EXPECT_EQ(a.json.at("height"), 0);
}

TEST_F(FilesTest, ServedAddresses) {
  const std::string png = madeImage(true, 4, 4);
  const std::int64_t img = uploaded("pic.png", png);
  const std::int64_t doc = uploaded("Größe.pdf", "%PDF-1.4 guide");
  const std::int64_t plain = uploaded("guide.pdf", "%PDF-1.4 plain");

  // Sent without the administrator's headers: these addresses are public.
  const Answer a = call("GET", "/img/" + std::to_string(img));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, png);
  EXPECT_EQ(a.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.headers.get("Content-Security-Policy"), "sandbox");
  // An image is shown in place, so there is no header that asks for a download.
  EXPECT_EQ(a.headers.get("Content-Disposition"), "");

  struct Case {
    std::string path;
    std::string_view disposition;
  };
  // The name in the path is ignored: anything.zip still downloads as guide.pdf. The stored type
  // decides, not the prefix, so a document under /img/ is a download too and an image under /dl/
  // is not. A name outside ASCII is sent in the encoded filename* form.
  const Case docs[] = {
      {"/dl/" + std::to_string(plain) + "/anything.zip", "attachment; filename=guide.pdf"},
      {"/img/" + std::to_string(plain), "attachment; filename=guide.pdf"},
      {"/dl/" + std::to_string(doc) + "/x", "attachment; filename*=utf-8''Gr%C3%B6%C3%9Fe.pdf"},
      {"/dl/" + std::to_string(img) + "/x.pdf", ""},
  };
  for (const Case& c : docs) {
    SCOPED_TRACE(c.path);
    const Answer d = call("GET", c.path);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.headers.get("Content-Disposition"), c.disposition);
    EXPECT_EQ(d.headers.get("Content-Security-Policy"), "sandbox");
  }

  const std::string path = "/img/" + std::to_string(img);
  // Both ends of a range count, so 1-3 is three bytes from offset 1.
  const Answer part = call("GET", path, "", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, png.substr(1, 3));
  const Answer head = call("HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(png.size()));
  // Sends back the time the first answer gave. The file has not changed since, so only the status
  // comes back.
  const Answer same =
      call("GET", path, "", {{"If-Modified-Since", std::string(a.headers.get("Last-Modified"))}});
  EXPECT_EQ(same.status, 304);

  // The row stays and only the file goes. This has to come after the downloads above, and the last
  // address below then gets the same 404 as an unknown id or one that is not a number.
  fs::remove(dir_ / "images" / std::to_string(doc));
  for (const std::string& bad :
       {"/img/abc"s, "/img/999"s, "/dl/x/y"s, "/dl/" + std::to_string(doc) + "/a"}) {
    SCOPED_TRACE(bad);
    const Answer nf = call("GET", bad);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "404 page not found\n");
  }
}

TEST_F(FilesTest, ChangeNameFolderAndLock) {
  const std::int64_t id = uploaded("a.pdf", "%PDF-1.4");
  st->exec("INSERT INTO image_folders (id, name) VALUES (4, 'Docs')");
  // The JSON holds one backslash, as in a Windows path. What stands before it is dropped and the
  // blanks at the ends are trimmed, so " dir\Neu ö.pdf " becomes "Neu ö.pdf".
  const Answer moved =
      as("PATCH", imagePath(id), R"({"name":" dir\\Neu ö.pdf ","folder_id":4,"locked":true})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json.at("name"), "Neu ö.pdf");
  EXPECT_EQ(moved.json.at("folder_id"), 4);
  EXPECT_EQ(moved.json.at("locked"), true);
  EXPECT_TRUE(
      text(moved.json.at("url")).ends_with("/dl/" + std::to_string(id) + "/Neu%20%C3%B6.pdf"))
      << moved.body;
  EXPECT_EQ(moved.json.at("forms"), boost::json::array());

  // Only the fields sent are changed, so the name stays. The file is still locked here, which
  // shows that a lock does not prevent a move.
  const Answer top = as("PATCH", imagePath(id), R"({"folder_id":0})");
  EXPECT_EQ(top.json.at("folder_id"), 0);
  EXPECT_EQ(top.json.at("name"), "Neu ö.pdf");
  EXPECT_EQ(as("PATCH", imagePath(id), R"({"name":"   "})").code(), "file.nameRequired");
  EXPECT_EQ(as("PATCH", imagePath(id), R"({"folder_id":77})").code(), "file.folderUnknown");
  EXPECT_EQ(as("PATCH", imagePath(999), R"({})").status, 404);
}

// Four files, each used in its own way: a by a draft, b only where it must not count, c twice by
// one form and twice by one theme, d by a published version.
TEST_F(FilesTest, UsageOfFormsAndThemes) {
  const std::int64_t a = uploaded("a.png", madeImage(true, 1, 1));
  const std::int64_t b = uploaded("b.png", madeImage(true, 1, 1));
  const std::int64_t c = uploaded("c.png", madeImage(true, 1, 1));
  const std::int64_t d = uploaded("d.png", madeImage(true, 1, 1));
  const std::string img = [](std::int64_t id) { return "/img/" + std::to_string(id); }(a);
  // Only in a draft's HTML field: used.
  form(1, "Draft only",
       R"({"steps":[{"fields":[{"type":"html","html":"<img src=\")" + img + R"(\">"}]}]})");
  // Only in a version older than the latest: not used.
  form(2, "Old version", "{}", {R"({"x":"/img/)" + std::to_string(b) + R"("})", "{}"});
  // Option image and address of the same file: listed once.
  form(3, "Both",
       R"({"steps":[{"fields":[{"options":[{"image":)" + std::to_string(c) +
           R"(}]}]}],"t":"https://elsewhere.test/img/)" + std::to_string(c) + R"("})");
  // Latest version only.
  form(4, "Published", "{}", {"{}", R"({"u":"/dl/)" + std::to_string(d) + R"(/x"})"});
  theme("Zeta", R"({"page_image":)" + std::to_string(c) + "}",
        ".x{background:url(/img/" + std::to_string(c) + ")}");
  // This address stands in a setting, not in the CSS, and does not count as a use. Together with
  // the old version above, b must therefore be missing from both maps.
  theme("alpha", R"({"accent":"/img/)" + std::to_string(b) + R"("})", "");

  // Both maps lead from a file's id to the names that use it. A file without any use has no entry,
  // which is why b is tested with contains().
  const FileUsage u = srv->fileUsage();
  using names = std::vector<std::string>;
  EXPECT_EQ(u.forms.at(a), names{"Draft only"});
  EXPECT_FALSE(u.forms.contains(b));
  EXPECT_FALSE(u.themes.contains(b));
  EXPECT_EQ(u.forms.at(c), names{"Both"});
  EXPECT_EQ(u.themes.at(c), names{"Zeta"});
  EXPECT_EQ(u.forms.at(d), names{"Published"});

  const auto listed = as("GET", "/api/v1/images").json.as_array();
  ASSERT_EQ(listed.size(), 4u);
  // The last upload comes first, so d is at 0 and c at 1.
  EXPECT_EQ(listed[0].at("id"), d);
  EXPECT_EQ(listed[1].at("forms"), boost::json::parse(R"(["Both"])"));
  EXPECT_EQ(listed[1].at("themes"), boost::json::parse(R"(["Zeta"])"));
}

// The refusals have an order: the lock is reported before any use, and use by a form before use by
// a theme. The first file has all three, so removing the lock brings out the next reason.
TEST_F(FilesTest, DeleteRefusals) {
  const std::int64_t both = uploaded("both.png", madeImage(true, 1, 1));
  const std::int64_t themed = uploaded("themed.png", madeImage(true, 1, 1));
  const std::int64_t free = uploaded("free.png", madeImage(true, 1, 1));
  // The draft is a bare address and no JSON. It still counts as a use.
  form(1, "Contact", "/img/" + std::to_string(both));
  theme("Brand", R"({"bg_image":)" + std::to_string(both) + "}",
        "a{b:url(/img/" + std::to_string(themed) + ")}");

  ASSERT_EQ(as("PATCH", imagePath(both), R"({"locked":true})").status, 200);
  EXPECT_EQ(as("DELETE", imagePath(both)).code(), "file.locked");
  as("PATCH", imagePath(both), R"({"locked":false})");
  const Answer used = as("DELETE", imagePath(both));
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(used.code(), "image.inUse");
  EXPECT_EQ(used.json.at("error"), "still used by: Contact");
  EXPECT_EQ(used.json.at("params"), boost::json::parse(R"({"forms":"Contact"})"));
  // This file is used only through the CSS of the theme, so the refusal names themes and has its
  // own code.
  const Answer byTheme = as("DELETE", imagePath(themed));
  EXPECT_EQ(byTheme.code(), "image.inUseTheme");
  EXPECT_EQ(byTheme.json.at("error"), "still used by themes: Brand");

  EXPECT_EQ(as("DELETE", imagePath(free)).status, 204);
  // The row and the file on disk go together; the second delete below then finds nothing.
  EXPECT_FALSE(fs::exists(dir_ / "images" / std::to_string(free)));
  EXPECT_EQ(as("DELETE", imagePath(free)).status, 404);

  // The lock is tested by the delete statement itself: a file locked after
  // the handler's test stays.
  const std::int64_t late = uploaded("late.png", madeImage(true, 1, 1));
  store::Image i = st->GetImage(late);
  i.Locked = true;
  st->UpdateImage(i);
  // The lock was set directly in the store, with no request between. The statement reports false
  // and the row is still there.
  EXPECT_FALSE(st->DeleteImage(late));
  EXPECT_TRUE(st->FindImage(late));
}

// The two free files have different lengths, 6 and 7 bytes, so the size in each answer tells which
// of them was deleted.
TEST_F(FilesTest, Cleanup) {
  const std::int64_t used = uploaded("used.png", madeImage(true, 1, 1));
  const std::int64_t locked = uploaded("locked.pdf", "%PDF-locked");
  const std::int64_t one = uploaded("one.pdf", "%PDF-1");
  const std::int64_t two = uploaded("two.pdf", "%PDF-22");
  form(1, "Contact", "/img/" + std::to_string(used));
  as("PATCH", imagePath(locked), R"({"locked":true})");

  // The used and the locked file are no candidates, which leaves two, the newer one first. The
  // entries carry no list of forms.
  const auto candidates = as("GET", "/api/v1/images/cleanup").json.as_array();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].at("id"), two);
  EXPECT_FALSE(candidates[0].as_object().contains("forms"));

  // An empty list means no file. It differs from a request without a body, which at the end of
  // this test clears every unused file.
  Answer a = as("POST", "/api/v1/images/cleanup", R"({"ids":[]})");
  EXPECT_EQ(a.body, "{\"deleted\":0,\"size\":0}\n");
  // Asking for a used or locked file by its id does not delete it, and it is no error either: of
  // the three only the 6 bytes of the free one go.
  a = as("POST", "/api/v1/images/cleanup",
         R"({"ids":[)" + std::to_string(used) + "," + std::to_string(locked) + "," +
             std::to_string(one) + "]}");
  EXPECT_EQ(a.body, "{\"deleted\":1,\"size\":6}\n");

  // The forms cannot be read: nothing counts as unused, nothing goes.
  st->exec("ALTER TABLE forms RENAME TO forms_away");
  EXPECT_EQ(as("POST", "/api/v1/images/cleanup").status, 500);
  EXPECT_EQ(as("DELETE", imagePath(two)).status, 500);
  EXPECT_EQ(st->ListImages().size(), 3u);
  // The table has to be back before the next request, or that one would fail as well.
  st->exec("ALTER TABLE forms_away RENAME TO forms");

  a = as("POST", "/api/v1/images/cleanup");
  EXPECT_EQ(a.body, "{\"deleted\":1,\"size\":7}\n");
  EXPECT_EQ(st->ListImages().size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "images" / std::to_string(two)));
}

TEST_F(FilesTest, Folders) {
  // The body is serialized and not joined by hand, so the backslash in one of the names below is
  // escaped and reaches the server as it is.
  const auto create = [&](const std::string& name, std::int64_t parent) {
    return as("POST", "/api/v1/image-folders",
              boost::json::serialize(boost::json::object{{"name", name}, {"parent_id", parent}}));
  };
  const Answer top = create("  Top  ", 0);
  ASSERT_EQ(top.status, 201) << top.body;
  EXPECT_EQ(top.json.at("name"), "Top");
  const std::int64_t topID = top.json.at("id").as_int64();

  struct Case {
    std::string name;
    std::int64_t parent;
    std::string want;  // "" for created
  };
  // The limit is 100 characters, not bytes: the ü takes two bytes, so that name has 101 bytes and
  // still passes, while 101 times x does not. A name of blanks is empty once trimmed.
  const Case cases[] = {
      {std::string(100, 'x'), topID, ""},
      {"ü" + std::string(99, 'x'), 0, ""},
      {std::string(101, 'x'), 0, "folder.nameInvalid"},
      {"   ", 0, "folder.nameInvalid"},
      {"a/b", 0, "folder.nameInvalid"},
      {"a\\b", 0, "folder.nameInvalid"},
      {"Lost", 12345, "file.folderUnknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = create(c.name, c.parent);
    EXPECT_EQ(a.status, c.want.empty() ? 201 : 400) << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.code(), c.want);
    }
  }

  // A chain below the top: Top > Sub > Leaf.
  const std::int64_t sub = create("Sub", topID).json.at("id").as_int64();
  const std::int64_t leaf = create("Leaf", sub).json.at("id").as_int64();
  const std::string topPath = "/api/v1/image-folders/" + std::to_string(topID);
  // A folder can be neither its own parent nor the child of one below it: Top under Leaf would
  // close the ring Top, Sub, Leaf, Top.
  EXPECT_EQ(as("PATCH", topPath, R"({"parent_id":)" + std::to_string(topID) + "}").code(),
            "folder.cycle");
  EXPECT_EQ(as("PATCH", topPath, R"({"parent_id":)" + std::to_string(leaf) + "}").code(),
            "folder.cycle");
  const Answer renamed = as("PATCH", topPath, R"({"name":"Renamed"})");
  EXPECT_EQ(renamed.json.at("name"), "Renamed");

  // 101 ancestors pass, 102 do not.
  std::int64_t parent = 0;
  // The loop starts at the top and ends with d100, which has 100 ancestors. A folder in it has 101
  // and is allowed; one level further down it would be 102, which is refused with the same code as
  // a ring.
  for (int i = 0; i < 101; ++i)
    parent = create("d" + std::to_string(i), parent).json.at("id").as_int64();
  EXPECT_EQ(create("deep", parent).status, 201);
  // The second folder with this name in the same parent: equal names are allowed.
  const std::int64_t deeper = create("deep", parent).json.at("id").as_int64();
  EXPECT_EQ(create("too deep", deeper).code(), "folder.cycle");

  // Deleting Sub moves Leaf and Sub's file up to Top.
  const Answer file = upload("a.png", madeImage(true, 1, 1), std::to_string(sub));
  ASSERT_EQ(file.status, 201) << file.body;
  EXPECT_EQ(as("DELETE", "/api/v1/image-folders/" + std::to_string(sub)).status, 204);
  EXPECT_EQ(st->GetImage(file.json.at("id").as_int64()).FolderID, topID);
  EXPECT_EQ(st->GetImageFolder(leaf).ParentID, topID);
  // Top lies at the highest level, so what it held moves to 0, which stands for no folder.
  EXPECT_EQ(as("DELETE", topPath).status, 204);
  EXPECT_EQ(st->GetImage(file.json.at("id").as_int64()).FolderID, 0);
  EXPECT_EQ(st->GetImageFolder(leaf).ParentID, 0);
  EXPECT_EQ(as("DELETE", topPath).status, 404);
}

TEST_F(FilesTest, AnUnwritableFolderLeavesNoRow) {
  // A plain file where the folder belongs fails also for root, who ignores
  // modes.
  std::ofstream(dir_ / "images") << "in the way";
  const Answer a = upload("a.png", madeImage(true, 1, 1));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code(), "common.internalError");
  // The upload fails as a whole: no row may point to a file that was not written.
  EXPECT_TRUE(st->ListImages().empty());
}

}  // namespace
}  // namespace velmora::server
