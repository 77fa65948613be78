/*
 * Checks the three encoders for mail: header words, quoted-printable bodies and base64 lines.
 * Tables fix the exact output for the edge cases. Long or random texts go through the encoder and
 * then back through the small readers below, which also lets the tests check line and word
 * lengths.
 */
#include "util/mime.hpp"

#include <gtest/gtest.h>

#include <random>

#include "util/ascii.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace velmora::util {
namespace {

// Readers written from the RFCs, to check that what we write reads back.
std::string decodeQP(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
    } else if (s.substr(i + 1, 2) == "\r\n") {
      // A soft line break adds nothing to the text; with the loop's own step this passes all three
      // bytes.
      i += 2;
    } else {
      // Two hex digits must follow the "=": "=C3" gives 12 * 16 + 3 = 195.
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2])));
      i += 2;
    }
  }
  return out;
}

// A text with n breaks gives n + 1 pieces, so one that ends in a break has an empty last piece.
// The pieces point into s, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find("\r\n", start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 2;
  }
}

// The bytes of each encoded word, in order.
std::vector<std::string> decodeWords(std::string_view s) {
  std::vector<std::string> words;
  for (std::size_t pos = 0; pos < s.size();) {
    EXPECT_EQ(s.substr(pos, 10), "=?utf-8?q?");
    // The search starts behind the ten-byte prefix. A word that opens with an escape, as in
    // "q?=C3", would otherwise seem to end at once.
    const std::size_t end = s.find("?=", pos + 10);
    EXPECT_NE(end, std::string_view::npos);
    // RFC 2047 allows an encoded word 75 characters, its prefix and closing "?=" included.
    EXPECT_LE(end + 2 - pos, 75u);
    std::string w;
    for (char c : decodeQP(s.substr(pos + 10, end - pos - 10))) w.push_back(c == '_' ? ' ' : c);
    words.push_back(w);
    pos = end + 2;
    // The space between two words only separates them and is not part of the text.
    if (pos < s.size()) {
      EXPECT_EQ(s[pos], ' ');
      ++pos;
    }
  }
  return words;
}

TEST(QEncodeHeader, Table) {
  struct Case {
    std::string_view in, want;
  };
  // Printable ASCII and tabs pass unchanged, even "=", "?" and "_". One other byte has the whole
  // text encoded, and then those three and the tab are escaped as well.
  const Case cases[] = {
      {"", ""},
      {"Hello, world = ok? yes_no\t(tab)", "Hello, world = ok? yes_no\t(tab)"},
      {"Grüße", "=?utf-8?q?Gr=C3=BC=C3=9Fe?="},
      {"a ü=?_b", "=?utf-8?q?a_=C3=BC=3D=3F=5Fb?="},
      {"Tab\tü", "=?utf-8?q?Tab=09=C3=BC?="},
      {"\x7f", "=?utf-8?q?=7F?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(qEncodeHeader(c.in), c.want);
  }
}

TEST(QEncodeHeader, LongTextsSplitIntoWholeCharacters) {
  const std::string texts[] = {
      std::string(100, 'x') + "ü",
      [] {
        std::string s;
        // Encoded, each copy takes 9 + 6 + 1 + 1 = 17 characters, 1020 in all. A word has room for
        // 75 - 12 = 63, so at least 17 words are needed.
        for (int i = 0; i < 60; ++i) s += "€ü a";
        return s;
      }(),
      "😀" + std::string(61, 'y') + "😀😀",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const std::string enc = qEncodeHeader(t);
    std::string back;
    for (const auto& w : decodeWords(enc)) {
      // Each word must be valid by itself, since a reader may decode it alone.
      EXPECT_TRUE(validUtf8(w)) << "a character was split between words";
      back += w;
    }
    EXPECT_EQ(back, t);
  }
}

TEST(QuotedPrintable, Table) {
  struct Case {
    std::string_view name;
    std::string in, want;
  };
  const std::string longLine(80, 'a');
  const std::string exact(76, 'b');
  // A line holds 76 characters, a closing "=" included, so 80 letters split into 75 and 5. After
  // 74 letters "=C3" no longer fits, and the cut comes before it. Only CR LF together is a break;
  // either one alone is escaped.
  const Case cases[] = {
      {"plain", "Hello\r\nworld", "Hello\r\nworld"},
      {"equals and bytes", "a=b ü", "a=3Db =C3=BC"},
      {"space and tab before a break", "a \r\nb\t\r\n", "a=20\r\nb=09\r\n"},
      {"space at the very end", "end ", "end=20"},
      {"lone CR and LF", "a\rb\nc", "a=0Db=0Ac"},
      {"a line of 76 stays whole", exact, exact},
      {"a longer line is cut", longLine, std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      {"an escape is never cut", std::string(74, 'c') + "ü", std::string(74, 'c') + "=\r\n=C3=BC"},
      {"empty lines", "\r\n\r\n", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quotedPrintable(c.in), c.want);
  }
}

TEST(QuotedPrintable, RandomTextsReadBackWithShortLines) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // CR and LF are also listed singly, so they can meet by chance and form a break.
  const std::string_view alphabet[] = {"a", " ", "\t", "=", "ü", "\r\n", ".", "\r", "\n", "€", "x"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 400);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % std::size(alphabet)];
    SCOPED_TRACE(text);
    const std::string enc = quotedPrintable(text);
    for (const auto line : splitLines(enc)) {
      EXPECT_LE(line.size(), 76u);
      // Mail systems may strip white space at the end of a line, which would change the text.
      EXPECT_FALSE(line.ends_with(' ') || line.ends_with('\t')) << "white space ends a line";
      for (char ch : line) {
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(b == '\t' || (b >= 32 && b < 127)) << int(b);
      }
    }
    EXPECT_EQ(decodeQP(enc), text);
  }
}

TEST(Base64Lines, Table) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> wantLines;
  };
  // 57 bytes fill a line of 76 digits. The 58th starts a second line, padded to 4, while 114 bytes
  // make two full lines with no empty third. Empty data still gives one break.
  const Case cases[] = {{0, {0}}, {1, {4}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data(c.size, '\xa5');
    const std::string enc = base64Lines(data);
    ASSERT_TRUE(enc.ends_with("\r\n"));
    // Without this cut splitLines would report an extra line of length 0.
    const std::string body = enc.substr(0, enc.size() - 2);
    const auto lines = splitLines(body);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (auto l : lines) {
      sizes.push_back(l.size());
      joined += l;
    }
    EXPECT_EQ(sizes, c.wantLines);
    EXPECT_EQ(decodeBase64Std(joined), data);
  }
}

}  // namespace
}  // namespace velmora::util
