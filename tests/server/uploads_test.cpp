// The pieces of file uploads that need no request: display names, the
// address of a file in nested data, byte limits, sniffing a stored file and
// saving a stream to disk.
#include "server/submissions/uploads.hpp"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "forms/definition.hpp"
#include "server/common.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"

namespace velmora::server {
namespace {

TEST(CleanFileName, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string long300 = std::string(296, 'x') + ".pdf";
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"C:\\a\\b\\r.pdf", "r.pdf"},
      {"C:r.pdf", "r.pdf"},
      {"C:", "file"},
      {"/home/me/notes.txt", "notes.txt"},
      {"dir/sub/", "sub"},
      {"\\\\server\\share\\x.doc", "x.doc"},
      {"//server/share", "file"},
      {"//server/share/", "file"},
      {"///", "file"},
      {"/", "file"},
      {"", "file"},
      {".", "file"},
      {"a/.", "file"},
      {"\x01\x02\x7f", "file"},
      {"say \"hi\".txt", "say hi.txt"},
      {"tab\there\r\n.txt", "tabhere.txt"},
      // Zero-width space and a right-to-left override are format characters.
      {"in\u200Bvoice\u202Egpj.exe", "invoicegpj.exe"},
      {"Grüße 日本.pdf", "Grüße 日本.pdf"},
      {long300, long300.substr(100)},
      {std::string(250, 'e') + "\u00e9.pdf", std::string(195, 'e') + "\u00e9.pdf"},
      // A byte that is no UTF-8 becomes U+FFFD.
      {"a\xff.txt", "a\uFFFD.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanFileName(c.in), c.want);
  }
}

TEST(SetFileURL, NestedKeys) {
  struct Case {
    std::string key;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"cv", R"({"cv":{"name":"a.pdf"}})", R"({"cv":{"name":"a.pdf","url":"U"}})"},
      {"docs.cv", R"({"docs":{"cv":{"name":"a"}}})", R"({"docs":{"cv":{"name":"a","url":"U"}}})"},
      // Nothing to set: a missing step on the way, a value that is no
      // object, a part that is no object.
      {"docs.cv", R"({"cv":{"name":"a"}})", R"({"cv":{"name":"a"}})"},
      {"cv", R"({"cv":null})", R"({"cv":null})"},
      {"docs.cv", R"({"docs":"x"})", R"({"docs":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " in " + c.data);
    boost::json::object data = boost::json::parse(c.data).as_object();
    setFileURL(data, c.key, "U");
    EXPECT_EQ(data, boost::json::parse(c.want));
  }
}

TEST(FileLimit, MegabytesCutToBytes) {
  struct Case {
    std::optional<double> mb;
    std::int64_t want;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, 20 * 1048576, "20"},
      {0.5, 524288, "0.5"},
      {2.5, 2621440, "2.5"},
      {0.3, 314572, "0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    forms::Field f;
    f.Type = "file";
    f.MaxSizeMB = c.mb;
    EXPECT_EQ(fileLimit(f), c.want);
    EXPECT_EQ(fmtMB(c.mb.value_or(kDefaultMaxSizeMB)), c.text);
  }
}

class UploadFiles : public ::testing::Test {
 protected:
  std::filesystem::path path(const std::string& name) { return dir_.path() / name; }
  store::testing::TempDir dir_;
};

// A reader over a text, `step` bytes at a time.
std::function<std::size_t(char*, std::size_t)> reader(std::string text, std::size_t step = 7) {
  auto pos = std::make_shared<std::size_t>(0);
  return [text = std::move(text), step, pos](char* buf, std::size_t n) {
    const std::size_t k = std::min({n, step, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST_F(UploadFiles, SaveUploadStopsAtItsLimit) {
  EXPECT_EQ(saveUpload(reader("0123456789"), path("a"), 100), 10);
  EXPECT_EQ(saveUpload(reader("0123456789"), path("b"), 4), 4);
  std::ifstream in(path("b"));
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "0123");
  struct stat st {};
  ASSERT_EQ(::stat(path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file is never written over.
  EXPECT_THROW(saveUpload(reader("x"), path("a"), 100), std::system_error);
  // A source that fails leaves no file behind.
  const auto broken = [](char*, std::size_t) -> std::size_t { throw std::runtime_error("gone"); };
  EXPECT_THROW(saveUpload(broken, path("c"), 100), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(path("c")));
}

TEST_F(UploadFiles, TypeComesFromTheContent) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"%PDF-1.7\n", "application/pdf"},
      {"<!DOCTYPE html><html>", "text/html"},
      {"just words", "text/plain"},
      {std::string("\0\1\2", 3), "application/octet-stream"},
      {"", "text/plain"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const auto p = path("f" + std::to_string(n++));
    std::ofstream(p, std::ios::binary) << c.content;
    EXPECT_EQ(sniffType(p), c.want);
  }
  EXPECT_EQ(sniffType(path("missing")), "application/octet-stream");
}

}  // namespace
}  // namespace velmora::server
