// The multipart reader over bodies that arrive in pieces of every size, so
// that boundaries, part heads and near-boundaries inside content are split at
// every place; the heads of parts; broken bodies; the body limit.
#include "http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

// A body that hands out at most `step` bytes per read.
class Trickle : public BodySource {
 public:
  Trickle(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  // Returns 0 only once the text is used up, given that `n` and `step_` are not 0; that 0 marks
  // the end of the body. `pos_` never passes the size of the text, so the subtraction below cannot
  // wrap around.
  std::size_t readSome(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, step_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// An own copy of what a part held, so that it can still be compared after the reader has moved on
// to later parts.
struct Got {
  bool formData = false;
  std::string name;
  std::string fileName;
  std::string content;
  bool operator==(const Got&) const = default;
};

// Used by the test library to print a mismatch. Content is shown by its size only, as it may hold
// arbitrary bytes or be very long.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.formData << " name=" << g.name << " file=" << g.fileName
            << " content=" << g.content.size() << " bytes}";
}

// Both members can be filled: parts read to their end before a failure stay in the list beside the
// error.
struct Outcome {
  std::vector<Got> parts;
  std::string error;  // empty: the closing boundary was reached
};

// Reads every part of the body, its content in reads of `readSize` bytes.
Outcome readParts(const std::string& body, std::size_t step, std::size_t readSize = 5,
                  std::optional<std::uint64_t> limit = std::nullopt) {
  Request r;
  r.setBody(std::make_unique<Trickle>(body, step));
  if (limit) r.limitBody(*limit);
  MultipartReader mr(r, "XyZ");
  Outcome out;
  try {
    // A part is added only after its content was read to the end. A body that stops at "half a fi"
    // therefore leaves no part, while one that stops right after "v\r\n--XyZ" leaves the part with
    // "v", since its delimiter was complete.
    while (mr.next()) {
      Got g{mr.part().formData, mr.part().name, mr.part().fileName, ""};
      // `read` returns 0 at the end of the part, not of the body. `readSize` must not be 0, or the
      // content would seem empty.
      std::vector<char> buf(readSize);
      while (const std::size_t n = mr.read(buf.data(), buf.size())) g.content.append(buf.data(), n);
      out.parts.push_back(std::move(g));
    }
  } catch (const MultipartError& e) {
    out.error = e.what();
  } catch (const BodyTooLarge&) {
    // This text is the test's own, so that running into the limit can be told from a malformed
    // body, which keeps the reader's message.
    out.error = "too large";
  }
  return out;
}

std::string binaryContent() {
  // Near-boundaries that must stay content: a delimiter cut short, one with
  // a different last letter, a bare "--XyZ" without the line break before
  // it, and every byte value.
  std::string s = "a\r\n--XyA\r\n--Xy\r\n-XyZ--XyZ\r\n\r\n";
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  // Ends the content with the start of a delimiter. With the real one behind it the reader sees
  // "\r\n--X\r\n--XyZ": it must give up the first match, keep those five bytes as content and
  // begin a new match at the second CR.
  s += "\r\n--X";
  return s;
}

TEST(MultipartReader, PartsSurviveEverySplit) {
  const std::string bin = binaryContent();
  struct Case {
    std::string name;
    std::string body;
    std::vector<Got> want;
    std::string wantError;
  };
  // A boundary at the very start of the body needs no line break before it, and blanks after it
  // are allowed. The line break before a later boundary belongs to the delimiter, so a head
  // followed at once by "\r\n--XyZ" makes an empty part. The overlong head is kMaxHead letters
  // plus the field name, so it is over the bound whatever that constant is.
  const std::vector<Case> cases = {
      {"json then file",
       "--XyZ\r\nContent-Disposition: form-data; name=\"submission\"\r\n"
       "Content-Type: application/json\r\n\r\n{\"a\":1}\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"file:f1\"; filename=\"r.bin\"\r\n\r\n" +
           bin + "\r\n--XyZ--\r\n",
       {{true, "submission", "", "{\"a\":1}"}, {true, "file:f1", "r.bin", bin}},
       ""},
      {"preamble, padding, empty part, epilogue",
       "ignored preamble\r\n--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\n"
       "\r\n--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\nx\r\n--XyZ--epilogue",
       {{true, "a", "", ""}, {true, "b", "", "x"}},
       ""},
      {"no parts", "--XyZ--", {}, ""},
      {"part without head", "--XyZ\r\n\r\nbare\r\n--XyZ--", {{false, "", "", "bare"}}, ""},
      {"bare line feeds in the head and a folded line",
       "--XyZ\r\nContent-Disposition: form-data;\n name=\"folded\"\n\nv\r\n--XyZ--",
       {{true, "folded", "", "v"}},
       ""},
      {"missing closing boundary",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nhalf a fi",
       {},
       "multipart: body ends before its closing boundary"},
      {"body ends right after a boundary",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ",
       {{true, "a", "", "v"}},
       "multipart: body ends before its closing boundary"},
      {"body ends in a head",
       "--XyZ\r\nContent-Disposition: form-da",
       {},
       "multipart: body ends in a part head"},
      {"no boundary at all", "just text", {}, "multipart: body ends before its closing boundary"},
      {"boundary run into other text",
       "--XyZabc\r\n\r\nv\r\n--XyZ--",
       {},
       "multipart: malformed boundary line"},
      {"head line without a colon",
       "--XyZ\r\nnot a header\r\n\r\nv\r\n--XyZ--",
       {},
       "multipart: malformed part head"},
      {"head too long",
       "--XyZ\r\nX-Long: " + std::string(MultipartReader::kMaxHead, 'a') + "\r\n\r\nv\r\n--XyZ--",
       {},
       "multipart: part head too long"},
  };
  for (const Case& c : cases) {
    // Steps of 1, 2, 3 and 7 cut the 7 bytes of "\r\n--XyZ" in different places; the largest step
    // mostly leaves the amount to the reader. Parts and error must not depend on the step.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                             std::size_t{64}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
      const Outcome got = readParts(c.body, step);
      EXPECT_EQ(got.error, c.wantError);
      EXPECT_EQ(got.parts, c.want);
    }
  }
}

TEST(MultipartReader, LargeContentPassesThroughTheWindow) {
  // Several windows of content whose delimiter straddles a window's end.
  std::string content(3 * MultipartReader::kWindow - 5, 'q');
  // A lone CR followed by a q starts like a delimiter but is content, so it must come back
  // unchanged and in its place.
  content[MultipartReader::kWindow - 3] = '\r';
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=f; filename=big\r\n\r\n" +
                           content + "\r\n--XyZ--";
  for (std::size_t readSize : {std::size_t{1000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(readSize);
    const Outcome got = readParts(body, 40000, readSize);
    EXPECT_EQ(got.error, "");
    // Stops here on a mismatch, because the next line uses the first part.
    ASSERT_EQ(got.parts.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print two copies of the long content.
    EXPECT_TRUE(got.parts[0].content == content);
  }
}

TEST(MultipartReader, DispositionParameters) {
  struct Case {
    std::string disposition;
    bool formData;
    std::string name;
    std::string fileName;
  };
  // Names and file names come out as UTF-8: the byte E9 of iso-8859-1 becomes C3 A9. A backslash
  // is dropped before a quote but kept in "C:\a\b". In the last row "=x" ends the reading, so the
  // name=a behind it is not seen, yet the part still counts as form data.
  const Case cases[] = {
      {"form-data; name=\"file:f1\"; filename=\"r.pdf\"", true, "file:f1", "r.pdf"},
      {"FORM-DATA; NAME=a; FILENAME=b.txt", true, "a", "b.txt"},
      {"attachment; name=a", false, "a", ""},
      // Raw UTF-8, as browsers send it.
      {"form-data; name=f; filename=\"Gr\xC3\xBC\xC3\x9F\xE2\x80\x94\xE6\x97\xA5.pdf\"", true, "f",
       "Gr\xC3\xBC\xC3\x9F\xE2\x80\x94\xE6\x97\xA5.pdf"},
      // The extended form wins over the plain one.
      {"form-data; name=f; filename=\"a.pdf\"; filename*=UTF-8''%C3%A9t%C3%A9.pdf", true, "f",
       "\xC3\xA9t\xC3\xA9.pdf"},
      {"form-data; name=f; filename*=iso-8859-1'de'%E9t%E9.pdf", true, "f",
       "\xC3\xA9t\xC3\xA9.pdf"},
      // An extended value that does not read leaves the plain one.
      {"form-data; name=f; filename=\"a.pdf\"; filename*=koi8-r''%C1", true, "f", "a.pdf"},
      {"form-data; name=f; filename=\"a.pdf\"; filename*=UTF-8''%G1", true, "f", "a.pdf"},
      // Old browsers sent whole Windows paths; their backslashes stay.
      {"form-data; name=f; filename=\"C:\\a\\b\\r.pdf\"", true, "f", "C:\\a\\b\\r.pdf"},
      {"form-data; name=f; filename=\"say \\\"hi\\\".txt\"", true, "f", "say \"hi\".txt"},
      {"form-data; name=f; filename=\"\"", true, "f", ""},
      {"form-data; name=\"semi;colon\"", true, "semi;colon", ""},
      // Reading stops at a parameter that does not parse.
      {"form-data; name=\"a\"; filename=\"open", true, "a", ""},
      {"form-data; =x; name=a", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    const std::string body = "--XyZ\r\nContent-Disposition: " + c.disposition +
                             "\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--";
    const Outcome got = readParts(body, 3);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.parts.size(), 1u);
    // The extra parentheses are needed: the macro would otherwise split its arguments at the
    // commas inside the braces.
    EXPECT_EQ(got.parts[0], (Got{c.formData, c.name, c.fileName, "v"}));
  }
}

TEST(MultipartReader, HeadersOfAPartAreKept) {
  Request r;
  r.setBody(std::make_unique<StringBody>(
      "--XyZ\r\ncontent-disposition: form-data; name=a\r\nContent-Type:  image/png \r\n"
      "X-Two: 1\r\nX-Two: 2\r\n\r\nv\r\n--XyZ--"));
  MultipartReader mr(r, "XyZ");
  ASSERT_TRUE(mr.next());
  // The blanks around the value, two before and one after, are not part of it.
  EXPECT_EQ(mr.part().headers.get("Content-Type"), "image/png");
  // A repeated field keeps its values apart and in order, and the lookup ignores the case of the
  // name.
  EXPECT_EQ(mr.part().headers.values("x-two"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(mr.part().name, "a");
}

TEST(MultipartReader, SkippedPartsAndTheBodyLimit) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" + std::string(5000, 'a') +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\nb\r\n--XyZ--";
  // Parts not read are skipped whole.
  {
    Request r;
    r.setBody(std::make_unique<Trickle>(body, 100));
    MultipartReader mr(r, "XyZ");
    ASSERT_TRUE(mr.next());
    char c;
    // Takes one of the 5,000 bytes, so the following `next` has to skip the 4,999 left before it
    // reaches part b.
    ASSERT_EQ(mr.read(&c, 1), 1u);
    ASSERT_TRUE(mr.next());
    EXPECT_EQ(mr.part().name, "b");
    EXPECT_FALSE(mr.next());
    // Asking again after the closing boundary is allowed: `next` stays false and `read` gives 0
    // bytes, with no error.
    EXPECT_FALSE(mr.next());
    EXPECT_EQ(mr.read(&c, 1), 0u);
  }
  // The request's limit holds for everything the reader takes.
  EXPECT_EQ(readParts(body, 100, 64, body.size()).error, "");
  // The last ten bytes are the content "b" and the nine of "\r\n--XyZ--". The limit thus ends
  // right after the head of part b, and looking for its content runs into it.
  EXPECT_EQ(readParts(body, 100, 64, body.size() - 10).error, "too large");
}

TEST(FormDataBoundary, Table) {
  struct Case {
    std::string contentType;
    std::optional<std::string> want;
  };
  // A boundary may have up to 70 characters: 70 pass and 71 do not. One that is empty, ends in a
  // space or holds a semicolon is refused even in quotes. The media type and the parameter name
  // are matched without regard to case, the value keeps its case, and other multipart types give
  // no boundary.
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC123",
       "----WebKitFormBoundaryAbC123"},
      {"Multipart/Form-Data; BOUNDARY=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
      {"multipart/form-data; charset=utf-8; boundary=x", "x"},
      {"multipart/form-data;boundary=x", "x"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
      {"multipart/form-data; boundary=\"semi;colon\"", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(formDataBoundary(c.contentType), c.want);
  }
}

}  // namespace
}  // namespace velmora::http
