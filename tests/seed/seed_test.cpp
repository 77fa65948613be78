// The example data's pure parts: the image generators, the PDF writer, the
// file references of form definitions, and the REST client over a fake
// transport.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stb_image.h>
#include <boost/json.hpp>

#include "seed/client.hpp"
#include "seed/images.hpp"
#include "test_paths.hpp"

namespace velmora::seed {
namespace {

namespace bj = boost::json;

// The two ends of the gradient. The worked numbers in the tile test depend on these values.
constexpr RGBA kFirst{58, 123, 213, 255};
constexpr RGBA kSecond{0, 210, 255, 255};

// The gradient runs along the diagonal with t = (x + y) / (400 + 300). Within 60 pixels of (200,
// 150) each channel then moves 70 % of the way to 255. Both steps cut the fraction off: red at the
// centre is 29, then 29 + 226 * 0.7 = 187.2, stored as 187.
TEST(SeedImages, TileLightensOnlyInsideTheDisc) {
  const Image img = tileImage(kFirst, kSecond);
  ASSERT_EQ(img.width, 400);
  ASSERT_EQ(img.height, 300);
  // (200, 150): t = 350/700 = 0.5, so G = 123 + 43.5 = 166.5 -> 166, then
  // 166 + 89 * 0.7 = 228.3 -> 228.
  EXPECT_EQ(img.at(200, 150), (RGBA{187, 228, 248, 255}));
  // (260, 150) lies on the circle (3600 is not below 3600): not lightened.
  // t = 410/700: R = 58 - 58 * 0.5857 = 24.03 -> 24.
  EXPECT_EQ(img.at(260, 150), (RGBA{24, 173, 237, 255}));
  // At the corner t is 0, so the first colour comes through unchanged.
  EXPECT_EQ(img.at(0, 0), kFirst);
}

// The paper has a line wherever x or y is a multiple of 24, starting at 0. The points (24, 5) and
// (5, 48) test one direction each, while (1, 1) lies on neither.
TEST(SeedImages, PaperGridAndLandscapeSize) {
  const RGBA ground{232, 224, 208, 255};
  const RGBA line{214, 204, 186, 255};
  const Image paper = paperImage(ground, line);
  EXPECT_EQ(paper.width, 800);
  EXPECT_EQ(paper.height, 600);
  for (const auto& [x, y] : {std::pair{0, 5}, {24, 5}, {5, 48}}) {
    EXPECT_EQ(paper.at(x, y), line) << x << "," << y;
  }
  EXPECT_EQ(paper.at(1, 1), ground);

  const Image land = landscapeImage({255, 155, 90, 255}, {60, 70, 140, 255});
  EXPECT_EQ(land.width, 1600);
  EXPECT_EQ(land.height, 900);
  EXPECT_EQ(land.at(0, 0), (RGBA{60, 70, 140, 255}));         // the sky starts in the second colour
  EXPECT_EQ(land.at(1100, 560), (RGBA{255, 226, 160, 255}));  // the sun
  EXPECT_EQ(land.at(0, 899), (RGBA{38, 30, 60, 255}));        // near hills at the bottom
}

// Reads the encoder's output with an independent decoder, so a wrong checksum or row layout cannot
// cancel itself out.
TEST(SeedImages, PNGDecodesToThePixels) {
  const Image img = tileImage(kFirst, kSecond);
  const std::string png = encodePNG(img);
  int w = 0, h = 0, n = 0;
  // The last argument asks for four channels whatever the file stores, which makes the result
  // comparable with img.pix byte for byte.
  unsigned char* pix = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                             static_cast<int>(png.size()), &w, &h, &n, 4);
  // Has to stop the test: on null the vector below would read from an invalid pointer.
  ASSERT_NE(pix, nullptr);
  EXPECT_EQ(w, 400);
  EXPECT_EQ(h, 300);
  EXPECT_EQ(std::vector<std::uint8_t>(pix, pix + img.pix.size()), img.pix);
  // The decoder allocates the buffer and the caller releases it; the vector above holds its own
  // copy.
  stbi_image_free(pix);
}

// A PDF reader finds objects by byte offset, so one byte more or less anywhere breaks the table.
// The header takes 9 bytes, hence object 1 at 9; that object takes 49, hence object 2 at 58.
TEST(SeedPDF, TwoLinesByteForByte) {
  // These are 80 bytes, the value of /Length, which leaves out the line break before endstream.
  // The first line is set at 20 points and the rest at 12, and backslash and parentheses are
  // escaped because they delimit PDF strings.
  const std::string stream =
      "BT /F1 20 Tf 72 770 Td 26 TL\n(Guide) Tj T*\n/F1 12 Tf 18 TL\n(a\\\\b \\(c\\)) Tj T*\nET";
  // The table has six entries for five objects, as entry 0 is the head of the free list. startxref
  // is 468: object 5 starts at 338 and takes 130 bytes.
  const std::string want =
      "%PDF-1.4\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 "
      "4 0 R >> >> /Contents 5 0 R >>\nendobj\n"
      "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
      ">>\nendobj\n"
      "5 0 obj\n<< /Length 80 >>\nstream\n" +
      stream +
      "\nendstream\nendobj\n"
      "xref\n0 6\n0000000000 65535 f \n"
      "0000000009 00000 n \n0000000058 00000 n \n0000000115 00000 n \n"
      "0000000241 00000 n \n0000000338 00000 n \n"
      "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n468\n%%EOF\n";
  EXPECT_EQ(briefingPDF({"Guide", "a\\b (c)"}), want);
}

// Lets pdftotext read the file, which must be on the PATH. It shows that the escapes come back as
// the plain characters.
TEST(SeedPDF, TheGuideReadsBackAsText) {
  const std::filesystem::path dir =
      std::filesystem::path(velmora::testpaths::artifactsDir()) / "seed";
  std::filesystem::create_directories(dir);
  const auto pdf = dir / "social-media-guide.pdf";
  {
    // The inner block closes the stream, so the file is complete on disk before the other process
    // opens it.
    std::ofstream out(pdf, std::ios::binary);
    out << briefingPDF(
        {"Social media guide", "Five steps to more reach.", "Post (weekly) \\ reply."});
  }
  const auto txt = dir / "social-media-guide.txt";
  ASSERT_EQ(std::system(("pdftotext " + pdf.string() + " " + txt.string()).c_str()), 0);
  std::ifstream in(txt);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Social media guide"), std::string::npos) << text;
  EXPECT_NE(text.find("Post (weekly) \\ reply."), std::string::npos) << text;
}

// The font stays in force until it is set again, so one switch after the title serves all further
// lines, and a single line needs none.
TEST(SeedPDF, FontSwitchOnlyBeforeTheSecondLine) {
  const auto switches = [](const std::string& pdf) {
    std::size_t n = 0;
    for (auto at = pdf.find("/F1 12 Tf"); at != std::string::npos;
         at = pdf.find("/F1 12 Tf", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(switches(briefingPDF({"only"})), 0u);
  EXPECT_EQ(switches(briefingPDF({"one", "two", "three"})), 1u);
}

// useImages changes the definition in place, turning file names into links and ids. The input
// mixes in entries of other shapes, which it has to pass over without throwing.
TEST(SeedUseImages, RewritesDownloadsAndOptionImages) {
  bj::object def = bj::parse(R"({
    "ends": [{"url": "@file:social-media-guide.pdf"}, {"url": "@file:"}, {"url": "@file"},
             {"url": "https://example.com"}, "not an end"],
    "steps": [{"fields": [{"options": [{"image": "poll-search.png"}, {"image": "gone.png"},
                                        {"image": 7}, {"label": "none"}]}]}]
  })")
                       .as_object();
  const NameIDs files{{"social-media-guide.pdf", 8}, {"poll-search.png", 3}};
  useImages(def, files, "http://h");
  const bj::array& ends = def["ends"].as_array();
  // A download becomes base, /dl/, id and name.
  EXPECT_EQ(ends[0].at("url"), "http://h/dl/8/social-media-guide.pdf");
  EXPECT_EQ(ends[1].at("url"), "http://h/dl/0/");  // the bare prefix: no name, id 0
  EXPECT_EQ(ends[2].at("url"), "@file");           // five bytes stay
  EXPECT_EQ(ends[3].at("url"), "https://example.com");
  const bj::array& opts = def["steps"].at(0).at("fields").at(0).at("options").as_array();
  // The name gives way to the numeric id. An unknown name such as gone.png becomes 0, while a
  // value that is already a number stays as it is.
  EXPECT_EQ(opts[0].at("image"), 3);
  EXPECT_EQ(opts[1].at("image"), 0);
  EXPECT_EQ(opts[2].at("image"), 7);
  EXPECT_FALSE(opts[3].as_object().contains("image"));
}

// A transport that records each call and answers with a fixed status and body.
struct FakeTransport {
  // Read at each call, so a test can change status and body between calls of the same client.
  int status = 200;
  std::string body;
  std::vector<http::Call> calls;

  Transport bind() {
    // The lambda holds the address of this object, which therefore has to outlive the client and
    // stay in place.
    return [this](http::Call c) {
      calls.push_back(c);
      http::Recorded r;
      r.status = status;
      r.body = body;
      return r;
    };
  }
};

// All trailing slashes of the base are dropped, however many there are. A path in the base stays
// in front of /api/v1, and the target never holds scheme or host.
TEST(SeedClient, JoinsBaseAndPathWithoutDoubledSlash) {
  FakeTransport t;
  Client c("http://example.test:8085///", t.bind(), nullptr);
  EXPECT_EQ(c.base(), "http://example.test:8085");
  c.Do("GET", "/fonts", nullptr, nullptr);
  Client prefixed("https://example.test/velmora/", t.bind(), nullptr);
  prefixed.Do("GET", "/fonts", nullptr, nullptr);
  ASSERT_EQ(t.calls.size(), 2u);
  EXPECT_EQ(t.calls[0].target, "/api/v1/fonts");
  EXPECT_EQ(t.calls[1].target, "/velmora/api/v1/fonts");
  for (const http::Call& call : t.calls) {
    // Both headers are expected on each call, including a GET without a body.
    bool csrf = false, json = false;
    for (const auto& [k, v] : call.headers) {
      csrf = csrf || (k == "X-VL-CSRF" && v == "1");
      json = json || (k == "Content-Type" && v == "application/json");
    }
    EXPECT_TRUE(csrf && json);
    EXPECT_EQ(call.body, "");
  }
}

// Covers the three outcomes of Do: success without a body, success with JSON read into the target,
// and an exception that keeps the HTTP status.
TEST(SeedClient, AnswersAndErrors) {
  FakeTransport t;
  Client c("http://h", t.bind(), nullptr);

  // An empty 2xx body leaves the target as it was.
  t.status = 204;
  bj::value out = "unchanged";
  EXPECT_EQ(c.Do("DELETE", "/x", nullptr, &out), 204);
  EXPECT_EQ(out, "unchanged");

  t.status = 201;
  t.body = R"({"id":4})";
  const bj::value body = {{"name", "n"}};
  EXPECT_EQ(c.Do("POST", "/themes", &body, &out), 201);
  EXPECT_EQ(out.at("id"), 4);
  EXPECT_EQ(t.calls.back().body, R"({"name":"n"})");

  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // White space around an error body is trimmed. The last row is a 200 whose body is not JSON: it
  // fails too, with status 200 and with the parser's message in place of the code.
  const Case cases[] = {
      {400, "{\"error\":\"bad\"}\n", "POST /themes: 400 {\"error\":\"bad\"}"},
      {409, "  taken \n", "POST /themes: 409 taken"},
      {200, "{not json", "POST /themes: "},
  };
  for (const Case& k : cases) {
    t.status = k.status;
    t.body = k.body;
    try {
      c.Do("POST", "/themes", &body, &out);
      ADD_FAILURE() << k.status << " did not fail";
    } catch (const seedError& e) {
      // Compared by its beginning, since the parser's own wording follows in the last row.
      EXPECT_TRUE(std::string(e.what()).starts_with(k.text)) << e.what();
      EXPECT_EQ(e.status, k.status);
    }
  }
}

// Run hands the failure back as an exception_ptr and does not throw. The first step asks for the
// fonts, so with status 500 exactly one call is made.
TEST(SeedRun, AStepFailureComesBackAndStopsTheRun) {
  FakeTransport t;
  t.status = 500;
  t.body = "broken";
  Client c("http://h", t.bind(), nullptr);
  const std::exception_ptr err = seed::Run(c, {});
  // Rethrowing a null pointer is undefined, so an empty result must end the test here.
  ASSERT_TRUE(err);
  try {
    std::rethrow_exception(err);
  } catch (const seedError& e) {
    EXPECT_STREQ(e.what(), "GET /fonts: 500 broken");
  }
  EXPECT_EQ(t.calls.size(), 1u);
}

}  // namespace
}  // namespace velmora::seed
