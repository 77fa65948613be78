/*
 * Pins the exact text the JSON writer produces, and the values and errors the decoder gives back.
 * Two helpers that append one string or one number to a buffer are checked by table, then whole
 * values go through encode. A struct takes part through its jsonFields overload, a single list of
 * its members that serves both directions: Rec is encoded in one test and decoded in another.
 * Writer is also driven call by call, once into a plain buffer and once with a sink, and both ways
 * must add up to the same text.
 */
#include "json/writer.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "json/decode.hpp"

namespace velmora::json {
namespace {

TEST(AppendString, Escaping) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string_view("\x01\x1f\b\f\x7f", 5), "\"\\u0001\\u001f\\b\\f\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"äöü €", "\"äöü €\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},        // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Plain notation holds from 1e-6 up to just below 1e21, and an exponent is used outside that
// range: 0.000001 stays plain, 1e-7 does not. Digits stop as soon as they identify the double, and
// zeros fill the rest, so 2^60, which is 1152921504606846976, is written 1152921504606847000.
TEST(AppendNumber, ShortestForms) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      // Whole numbers from 2^53 on: the shortest digits, not the binary value.
      {12345678901234567000.0, "12345678901234567000"},
      {-12345678901234567000.0, "-12345678901234567000"},
      {0x1p53, "9007199254740992"},
      {0x1p53 + 2, "9007199254740994"},
      {0x1p60, "1152921504606847000"},
      {9.999999999999999e20, "999999999999999900000"},
      {0x1p53 - 1, "9007199254740991"},
      {4503599627370495.5, "4503599627370495.5"},
      {-0.0, "-0"},
      {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"},
      {-1e-10, "-1e-10"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // JSON has no form for these values, so they must throw instead of leaving text that no parser
  // accepts.
  std::string out;
  EXPECT_THROW(appendNumber(out, std::nan("")), EncodeError);
  EXPECT_THROW(appendNumber(out, std::numeric_limits<double>::infinity()), EncodeError);
}

// The check has to descend into lists and maps alike, since one infinity at the bottom would make
// the whole value impossible to write. The huge integer is 2^64-1, which the parser holds as an
// unsigned integer and not as a double.
TEST(AllFinite, FindsAnInfinityAtAnyDepth) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    boost::json::value v;
    bool want;
  };
  const Case cases[] = {
      {"plain values", boost::json::parse(R"({"a":[1,2.5,"x",null,true,{"b":-0.0}]})"), true},
      {"top level", inf, false},
      {"not a number", nan, false},
      {"in a list", boost::json::array{1, boost::json::array{2, -inf}}, false},
      {"in a map", boost::json::object{{"a", boost::json::object{{"b", inf}}}}, false},
      {"huge integer", boost::json::parse("18446744073709551615"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allFinite(c.v), c.want);
  }
}

TEST(Writer, IntegersBeyondDoublePrecisionStayExact) {
  // 2^53+1 is the first whole number a double cannot hold; a detour through double would print
  // ...992. Integers therefore need their own path, in encode as well as in parseFirst.
  EXPECT_EQ(encode(std::int64_t{9007199254740993}), "9007199254740993");
  EXPECT_EQ(encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  auto v = parseFirst("[9007199254740993, -9223372036854775808, 1.0]");
  EXPECT_EQ(encode(v), "[9007199254740993,-9223372036854775808,1]");
}

struct Inner {
  std::string mode;
  std::string title;
};
// The pointer serves only to pick the overload by type and is never read, so it has no name.
constexpr auto jsonFields(const Inner*) {
  return std::tuple{field("mode", &Inner::mode), field("title", &Inner::title, omitEmpty)};
}

struct Rec {
  std::string zeta;
  std::int64_t alpha = 0;
  std::vector<int> list;
  std::optional<double> opt;
  bool flag = false;
  Inner inner;
  Inner flat;
  std::map<std::string, std::string> texts;
};
// The order of this tuple is the order of the output. embed gives flat no key of its own: its
// members appear directly in the outer object, so "mode" occurs there and once more inside
// "inner".
constexpr auto jsonFields(const Rec*) {
  return std::tuple{field("zeta", &Rec::zeta),
                    field("alpha", &Rec::alpha, omitEmpty),
                    field("list", &Rec::list),
                    field("opt", &Rec::opt, omitEmpty),
                    field("flag", &Rec::flag, omitEmpty),
                    field("inner", &Rec::inner),
                    embed(&Rec::flat),
                    field("texts", &Rec::texts, omitEmpty)};
}

TEST(Writer, RecordsKeepFieldOrderMapsAreSorted) {
  Rec r;
  r.zeta = "z";
  r.flat.mode = "redirect";
  // An empty list without omitEmpty is still written as [], while the zero alpha, the absent opt,
  // the false flag, the empty texts and both empty titles vanish.
  EXPECT_EQ(encode(r), R"({"zeta":"z","list":[],"inner":{"mode":""},"mode":"redirect"})");
  r.alpha = 3;
  r.opt = 0.0;  // present, so written although zero
  r.flag = true;
  r.list = {1, 2};
  r.texts = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(encode(r),
            R"({"zeta":"z","alpha":3,"list":[1,2],"opt":0,"flag":true,"inner":{"mode":""},)"
            R"("mode":"redirect","texts":{"a":"1","b":"2"}})");
  // Generic objects have no declared order to keep, so their keys are sorted at both levels: z, a,
  // m goes in and a, m, z comes out.
  boost::json::object o{{"z", 1}, {"a", boost::json::object{{"y", 1}, {"b", 2}}}, {"m", nullptr}};
  EXPECT_EQ(encode(o), R"({"a":{"b":2,"y":1},"m":null,"z":1})");
}

struct Stored {
  int id = 0;
  Raw draft;
};
constexpr auto jsonFields(const Stored*) {
  return std::tuple{field("id", &Stored::id), field("draft", &Stored::draft, omitEmpty)};
}

// Stored JSON goes out as the value it holds, in its own member order; a text
// that is no JSON never reaches the answer.
TEST(Writer, StoredJSONIsWrittenAsItsValue) {
  // A Raw without text counts as empty, so omitEmpty drops the key.
  Stored s{1, {}};
  EXPECT_EQ(encode(s), R"({"id":1})");
  s.draft.text = R"({"z":[1,"\u003c"],"a":null})";
  EXPECT_EQ(encode(s), R"({"id":1,"draft":{"z":[1,"\u003c"],"a":null}})");
  s.draft.text = R"({"z":)";
  EXPECT_THROW(encode(s), EncodeError);
}

// Kept JSON texts go to the sink in their place, commas set around them,
// so the buffer and the sink together make the text a plain writer makes.
TEST(Writer, SharedTextsGoToTheSinkInPlace) {
  const auto kept = std::make_shared<const std::string>(R"({"n":1})");
  // The kept text stands once as a member value, once first in a list and once after a number, so
  // each place has a different need for commas.
  const auto writeAll = [&kept](Writer& w) {
    w.beginObject();
    w.key("a");
    w.shared(kept);
    w.key("b");
    w.beginArray();
    w.shared(kept);
    w.integer(2);
    w.shared(kept);
    w.endArray();
    w.endObject();
  };
  std::string plain;
  Writer copying(plain);
  writeAll(copying);
  EXPECT_EQ(plain, R"({"a":{"n":1},"b":[{"n":1},2,{"n":1}]})");

  // The sink takes what the buffer holds so far, then the kept text itself.
  std::string buffer, whole;
  int handed = 0;
  // Emptying the buffer before adding the kept text keeps the order. The three calls find {"a":
  // then ,"b":[ then ,2, in it, so commas must come out right although the earlier text is gone.
  Writer sharing(buffer, [&](std::shared_ptr<const std::string> t) {
    EXPECT_EQ(t, kept);
    whole += std::exchange(buffer, {});
    whole += *t;
    ++handed;
  });
  writeAll(sharing);
  // What follows the last kept text, here ]}, reaches no sink call and must be added by the owner
  // of the buffer.
  whole += buffer;
  EXPECT_EQ(handed, 3);
  EXPECT_EQ(whole, plain);
}

// Keys match without regard to case, unknown keys are skipped, and whatever follows the first
// complete value is ignored. The outer "mode" lands in flat because that member is embedded.
TEST(Decode, KeysNullsAndTypes) {
  Rec r;
  r.zeta = "keep";
  r.alpha = 7;
  r.list = {9};
  decode(R"({"ZETA":"folded","zeta":"exact","alpha":null,"list":null,"unknown":[1,{}],)"
         R"("mode":"message","Inner":{"Title":"t"}} trailing garbage)",
         r);
  EXPECT_EQ(r.zeta, "exact");   // keys apply in order, so the later variant wins
  EXPECT_EQ(r.alpha, 7);        // null leaves a plain value as it was
  EXPECT_TRUE(r.list.empty());  // null makes a list absent
  EXPECT_EQ(r.flat.mode, "message");
  EXPECT_EQ(r.inner.title, "t");

  struct Case {
    std::string_view in;
    std::string_view wantError;  // empty: accepted
  };
  // The integer cases sit at the edges of int64: 9223372036854775808 is one above the maximum and
  // refused, while -9223372036854775808 is the minimum and accepted. A bare null is accepted for a
  // whole record.
  const Case cases[] = {
      {R"({"alpha":1.5})", "cannot read number as integer"},
      {R"({"alpha":"1"})", "cannot read string as integer"},
      {R"({"alpha":9223372036854775808})", "cannot read number as integer"},
      {R"({"flag":1})", "cannot read number as boolean"},
      {R"({"list":{}})", "cannot read object as array"},
      {R"({"zeta":1})", "cannot read number as string"},
      {R"([1])", "cannot read array as object"},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"zeta":)", "unexpected end of JSON input"},
      {"null", ""},
      {R"({"alpha":-9223372036854775808})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Rec x;
    if (c.wantError.empty()) {
      EXPECT_NO_THROW(decode(c.in, x));
      continue;
    }
    try {
      decode(c.in, x);
      // Reached only if decode returned; an exception of another type would pass the handler below
      // and fail the test too.
      ADD_FAILURE() << "accepted";
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string_view(e.what()), c.wantError);
    }
  }
  EXPECT_THROW(parseFirst("{x}"), DecodeError);
}

}  // namespace
}  // namespace velmora::json
