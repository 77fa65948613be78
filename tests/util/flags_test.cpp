/*
 * Runs argument lists through a small flag set and checks the result, the values, the leftover
 * arguments and the text written. parse() builds a new set for each list, so no value carries over
 * from one case to the next. The other tests look at the usage text and at the accepted spellings
 * of true and false.
 */
#include "util/flags.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

// What one parse left behind, copied out because the flag set and the stream end with parse().
struct Parsed {
  FlagSet::Result result;
  std::string addr;
  std::string token;
  bool headless = false;
  std::vector<std::string> rest;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("velmora");
  // The set writes through these pointers, so p must outlive the call to flags.parse().
  flags.text("addr", &p.addr, ":8085", "listen address");
  flags.text("create-token", &p.token, "", "create an API token");
  flags.boolean("headless", &p.headless, false, "no admin on this instance");
  std::ostringstream err;
  p.result = flags.parse(args, err);
  p.rest = flags.rest();
  p.err = err.str();
  return p;
}

TEST(FlagSet, Forms) {
  using R = FlagSet::Result;
  struct Case {
    std::vector<std::string> args;
    R result;
    std::string addr;
    bool headless;
    std::vector<std::string> rest;
  };
  // Flags end at the first plain argument: after "serve", "-headless" lands in rest. "--" ends
  // them too and is dropped, while a lone "-" counts as a plain argument and is kept. A boolean
  // takes a value only after "=", so "false" in the next argument stays in rest.
  const Case cases[] = {
      {{}, R::ok, ":8085", false, {}},
      {{"-addr", ":9000"}, R::ok, ":9000", false, {}},
      {{"--addr", ":9000"}, R::ok, ":9000", false, {}},
      {{"-addr=:9000"}, R::ok, ":9000", false, {}},
      {{"--addr="}, R::ok, "", false, {}},
      {{"-addr", "-headless"}, R::ok, "-headless", false, {}},  // a text flag takes the next
      {{"-headless"}, R::ok, ":8085", true, {}},
      {{"--headless=true"}, R::ok, ":8085", true, {}},
      {{"-headless=T"}, R::ok, ":8085", true, {}},
      {{"-headless=1"}, R::ok, ":8085", true, {}},
      {{"-headless", "-headless=False"}, R::ok, ":8085", false, {}},
      {{"-headless=yes"}, R::error, ":8085", false, {}},
      {{"-headless", "false"}, R::ok, ":8085", true, {"false"}},  // not a value of the flag
      {{"serve", "-headless"}, R::ok, ":8085", false, {"serve", "-headless"}},
      {{"--", "-headless"}, R::ok, ":8085", false, {"-headless"}},
      {{"-", "-headless"}, R::ok, ":8085", false, {"-", "-headless"}},
      {{"-nope"}, R::error, ":8085", false, {}},
      {{"-addr"}, R::error, ":8085", false, {}},
      {{"---addr=x"}, R::error, ":8085", false, {}},
      {{"-=x"}, R::error, ":8085", false, {}},
      {{"-h"}, R::help, ":8085", false, {}},
      {{"--help"}, R::help, ":8085", false, {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.result, c.result);
    // After help or an error only the usage text is checked; the other columns of those rows are
    // not compared.
    if (c.result != R::ok) {
      EXPECT_NE(p.err.find("Usage of velmora:"), std::string::npos);
      continue;
    }
    EXPECT_EQ(p.addr, c.addr);
    EXPECT_EQ(p.headless, c.headless);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

TEST(FlagSet, ErrorNamesTheFlagAndListsAll) {
  const Parsed p = parse({"-nope"});
  EXPECT_EQ(p.err.substr(0, p.err.find('\n')), "flag provided but not defined: -nope");
  // A text flag shows the word "string" and its quoted default. The boolean below shows neither,
  // as its default is false.
  EXPECT_NE(p.err.find("  -addr string\n    \tlisten address (default \":8085\")\n"),
            std::string::npos);
  EXPECT_NE(p.err.find("  -headless\n    \tno admin on this instance\n"), std::string::npos);
}

TEST(FlagSet, TruthValues) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // Starts at the opposite value, so the check proves that parseBool wrote to it.
    bool v = false;
    EXPECT_TRUE(FlagSet::parseBool(t, v)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    bool v = true;
    EXPECT_TRUE(FlagSet::parseBool(f, v)) << f;
    EXPECT_FALSE(v) << f;
  }
  // Case is not simply ignored: "tRUE" is refused though "true", "TRUE" and "True" pass.
  for (const char* bad : {"", "yes", "tRUE", "2", "on"}) {
    bool v = false;
    EXPECT_FALSE(FlagSet::parseBool(bad, v)) << bad;
  }
}

}  // namespace
}  // namespace velmora::util
