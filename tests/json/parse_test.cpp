#include "json/parse.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/decode.hpp"
#include "json/writer.hpp"
#include "test_paths.hpp"

namespace velmora::json {
namespace {

namespace fs = std::filesystem;
using boost::json::value;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the first value the way the request body reader does, with the text
// cut into pieces of `piece` bytes, so every escape and every number is cut
// somewhere. Empty when the text is refused.
std::optional<value> readInPieces(std::string_view text, std::size_t piece) {
  StreamParser p;
  boost::system::error_code ec;
  for (std::size_t at = 0; at < text.size() && !p.done(); at += piece) {
    const std::string_view part = text.substr(at, piece);
    const std::size_t used = p.write_some(part.data(), part.size(), ec);
    if (ec) return std::nullopt;
    EXPECT_LE(used, part.size());
  }
  if (!p.done()) p.finish(ec);
  if (ec) return std::nullopt;
  return p.release();
}

std::optional<value> readFirst(std::string_view text) {
  try {
    return parseFirst(text);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

std::optional<value> readWhole(std::string_view text) {
  boost::system::error_code ec;
  value v = parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// ---- the public corpus ----

// Invalid as whole texts only because of what follows a complete first value,
// which the request reader neither reads nor examines.
const std::set<std::string, std::less<>> kTrailingAfterFirstValue = {
    "n_array_comma_after_close.json",                        // [""],
    "n_array_extra_close.json",                              // ["x"]]
    "n_multidigit_number_then_00.json",                      // 123 and a NUL byte
    "n_object_trailing_comment.json",                        // {"a":"b"}/**/
    "n_object_trailing_comment_open.json",                   // {"a":"b"}/**//
    "n_object_trailing_comment_slash_open.json",             // {"a":"b"}//
    "n_object_trailing_comment_slash_open_incomplete.json",  // {"a":"b"}/
    "n_object_with_trailing_garbage.json",                   // {"a":"b"}#
    "n_string_with_trailing_garbage.json",                   // ""x
    "n_structure_array_trailing_garbage.json",               // [1]x
    "n_structure_array_with_extra_array_close.json",         // [1]]
    "n_structure_close_unopened_array.json",                 // 1]
    "n_structure_double_array.json",                         // [][]
    "n_structure_number_with_trailing_garbage.json",         // 2@
    "n_structure_object_followed_by_closing_object.json",    // {}}
    "n_structure_object_with_trailing_garbage.json",         // {"a": true} "x"
    "n_structure_trailing_#.json",                           // {"a":"b"}#{}
};

TEST(Corpus, Verdicts) {
  const fs::path dir =
      fs::path(velmora::testpaths::sourceDir()) / "tests/fixtures/json/test_parsing";
  std::set<std::string, std::less<>> trailingSeen;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string text = readFile(entry.path());
    const std::optional<value> first = readFirst(text);
    const std::optional<value> whole = readWhole(text);
    // Cut into pieces the reader comes to the same verdict and value. Each
    // piece makes the reader climb back to its depth, so the deeply nested
    // texts go in larger pieces.
    const std::vector<std::size_t> pieces =
        text.size() <= 1000 ? std::vector<std::size_t>{1, 7} : std::vector<std::size_t>{4096};
    for (const std::size_t piece : pieces) {
      const std::optional<value> cut = readInPieces(text, piece);
      EXPECT_EQ(cut.has_value(), first.has_value()) << "pieces of " << piece;
      if (cut && first) {
        EXPECT_EQ(*cut, *first) << "pieces of " << piece;
      }
    }
    if (whole) {
      ASSERT_TRUE(first) << "a whole text was read, its first value not";
      EXPECT_EQ(*whole, *first);
    }
    switch (name[0]) {
      case 'y':
        EXPECT_TRUE(first) << "first value refused";
        EXPECT_TRUE(whole) << "whole text refused";
        break;
      case 'n':
        EXPECT_FALSE(whole) << "whole text read";
        if (kTrailingAfterFirstValue.contains(name)) {
          trailingSeen.insert(name);
          EXPECT_TRUE(first) << "listed as trailing data, yet the first value was refused";
        } else {
          EXPECT_FALSE(first) << "first value read";
        }
        break;
      default:
        break;  // either verdict; it only must not crash
    }
  }
  for (const auto& name : kTrailingAfterFirstValue) {
    EXPECT_TRUE(trailingSeen.contains(name)) << name << " is not in the corpus";
  }
}

// ---- numbers ----

TEST(Numbers, ReadFromTheirOwnText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view in;
    double want;
    boost::json::kind kind = boost::json::kind::double_;
  };
  const Case cases[] = {
      // Long decimals the parser's own conversion reads one unit off.
      {"0.9800000000000001", 0.9800000000000001},
      {"980003.0924056023", 980003.0924056023},
      {"9.999999999999999e20", 9.999999999999999e20},
      {"-0.9800000000000001", -0.9800000000000001},
      {"2.4703282292062328e-324", 5e-324},  // just above half the least subnormal
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.1e1", 1},
      {"1E2", 100},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"18446744073709551616", 18446744073709551616.0},  // one beyond the unsigned range
      // Beyond a double: an infinity or a zero, with the sign of the text.
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"-0", -0.0},  // the writer's form of negative zero
      {"-0.0", -0.0},
      // Integers stay integers.
      {"0", 0, boost::json::kind::int64},
      {"-9223372036854775808", -9223372036854775807.0 - 1, boost::json::kind::int64},
      {"18446744073709551615", 18446744073709551615.0, boost::json::kind::uint64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string wrapped = fmt::format("[{}]", c.in);
    const std::optional<value> found[] = {readFirst(c.in), readWhole(c.in), readInPieces(c.in, 1),
                                          readInPieces(wrapped, 1), readInPieces(wrapped, 3)};
    for (const auto& v : found) {
      ASSERT_TRUE(v);
      const value& n = v->is_array() ? v->get_array().at(0) : *v;
      EXPECT_EQ(n.kind(), c.kind);
      if (n.is_double()) {
        EXPECT_EQ(bits(n.get_double()), bits(c.want));
      }
    }
  }
  EXPECT_EQ(parseFirst("9007199254740993").as_int64(), 9007199254740993);
}

// What the writer writes reads back bit for bit.
TEST(Numbers, WrittenDoublesReadBackExactly) {
  std::vector<double> values = {0.0,
                                -0.0,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                0.9800000000000001,
                                980003.0924056023,
                                9.999999999999999e20,
                                12345678901234567000.0};
  // Neighbours of the places where the written form changes.
  for (const double anchor : {0x1p53, 1e21, 1e-7, 1e-6, 1e16, 0x1p63, 0x1p64}) {
    double up = anchor, down = anchor;
    for (int i = 0; i < 50; ++i) {
      values.push_back(up);
      values.push_back(-down);
      up = std::nextafter(up, std::numeric_limits<double>::infinity());
      down = std::nextafter(down, 0.0);
    }
  }
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> exponent(-330, 310);
  std::uniform_real_distribution<double> mantissa(1, 10);
  while (values.size() < 10000) {
    if (values.size() % 2 == 0) {
      // Any bit pattern: subnormals, whole numbers and all magnitudes alike.
      const double d = std::bit_cast<double>(rng());
      if (std::isfinite(d)) values.push_back(d);
    } else {
      values.push_back(mantissa(rng) * std::pow(10.0, std::floor(exponent(rng))));
    }
  }
  for (const double d : values) {
    if (!std::isfinite(d)) continue;
    const std::string text = encode(d);
    double back = 1;
    decode(text, back);
    if (bits(back) != bits(d)) ADD_FAILURE() << fmt::format("{} written as {}", d, text);
  }
}

// ---- strings ----

TEST(Strings, LoneSurrogateEscapesReadAsReplacement) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string_view in;
    std::optional<std::string> want;  // absent: refused
  };
  const Case cases[] = {
      {R"("\ud83d")", fffd},  // the first half of a cut emoji
      {R"("a\udc00b")", "a" + fffd + "b"},
      {R"("\uDBFF\uDBFF")", fffd + fffd},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\ud800\\")", fffd + "\\"},
      {R"("\ud800\"")", fffd + "\""},
      {R"("\\ud800")", R"(\ud800)"},  // an escaped backslash, then plain letters
      {R"("\\\ud800")", "\\" + fffd},
      {R"("\ufffd")", fffd},
      {R"("a\xff")", std::nullopt},  // the escape \x does not exist
      {R"("\ud800\uZZZZ")", std::nullopt},
      {R"("\ud800\u12")", std::nullopt},
      {R"("\ud800)", std::nullopt},
      {R"("\ud800\)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string asKey = fmt::format("{{{}:1}}", c.in);
    const std::optional<value> found[] = {readFirst(c.in), readWhole(c.in), readInPieces(c.in, 1),
                                          readInPieces(c.in, 5), readFirst(asKey)};
    for (const auto& v : found) {
      ASSERT_EQ(v.has_value(), c.want.has_value());
      if (!v) continue;
      const std::string_view got = v->is_object() ? std::string_view(v->get_object().begin()->key())
                                                  : std::string_view(v->get_string());
      EXPECT_EQ(got, *c.want);
    }
  }
  // Bytes that are not UTF-8 are kept as they are; the writer replaces them.
  const value kept = parseFirst("\"a\xff\"");
  EXPECT_EQ(kept.get_string(), "a\xff");
  EXPECT_EQ(encode(kept), R"("a\ufffd")");
}

// The reader takes the bytes up to the end of the first value (and the white
// space after it), counted in the piece where the value ends.
TEST(StreamParser, TakesTheFirstValueOnly) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::size_t wantUsedOfLast;
  };
  const Case cases[] = {
      {{"[1] x"}, 4},
      {{"[1", "] x"}, 2},
      {{R"("\ud800" x)"}, 9},
      {{R"("\ud8)", R"(00" x)"}, 4},
      {{R"("a\)", R"(ud800\ud8)", R"(00\udc00" [)"}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces.back());
    StreamParser p;
    boost::system::error_code ec;
    std::size_t used = 0;
    for (const auto piece : c.pieces) {
      ASSERT_FALSE(p.done());
      used = p.write_some(piece.data(), piece.size(), ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    EXPECT_TRUE(p.done());
    EXPECT_EQ(used, c.wantUsedOfLast);
  }
}

TEST(Parse, WholeTextRefusesTrailingData) {
  struct Case {
    std::string_view in;
    bool ok;
  };
  const Case cases[] = {
      {"{} \n\t", true}, {"{} x", false}, {"1 2", false}, {"\"\\ud800\" x", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    boost::system::error_code ec;
    std::size_t used = 0;
    parse(c.in, ec, {}, &used);
    EXPECT_EQ(!ec, c.ok) << ec.message();
  }
  boost::system::error_code ec;
  std::size_t used = 0;
  parse("[1] x", ec, {}, &used);
  EXPECT_EQ(ec, boost::json::error::extra_data);
  EXPECT_EQ(used, 4u);  // where the trailing text starts
}

// A reader that knows only doubles: whole numbers stay whole, those beyond
// 2^53 lose their last digits, at any depth.
TEST(Numbers, IntegersBecomeDoubles) {
  boost::system::error_code ec;
  boost::json::value v =
      parse(R"({"a":5000,"b":[9007199254740993,18446744073709551615,-3],"c":{"d":1.5}})", ec);
  ASSERT_FALSE(ec);
  integersToDoubles(v);
  EXPECT_TRUE(v.at("a").is_double());
  EXPECT_EQ(v.at("a").get_double(), 5000.0);
  EXPECT_EQ(v.at("b").at(0).get_double(), 9007199254740992.0);
  EXPECT_EQ(v.at("b").at(1).get_double(), 18446744073709551616.0);
  EXPECT_EQ(v.at("b").at(2).get_double(), -3.0);
  EXPECT_EQ(v.at("c").at("d").get_double(), 1.5);
}

}  // namespace
}  // namespace velmora::json
