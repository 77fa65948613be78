/*
 * Checks how compressAnswer chooses between brotli, gzip and the plain body, and what it does to
 * the headers. The tests fill in a Response completely, headers and body, and call compressAnswer
 * last, because it decides by the type, status, size and kind of body it finds then. Most results
 * are unpacked again by the coding the answer names and compared with the original text. The last
 * test checks the decision by media type alone.
 */
#include "http/compress.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "unpack.hpp"

namespace velmora::http {
namespace {

// A JSON answer of the kind the public pages read: many similar records.
std::string listJSON(int records) {
  std::string s = "{\"dates\":[";
  for (int i = 0; i < records; ++i) {
    if (i > 0) s += ',';
    // The ids jump about (0, 7919, 15838, and 2947 for i = 13) and do not repeat below 100000
    // records, so the text is similar but not one repeated block. Days run from 10 to 27, always
    // two digits and valid in March.
    s += "{\"id\":\"d" + std::to_string(i * 7919 % 100000) + "\",\"date\":\"2027-03-" +
         std::to_string(10 + i % 18) + "\",\"start\":\"09:00\",\"taken\":" + std::to_string(i % 5) +
         "}";
  }
  return s + "]}\n";
}

// The body as the client reads it, unpacked by the coding it was told.
std::string unpacked(const Response& w) {
  // Goes by the answer's own header rather than the expected coding, so a header that does not fit
  // the bytes shows up as a wrong text.
  const std::string_view coding = w.headers().get("Content-Encoding");
  if (coding == "br") return testing::unbrotli(w.body());
  if (coding == "gzip") return testing::gunzip(w.body());
  return std::string(w.body());
}

TEST(CompressAnswer, CodingByWhatTheClientAccepts) {
  const std::string big = listJSON(2000);
  const std::string small = listJSON(3);
  // Checks the test data first: if big were too small or small too large, the cases below would
  // pass or fail for the wrong reason.
  ASSERT_GE(big.size(), 64 * 1024u);
  ASSERT_LT(small.size(), kMinCompressed);
  struct Case {
    std::string_view name;
    std::string_view accept;  // "Accept-Encoding"; "-" for none
    const std::string* body;
    std::string_view type = "application/json";
    int status = 200;
    std::string_view wantCoding;  // "" for the plain body
    // True even for some plain answers: where type, status and size allow a coding, another
    // Accept-Encoding would have given other bytes, and a cache has to know that. False where no
    // request header could change the answer.
    bool wantVary = true;
  };
  // Brotli wins over gzip whatever their order in the header, and "*" gives brotli too. A weight
  // of 0 is a refusal, so "br;q=0, gzip;q=0.5" leaves gzip and "*;q=0" leaves nothing. Status 201
  // is treated like 200, but errors and partial answers stay plain.
  const Case cases[] = {
      {"a browser", "gzip, deflate, br, zstd", &big, "application/json", 200, "br"},
      {"gzip only", "gzip", &big, "application/json", 200, "gzip"},
      {"brotli refused by weight", "br;q=0, gzip;q=0.5", &big, "application/json", 200, "gzip"},
      {"any coding", "*", &big, "application/json", 200, "br"},
      {"letter case of codings", "GZIP", &big, "application/json", 200, "gzip"},
      {"no header", "-", &big, "application/json", 200, ""},
      {"identity only", "identity", &big, "application/json", 200, ""},
      {"everything refused", "*;q=0", &big, "application/json", 200, ""},
      {"script", "br", &big, "text/javascript; charset=utf-8", 200, "br"},
      {"page", "gzip", &big, "text/html; charset=utf-8", 200, "gzip"},
      {"created", "br", &big, "application/json", 201, "br"},
      {"small answer", "br", &small, "application/json", 200, "", false},
      {"image", "br", &big, "image/png", 200, "", false},
      {"download", "br", &big, "application/octet-stream", 200, "", false},
      {"error", "br", &big, "application/json", 500, "", false},
      {"partial", "br", &big, "application/json", 206, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    if (c.accept != "-") r.headers().add("Accept-Encoding", std::string(c.accept));
    Response w;
    w.setStatus(c.status);
    w.headers().set("Content-Type", std::string(c.type));
    w.write(*c.body);
    compressAnswer(w, r);
    EXPECT_EQ(w.headers().get("Content-Encoding"), c.wantCoding);
    EXPECT_EQ(w.headers().get("Vary"), c.wantVary ? "Accept-Encoding" : "");
    EXPECT_EQ(unpacked(w), *c.body);
    if (!c.wantCoding.empty()) {
      // A loose bound for such repetitive text; it catches a body that is labelled as coded but
      // hardly packed.
      EXPECT_LT(w.body().size(), c.body->size() / 4);
    }
  }
}

TEST(CompressAnswer, LeavesCodedStreamedAndFixedAnswersRight) {
  const std::string big = listJSON(500);
  Request r;
  r.headers().add("Accept-Encoding", "gzip, br");

  // An answer that is coded already (a stored compressed file) stays as it is.
  Response coded;
  coded.headers().set("Content-Type", "application/json");
  coded.headers().set("Content-Encoding", "gzip");
  // The body is really plain text under a gzip label. That is enough here, since the header alone
  // must keep compressAnswer away from the bytes.
  coded.write(big);
  compressAnswer(coded, r);
  EXPECT_EQ(coded.headers().get("Content-Encoding"), "gzip");
  EXPECT_EQ(coded.body(), big);

  // A streamed answer is written by its producer after the head.
  Response streamed;
  streamed.headers().set("Content-Type", "text/calendar; charset=utf-8");
  // Gives the streamed answer a body of a size that is coded elsewhere in this test, so being
  // small cannot be what leaves it alone.
  streamed.write(big);
  streamed.stream([](BodyWriter&) {});
  compressAnswer(streamed, r);
  EXPECT_FALSE(streamed.headers().has("Content-Encoding"));

  // Bytes that live with the program are replaced, never changed in place.
  Response fixed;
  fixed.headers().set("Content-Type", "text/html; charset=utf-8");
  fixed.writeFixed(big);
  compressAnswer(fixed, r);
  EXPECT_EQ(fixed.headers().get("Content-Encoding"), "br");
  EXPECT_EQ(testing::unbrotli(fixed.body()), big);

  // Another reason to vary is kept.
  Response cors;
  cors.headers().set("Content-Type", "application/json");
  cors.headers().set("Vary", "Origin");
  cors.write(big);
  compressAnswer(cors, r);
  // Extends the existing value instead of replacing it; without "Origin" a cache could hand one
  // site's answer to another.
  EXPECT_EQ(cors.headers().get("Vary"), "Origin, Accept-Encoding");
  EXPECT_EQ(unpacked(cors), big);
}

// A body that shares a kept text leaves coded as a whole for a client that
// accepts a coding, and untouched (its parts still apart) for one that does
// not.
TEST(CompressAnswer, BodyWithSharedParts) {
  const auto kept = std::make_shared<const std::string>(listJSON(500));
  for (const std::string_view accept : {"br", "gzip", ""}) {
    SCOPED_TRACE(accept);
    Request r;
    if (!accept.empty()) r.headers().add("Accept-Encoding", std::string(accept));
    Response w;
    w.headers().set("Content-Type", "application/json");
    w.write("{\"a\":");
    w.writeShared(kept);
    w.write("}\n");
    // Built as a separate copy before compressAnswer runs, so the comparison does not depend on
    // what happens to the response or the kept text.
    const std::string whole = "{\"a\":" + *kept + "}\n";
    compressAnswer(w, r);
    // The loop value serves as both the request header and the expected coding; "" means no header
    // sent and none set.
    EXPECT_EQ(w.headers().get("Content-Encoding"), accept);
    if (accept.empty()) {
      // One part for each of the three writes, which shows that the kept text was not copied into
      // a joined body.
      EXPECT_EQ(w.bodyParts().size(), 3u);
    } else {
      EXPECT_LT(w.bodySize(), whole.size() / 4);
    }
    EXPECT_EQ(unpacked(w), whole);
  }
}

// Parameters after ";" and letter case do not matter. The "image/" prefix does not decide either:
// SVG is XML text and is packed, PNG is not. An empty type counts as not compressible.
TEST(CompressibleType, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"text/html; charset=utf-8", true},
      {"text/css", true},
      {"text/javascript; charset=utf-8", true},
      {"image/svg+xml", true},
      {"application/problem+json", true},
      {"image/png", false},
      {"font/woff2", false},
      {"application/zip", false},
      {"application/octet-stream", false},
      {"", false},
  };
  for (const auto& [type, want] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(compressibleType(type), want);
  }
}

}  // namespace
}  // namespace velmora::http
