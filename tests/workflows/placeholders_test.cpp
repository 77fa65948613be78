#include "workflows/placeholders.hpp"

#include <optional>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/system/error_code.hpp>

#include "apierr/error.hpp"
#include "json/parse.hpp"
#include "workflows/errors.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;

const Msg& sample() {
  static const Msg m = bj::parse(R"({
    "payload": {"name": "Ada", "n": 42, "half": 42.5, "big": 1e15, "flag": true,
                "items": ["a", "b", "c"], "obj": {"b": 2, "a": 1},
                "slash": "a/b", "amp": "x&y=1", "two": "two words", "host": "ev!l.com/x",
                "quote": "say \"hi\" \\ now\u2028", "html": "<script>alert(1)</script>",
                "raw": "<b>{{ msg.payload.html }}</b>", "mail": "a@x.org",
                "mails": "a@x.org, b@y.org", "semi": "a@x.org;b@y.org", "nl": "a@x.org\nBcc: c@z",
                "url": "https://other.example/p?q=1", "empty": ""},
    "topic": "t"})");
  return m;
}

TEST(Interpolate, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"{{msg.payload.name}}", "Ada"},
      {"{{ msg.payload.name }}", "Ada"},
      {"{{  \t msg.payload.name \n }}", "Ada"},
      {"Hi {{ msg.payload.name }}, {{msg.topic}}!", "Hi Ada, t!"},
      {"{{ msg.payload.first name }}", "{{ msg.payload.first name }}"},
      {"{{ payload.name }}", "{{ payload.name }}"},
      {"{ msg.payload.name }", "{ msg.payload.name }"},
      {"{{ msg.payload.items.1 }}", "b"},
      {"{{ msg.payload.items.5 }}", ""},
      {"{{ msg.payload.missing }}", ""},
      {"{{ msg.payload.n }}/{{ msg.payload.half }}/{{ msg.payload.big }}",
       "42/42.5/1000000000000000"},
      {"{{ msg.payload.flag }}", "true"},
      {"{{ msg.payload.obj }}", R"({"a":1,"b":2})"},
      {"{{ msg.payload.raw }}", "<b>{{ msg.payload.html }}</b>"},  // not scanned again
      {"{{{ msg.payload.name }}}", "{Ada}"},
      {"{{ msg }}x", ""},  // filled in below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.in == "{{ msg }}x") {
      EXPECT_EQ(Interpolate(c.in, sample()), ValueString(sample()) + "x");
      continue;
    }
    EXPECT_EQ(Interpolate(c.in, sample()), c.want);
  }
}

TEST(InterpolateURL, EscapesForEachPlace) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"https://api.example/items/{{ msg.payload.slash }}?q={{ msg.payload.amp }}",
       "https://api.example/items/a%2Fb?q=x%26y%3D1"},
      {"https://api.example/{{ msg.payload.two }}?q={{ msg.payload.two }}",
       "https://api.example/two%20words?q=two+words"},
      {"https://api.example/p#{{ msg.payload.two }}", "https://api.example/p#two+words"},
      {"https://{{ msg.payload.host }}/x", "https://evl.comx/x"},
      {"{{ msg.payload.host }}/x", "evl.comx/x"},
      {"https://api.example/{{ msg.payload.quote }}",
       "https://api.example/say%20%22hi%22%20%5C%20now%E2%80%A8"},
      {"https://api.example/{{ msg.payload.mail }}:$&+=@~", "https://api.example/a@x.org:$&+=@~"},
      {"https://api.example/?a={{ msg.payload.mail }}", "https://api.example/?a=a%40x.org"},
      {" {{ msg.payload.url }} ", "https://other.example/p?q=1"},
      {"{{ msg.payload.url }}/more", "httpsother.examplepq1/more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(InterpolateURL(c.in, sample()), c.want);
  }
}

TEST(InterpolateHTML, EscapesTwoBracesAndInsertsThreeRaw) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"<p>{{ msg.payload.html }}</p>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"{{ msg.payload.quote }}", "say &#34;hi&#34; \\ now\u2028"},
      {"&'", "&'"},
      {"<div>{{{ msg.payload.raw }}}</div>", "<div><b>{{ msg.payload.html }}</b></div>"},
      {"{{{ msg.payload.html }}}{{ msg.payload.html }}",
       "<script>alert(1)</script>&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"{{{msg.payload.name}}} {{{ msg.payload.missing }}} {{{ msg.topic }}}", "Ada  t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(InterpolateHTML(c.in, sample()), c.want);
  }
}

TEST(InterpolateRecipients, OneAddressPerPlaceholder) {
  struct Case {
    std::string_view in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"{{ msg.payload.mail }}", "a@x.org"},
      {"team@x.org, {{ msg.payload.mail }}", "team@x.org, a@x.org"},
      {"{{ msg.payload.mails }}", nullptr},
      {"{{ msg.payload.semi }}", nullptr},
      {"{{ msg.payload.nl }}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.want) {
      EXPECT_EQ(InterpolateRecipients(c.in, sample()), c.want);
      continue;
    }
    try {
      InterpolateRecipients(c.in, sample());
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(),
                   "a placeholder in the recipient yields several addresses \u2013 only one "
                   "address per placeholder is allowed");
      EXPECT_TRUE(IsPermanent(e));
      EXPECT_FALSE(IsRetryable(e));
    }
  }
}

TEST(InterpolateForm, QueryEscapesEveryValue) {
  EXPECT_EQ(InterpolateForm("name={{ msg.payload.two }}&q={{ msg.payload.amp }}", sample()),
            "name=two+words&q=x%26y%3D1");
}

TEST(InterpolateJSON, KeepsTheBodyValid) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"n": {{ msg.payload.n }}, "s": "{{ msg.payload.n }}"})", R"({"n": 42, "s": "42"})"},
      {R"({"q": "{{ msg.payload.quote }}"})", R"({"q": "say \"hi\" \\ now\u2028"})"},
      {R"({"q": {{ msg.payload.quote }}})", R"({"q": "say \"hi\" \\ now\u2028"})"},
      {R"({"m": {{ msg.payload.missing }}, "s": "<{{ msg.payload.missing }}>"})",
       R"({"m": null, "s": "\u003c\u003e"})"},
      {R"({"o": {{ msg.payload.obj }}, "f": {{msg.payload.flag}}})",
       R"({"o": {"a":1,"b":2}, "f": true})"},
      {R"(["plain \"{{x}}\" text", "\u0041{{ msg.topic }}"])", R"(["plain \"{{x}}\" text", "At"])"},
      {R"({"{{ msg.topic }}": 1})", R"({"t": 1})"},
      {R"(["\q{{ msg.topic }}"])", R"(["\q{{ msg.topic }}"])"},  // no JSON string: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = InterpolateJSON(c.in, sample());
    EXPECT_EQ(got, c.want);
  }
  // Whatever a value holds, a member stays one member of a valid document.
  for (std::string_view key : {"quote", "html", "nl", "raw", "obj", "items"}) {
    SCOPED_TRACE(key);
    const std::string tmpl = std::string(R"({"a": "x{{ msg.payload.)") + std::string(key) +
                             R"( }}y", "b": {{ msg.payload.)" + std::string(key) + " }}}";
    boost::system::error_code ec;
    const bj::value doc = json::parse(InterpolateJSON(tmpl, sample()), ec);
    ASSERT_FALSE(ec) << InterpolateJSON(tmpl, sample());
    EXPECT_EQ(doc.as_object().size(), 2u);
    EXPECT_EQ(doc.at("a").get_string(), "x" + ValueString(sample().at("payload").at(key)) + "y");
  }
}

TEST(RedactURL, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"https://user:secret@api.example:8443/a/b?token=x#frag", "https://api.example:8443/a/b"},
      {"https://api.example/a b?key=1", "https://api.example/a%20b"},
      {"/relative/path?x=1", "/relative/path"},
      {"http://h/\x01?x=1#f", "http://h/\x01"},  // unreadable: cut at "?"
      {"no query", "no%20query"},
      {"http://[::1/x?y", "http://[::1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactURL(c.in), c.want);
  }
}

}  // namespace
TEST(TemplateValue, KeepsALonePlaceholdersKindAndInterpolatesTheRest) {
  const bj::value msg = boost::json::parse(
      R"({"payload":{"id":12,"source":"web","ok":true,"tags":["a"]},"submission":{"data":{"name":"Ada"}}})");
  struct Case {
    const char* tmpl;
    std::optional<bj::value> want;
  };
  const Case cases[] = {
      {"{{ msg.payload.id }}", bj::value(12)},
      {"  {{msg.payload.ok}}\n", bj::value(true)},
      {"{{ msg.payload.tags }}", boost::json::parse(R"(["a"])")},
      {"{{ msg }}", msg},
      {"{{ msg.payload.nothing }}", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"{{ msg.submission.data.name }} ({{ msg.payload.source }})", bj::value("Ada (web)")},
      {"#{{ msg.payload.id }}", bj::value("#12")},
      {"{{ msg.payload.id }}{{ msg.payload.id }}", bj::value("1212")},
      {"{{ msgs.payload }}", bj::value("{{ msgs.payload }}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(templateValue(c.tmpl, msg), c.want);
  }
}

}  // namespace velmora::workflows
