/*
 * Checks the helpers that read and convert message values: finding a value by a dotted path,
 * turning values into text or numbers, testing for emptiness and copying a message. Most tests
 * walk a table of inputs and expected results, with the cases a table cannot compare, such as NaN,
 * checked after it. Expected JSON is compared as encoded text, which has sorted keys.
 */
#include "workflows/values.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "json/writer.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;

TEST(LookupPath, Table) {
  const bj::value doc = bj::parse(
      R"({"payload":{"name":"Ada","items":["a","b","c"],"n":null,"deep":{"x":[{"y":1}]}},
          "one":["only"],"":"empty key"})");
  struct Case {
    std::string_view path;
    const char* want;  // nullptr: not found; else the value as JSON
  };
  // Array positions are read as integers, so "+1", "-0" and "01" are valid and mean 1, 0 and 1.
  // "-1", an index past the end, an empty part and a word find nothing. Text has no members, so
  // "name.length" finds nothing either.
  const Case cases[] = {
      {"msg.payload.name", R"("Ada")"},
      {"msg.payload.items.1", R"("b")"},
      {"msg.payload.items.+1", R"("b")"},
      {"msg.payload.items.-0", R"("a")"},
      {"msg.payload.items.01", R"("b")"},
      {"msg.payload.items.3", nullptr},
      {"msg.payload.items.-1", nullptr},
      {"msg.payload.items.x", nullptr},
      {"msg.payload.items.", nullptr},
      {"msg.one.1", nullptr},
      {"msg.payload.n", "null"},
      {"msg.payload.n.x", nullptr},
      {"msg.payload.name.length", nullptr},
      {"msg.payload.deep.x.0.y", "1"},
      {"msg.missing", nullptr},
      {"  msg.payload.name  ", R"("Ada")"},
      {"payload.name", R"("Ada")"},
      {"msg..", nullptr},
      {"msg.", nullptr},  // the empty path: checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Path p = MsgPath(c.path);
    // An empty path stands for the whole document and would not match a table entry; such paths
    // are checked after the loop.
    if (p.empty()) continue;
    const bj::value* got = LookupPath(doc, p);
    if (!c.want) {
      // Not found is a null pointer. A JSON null that exists, as at msg.payload.n, is a valid
      // pointer to a null value.
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(json::encode(*got), c.want);
    }
  }
  for (std::string_view whole : {"", "msg", " msg ", "msg."}) {
    SCOPED_TRACE(whole);
    EXPECT_TRUE(MsgPath(whole).empty());
    // Compares addresses: the lookup points into the document and makes no copy, so the document
    // must outlive the result.
    EXPECT_EQ(LookupPath(doc, MsgPath(whole)), &doc);
  }
  // The extra parentheses keep the macro from splitting the list at its commas.
  EXPECT_EQ(MsgPath("msg.a..b"), (Path{"a", "", "b"}));
  EXPECT_EQ(lookupDotted(doc, ".payload.items.2")->get_string(), "c");
  // One leading dot is dropped. What is left of "." names the member with the empty key, whereas
  // "" means the document itself.
  EXPECT_EQ(lookupDotted(doc, "."), &doc.at(""));
  EXPECT_EQ(lookupDotted(doc, ""), &doc);
}

TEST(ValueString, Table) {
  struct Case {
    bj::value in;
    std::string_view want;
  };
  // Numbers are written without an exponent, using the digits that identify the double and then
  // zeros: 2^60 is 1152921504606846976 but reads 1152921504606847000. The largest 64-bit integer
  // is rounded in the same way. Text stays unescaped, while arrays and objects become JSON.
  // Infinity inside an array cannot be encoded and gives "".
  const Case cases[] = {
      {42.0, "42"},
      {42, "42"},
      {42.5, "42.5"},
      {1e15, "1000000000000000"},
      {999999999999999.0, "999999999999999"},
      {-0.0, "0"},
      {-3.0, "-3"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {0x1p60, "1152921504606847000"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709552000"},
      {true, "true"},
      {false, "false"},
      {nullptr, ""},
      {"text <&>", "text <&>"},
      {bj::parse(R"({"b":1,"a":"<x>"})"), R"({"a":"\u003cx\u003e","b":1})"},
      {bj::parse(R"([1,2.5,"x",null])"), R"([1,2.5,"x",null])"},
      {bj::array{std::numeric_limits<double>::infinity()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ValueString(c.in), c.want);
  }
  EXPECT_EQ(ValueString(nullptr), "");
  EXPECT_EQ(ValueString(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(ToNumber, Table) {
  struct Case {
    bj::value in;
    std::optional<double> want;
  };
  // A comma can be the decimal sign, so "3,5" is 3.5, but "1,000.5" is refused. A number too large
  // for a double gives nothing, while one too small becomes 0. Booleans are not taken as 1 or 0.
  const Case cases[] = {
      {3, 3.0},
      {-2.5, -2.5},
      {"3,5", 3.5},
      {" 12 ", 12.0},
      {"\u00a012\u2003", 12.0},  // Unicode white space
      {"1,000.5", std::nullopt},
      {"+4", 4.0},
      {"-4e2", -400.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e400", std::nullopt},
      {"1e-400", 0.0},
      {"+-1", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {bj::array{1}, std::nullopt},
      {bj::object{{"a", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::encode(c.in));
    EXPECT_EQ(ToNumber(c.in), c.want);
  }
  EXPECT_EQ(ToNumber(nullptr), std::nullopt);
  // Infinity and NaN are accepted when spelled out, unlike the overflow of "1e400". NaN never
  // equals itself, so it cannot stand in the table.
  const auto inf = ToNumber(bj::value("-Inf"));
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf) && *inf < 0);
  const auto nan = ToNumber(bj::value("nan"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(IsEmpty, Table) {
  struct Case {
    bj::value in;
    bool want;
  };
  // Zero and false are values and not empty, and a container counts as filled even if all it holds
  // is null. Text is empty when it has only white space, including the wide space U+3000.
  const Case cases[] = {
      {nullptr, true},
      {"", true},
      {"   ", true},
      {"\t\n\u3000", true},
      {bj::array{}, true},
      {bj::object{}, true},
      {0, false},
      {0.0, false},
      {false, false},
      {"0", false},
      {bj::array{nullptr}, false},
      {bj::object{{"a", nullptr}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::encode(c.in));
    EXPECT_EQ(IsEmpty(c.in), c.want);
  }
  EXPECT_TRUE(IsEmpty(nullptr));
}

TEST(CloneMsg, SharesNothingAndReadsAsJSONWould) {
  bj::value msg = bj::parse(R"({"payload":{"n":7,"list":[1,{"x":"y"}]},"topic":"t"})");
  // A message built in C++ can hold what parsed text would not: an integer above the signed range
  // here, and bytes that are not UTF-8 in a value and in a key below.
  msg.as_object()["big"] = std::numeric_limits<std::uint64_t>::max();
  msg.as_object()["bad"] = bj::string("a\xff");
  msg.as_object()["k\xfe"] = 1;

  bj::value copy = CloneMsg(msg);
  ASSERT_TRUE(copy.is_object());
  // The parser stored 7 as an integer; the copy holds every number as a double, so code reading a
  // copy must not expect integers.
  EXPECT_TRUE(copy.at("payload").at("n").is_double());
  EXPECT_EQ(copy.at("payload").at("n").get_double(), 7.0);
  EXPECT_TRUE(copy.at("big").is_double());
  EXPECT_EQ(copy.at("bad").get_string(), "a\uFFFD");
  EXPECT_TRUE(copy.as_object().contains("k\uFFFD"));
  EXPECT_EQ(json::encode(copy),
            "{\"bad\":\"a\uFFFD\",\"big\":18446744073709552000,\"k\uFFFD\":1,"
            R"("payload":{"list":[1,{"x":"y"}],"n":7},"topic":"t"})");

  // Changes an object deep inside the copy; a copy that shared nested parts would change the
  // original too.
  copy.at("payload").at("list").as_array()[1].as_object()["x"] = "changed";
  EXPECT_EQ(msg.at("payload").at("list").at(1).at("x").get_string(), "y");

  struct Case {
    const char* name;
    bj::value in;
  };
  // The result is an object even when there is nothing to copy, so callers can add members without
  // checking its kind first.
  const Case empties[] = {
      {"absent", nullptr},
      {"no object", bj::array{1}},
      {"not encodable", bj::object{{"x", std::numeric_limits<double>::infinity()}}},
  };
  for (const auto& c : empties) {
    SCOPED_TRACE(c.name);
    const bj::value got = CloneMsg(c.in);
    ASSERT_TRUE(got.is_object());
    EXPECT_TRUE(got.get_object().empty());
  }
}

}  // namespace
}  // namespace velmora::workflows
