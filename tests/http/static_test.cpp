// Serving files: content types, ranges, stored compressed forms chosen by
// "Accept-Encoding", and the two file-name forms of a download.
#include "http/static.hpp"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

TEST(AcceptsEncoding, Table) {
  struct Case {
    std::string_view header;
    std::string_view coding;
    bool want;
  };
  // An entry that names the coding outranks the wildcard: "br;q=0, *" refuses br, while "*" alone
  // takes it. A weight of 0.5 is enough for a yes, and zero is a refusal. A weight that is no
  // number, or lies above 1, also yields false instead of falling back to full weight. Names match
  // in either letter case, and blanks around the name and the weight are ignored.
  const Case cases[] = {
      {"gzip, deflate, br", "br", true},
      {"gzip, deflate, br", "gzip", true},
      {"", "gzip", false},
      {"deflate", "gzip", false},
      {"GZIP", "gzip", true},
      {"gzip;q=0", "gzip", false},
      {"gzip; q=0.5", "gzip", true},
      {"br;q=0, *", "br", false},
      {"*", "br", true},
      {"*;q=0", "gzip", false},
      {"identity", "gzip", false},
      {"gzip;q=x", "gzip", false},
      {"gzip;q=1.5", "gzip", false},
      {" br ; q=1.0 ", "br", true},
  };
  for (const auto& c : cases) {
    // A string_view cannot be joined to a literal with +, hence the copies. Both parts are needed,
    // as "gzip, deflate, br" heads two rows.
    SCOPED_TRACE(std::string(c.header) + " / " + std::string(c.coding));
    EXPECT_EQ(acceptsEncoding(c.header, c.coding), c.want);
  }
}

TEST(ServeFile, ChoosesAStoredFormTheClientTakes) {
  // The order is plain, gzip, br. Each form has its own text, so the body alone shows which one
  // was served.
  const FileBytes file{"plain bytes", "GZ", "BR"};
  struct Case {
    std::string_view accept;
    std::string_view wantEncoding;
    std::string_view wantBody;
  };
  // The server's preference decides, not the order in the header: br wins although gzip is listed
  // first. Once br has weight zero, gzip is next, and without a usable stored form the plain bytes
  // go out with no Content-Encoding.
  const Case cases[] = {
      {"gzip, deflate, br", "br", "BR"}, {"gzip", "gzip", "GZ"},
      {"br;q=0, gzip", "gzip", "GZ"},    {"", "", "plain bytes"},
      {"deflate", "", "plain bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    Request r;
    // The row with an empty string stands for a request without the header, not for one with an
    // empty value.
    if (!c.accept.empty()) r.headers().set("Accept-Encoding", std::string(c.accept));
    Response w;
    serveFile(w, r, "assets/app.js", file);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().get("Content-Encoding"), c.wantEncoding);
    EXPECT_EQ(w.body(), c.wantBody);
    // Expected for the plain answer too, since a shared cache must not hand one client's form to
    // another that accepts different codings.
    EXPECT_EQ(w.headers().get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w.headers().get("Content-Type"), "text/javascript; charset=utf-8");
    // The length is that of the form sent: 2 for "BR", 11 for "plain bytes".
    EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(c.wantBody.size()));
  }
  {
    SCOPED_TRACE("a range counts plain bytes, whatever the client accepts");
    Request r;
    r.headers().set("Accept-Encoding", "br");
    // Both ends are inclusive, so 0-4 is the five bytes "plain". The br form has only two bytes
    // and could not give this body.
    r.headers().set("Range", "bytes=0-4");
    Response w;
    serveFile(w, r, "assets/app.js", file);
    EXPECT_EQ(w.status(), 206);
    EXPECT_EQ(w.body(), "plain");
    EXPECT_EQ(w.headers().get("Content-Encoding"), "");
  }
  {
    SCOPED_TRACE("a file without stored forms does not vary");
    Request r;
    r.headers().set("Accept-Encoding", "br");
    Response w;
    serveFile(w, r, "x.png", {"\x89PNG\r\n\x1a\n", {}, {}});
    EXPECT_EQ(w.headers().get("Vary"), "");
    EXPECT_EQ(w.headers().get("Content-Type"), "image/png");
  }
}

TEST(ContentDisposition, BothFileNameForms) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // The quoted name replaces what it cannot carry, one underscore per byte: "ü" is C3 BC in UTF-8
  // and becomes two. Quotes and backslashes are replaced, not escaped. CR and LF must not survive
  // in either form, or the name could end the header line and start another.
  const Case cases[] = {
      {"report.csv", "attachment; filename=\"report.csv\"; filename*=UTF-8''report.csv"},
      {"Prüfung 2026.csv",
       "attachment; filename=\"Pr__fung 2026.csv\"; filename*=UTF-8''Pr%C3%BCfung%202026.csv"},
      {"a\"b\\c.txt", "attachment; filename=\"a_b_c.txt\"; filename*=UTF-8''a%22b%5Cc.txt"},
      {"x\r\ny.txt", "attachment; filename=\"x__y.txt\"; filename*=UTF-8''x%0D%0Ay.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response w;
    setContentDisposition(w, "attachment", c.name);
    EXPECT_EQ(w.headers().get("Content-Disposition"), c.want);
  }
}

// Downloads of uploaded files count characters, not bytes, in the plain name
// and keep only the unreserved characters in the exact one.
TEST(ContentDisposition, UploadedFileNames) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // "ä" and the four-byte emoji become one underscore each, where setContentDisposition would
  // write one per byte. Bytes that form no character count singly: FF and C3 give two. "+" stays
  // in the quoted name but is %2B in the exact one, while "~" stays in both.
  const Case cases[] = {
      {"report ä.pdf",
       "attachment; filename=\"report _.pdf\"; filename*=UTF-8''report%20%C3%A4.pdf"},
      {"a\"b\\c~d+e.txt",
       "attachment; filename=\"a_b_c~d+e.txt\"; filename*=UTF-8''a%22b%5Cc~d%2Be.txt"},
      {"\xFF\xC3.x\x7F", "attachment; filename=\"__.x_\"; filename*=UTF-8''%FF%C3.x%7F"},
      {"😀", "attachment; filename=\"_\"; filename*=UTF-8''%F0%9F%98%80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response w;
    setUploadDisposition(w, c.name);
    EXPECT_EQ(w.headers().get("Content-Disposition"), c.want);
  }
}

TEST(DocumentDisposition, Table) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // Here one form is sent, never both: a bare token if the name allows it, quotes once it holds a
  // blank or a separator, and filename* alone for names beyond ASCII. Inside quotes, a quote or
  // backslash gets a backslash before it. In filename* the apostrophe is encoded because it also
  // delimits the charset and language.
  const Case cases[] = {
      {"guide.pdf", "attachment; filename=guide.pdf"},
      {"my guide.pdf", "attachment; filename=\"my guide.pdf\""},
      {"a\"b\\c.txt", "attachment; filename=\"a\\\"b\\\\c.txt\""},
      {"a=b;c.csv", "attachment; filename=\"a=b;c.csv\""},
      {"Größe 100%.pdf", "attachment; filename*=utf-8''Gr%C3%B6%C3%9Fe%20100%25.pdf"},
      {"ö'*.txt", "attachment; filename*=utf-8''%C3%B6%27%2A.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response w;
    setDocumentDisposition(w, c.name);
    EXPECT_EQ(w.headers().get("Content-Disposition"), c.want);
  }
}

TEST(SniffType, Table) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view data;
    std::string_view want;
  };
  // A row given as a bare literal ends at its first zero byte, so "PK\x03\x04\x14\x00" is tested
  // without its last byte. Rows whose zeros matter carry a length or the sv suffix. The three RIFF
  // rows differ only from offset 8 on, after the size field, so the first four bytes cannot settle
  // the type.
  const Case cases[] = {
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"%PDF-1.7", "application/pdf"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x01\x02", 3), "application/octet-stream"},
      // Markup only with a tag that ends; text that merely starts alike is
      // text.
      {"\n<P>hello", "text/html; charset=utf-8"},
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<pre>code", "text/plain; charset=utf-8"},
      {"<Bold>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM\x36\x00", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
      {"RIFF\x24\0\0\0WEBPVP8 "sv, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "sv, "audio/wave"},
      {"RIFF\x24\0\0\0AVI LIST"sv, "video/avi"},
      {"ID3\x04\x00", "audio/mpeg"},
      {std::string_view("OggS\x00\x02", 6), "application/ogg"},
      {std::string_view("\x00\x00\x00\x18"
                        "ftypisom\x00\x00\x02\x00"
                        "isommp41",
                        24),
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"sv, "video/webm"},
      {"wOF2\x00\x01", "font/woff2"},
      {"wOFF\x00\x01", "font/woff"},
      {std::string_view("\x00\x01\x00\x00\x00\x10", 6), "font/ttf"},
      {"OTTO\x00\x0A", "font/otf"},
      {"PK\x03\x04\x14\x00", "application/zip"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"Rar!\x1A\x07\x01\x00", "application/x-rar-compressed"},
  };
  for (const auto& c : cases) {
    // The expected type labels the row because the data may hold unprintable bytes.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(sniffType(c.data), c.want);
  }
}

}  // namespace
}  // namespace velmora::http

namespace velmora::http {
namespace {

TEST(HTTPDate, ThreeFormsReadAndOneIsWritten) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  // The three accepted forms name the same second. The two-digit year 94 must read as 1994, and
  // the third form pads the day with a blank. Failure is nullopt, not 0, which is itself a valid
  // time.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseHTTPDate(c.in), c.want);
  }
  EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace velmora::http
