/*
 * Checks how handlers' results and failures become JSON answers, and how path ids, content types
 * and JSON bodies are read. Handlers run in-process, mostly through `run`, and are judged by the
 * recorded status, headers, body and closed mark. A failure may be passed to storeErr or thrown
 * out of the handler; both ways must lead to the same answer. Tests that look at the log create
 * their LogCapture before the handler runs, since the lines are written during the call.
 */
#include "http/respond.hpp"

#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "http/inprocess.hpp"
#include "http/router.hpp"
#include "util/log_capture.hpp"

namespace velmora::http {
namespace {

// Without a call of its own the handler gets a plain GET, as the "GET (unrouted)" line in the
// ServeGuarded test shows.
Recorded run(const Handler& h, Call c = {}) { return dispatchInProcess(h, std::move(c)); }

TEST(WriteCode, FurtherValuesArePairs) {
  struct Case {
    std::string name;
    Handler write;
    std::string want;
  };
  // Values are paired by position before names are checked. In 5, "x", "max", 10 the pair (5, "x")
  // is dropped because 5 is no name, and ("max", 10) stays; dropping only the 5 would have paired
  // "x" with "max". A last value without a partner is dropped too, and with no pair left the
  // answer has no `params` at all.
  const Case cases[] = {
      {"none", [](Response& r, Request&) { writeCode(r, 400, "x.y", "msg"); },
       R"({"code":"x.y","error":"msg"})"},
      {"pair", [](Response& r, Request&) { writeCode(r, 400, "x.y", "msg", "max", 10); },
       R"({"code":"x.y","error":"msg","params":{"max":10}})"},
      {"name alone", [](Response& r, Request&) { writeCode(r, 400, "x.y", "msg", "max"); },
       R"({"code":"x.y","error":"msg"})"},
      {"pair led by a number",
       [](Response& r, Request&) { writeCode(r, 400, "x.y", "msg", 5, "x", "max", 10); },
       R"({"code":"x.y","error":"msg","params":{"max":10}})"},
      {"odd one out",
       [](Response& r, Request&) { writeCode(r, 400, "x.y", "msg", "max", 10, "min"); },
       R"({"code":"x.y","error":"msg","params":{"max":10}})"},
      {"only skipped pairs", [](Response& r, Request&) { writeCode(r, 400, "x.y", "msg", 1, 2); },
       R"({"code":"x.y","error":"msg"})"},
      {"later name wins",
       [](Response& r, Request&) {
         writeCode(r, 400, "x.y", "msg", "a", std::string("one"), "a", true);
       },
       R"({"code":"x.y","error":"msg","params":{"a":true}})"},
      {"values of any JSON form",
       [](Response& r, Request&) {
         writeCode(r, 422, "x.y", "<b>", "list", std::vector<int>{1, 2}, "f", 1.5);
       },
       R"({"code":"x.y","error":"\u003cb\u003e","params":{"f":1.5,"list":[1,2]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Recorded r = run(c.write);
    EXPECT_EQ(r.body, c.want + "\n");
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(WriteJSON, MapKeysInByteOrderAndLineFeed) {
  // The bytes decide the order: B is 0x42 and a is 0x61, so "B" comes before "a" and "b".
  const Recorded r = run([](Response& res, Request&) {
    writeJSON(res, 201, std::map<std::string, int>{{"b", 2}, {"B", 1}, {"a", 3}});
  });
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"B\":1,\"a\":3,\"b\":2}\n");
}

TEST(WriteJSON, ValueWithoutJSONFormEndsTheBodyAndIsLogged) {
  util::LogCapture log;
  // The call goes through a router so that the log line names the pattern with {id} instead of the
  // path with its 7.
  Router mux;
  mux.handle("GET /api/v1/forms/{id}/stats", [](Response& res, Request&) {
    writeJSON(
        res, 200,
        std::map<std::string, double>{{"a", 1}, {"b", std::numeric_limits<double>::infinity()}});
  });
  Call c;
  c.target = "/api/v1/forms/7/stats";
  const Recorded r = run([&mux](Response& res, Request& req) { mux.dispatch(res, req); }, c);
  EXPECT_EQ(r.status, 200);
  // Infinity has no JSON form and is met only after "a" was written. The status stays 200 and the
  // body stops after the second key, so the log line is what records the failure.
  EXPECT_EQ(r.body, "{\"a\":1,\"b\":\n");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"http: answer to GET /api/v1/forms/{id}/stats "
                                                  "cut short: json: unsupported number value"});
}

// The text of another area's coded error type.
struct EngineError : std::runtime_error, apierr::coded {
  EngineError() : std::runtime_error("node failed") {}
  std::string ErrorCode() const override { return "flowNode.failed"; }
  // Without parameters the answer leaves out `params`, as the expected body for this error shows.
  std::optional<apierr::ParamMap> ErrorParams() const override { return std::nullopt; }
};

TEST(StoreErr, StatusByCode) {
  struct Case {
    std::string name;
    // An exception_ptr holds whatever was thrown, even the int 42, so the same row can be handed
    // to storeErr and rethrown from a handler.
    std::exception_ptr err;
    int status;
    std::string body;
  };
  // The code decides the status: not found gives 404, a taken user name or form key 409, and the
  // other codes here 400, a taken e-mail address among them. Wrapping puts text in front of the
  // message but keeps the code. An error without a code gives 500 with a fixed text, so the path
  // in "open /secret/path: denied" does not reach the client.
  const Case cases[] = {
      {"not found", std::make_exception_ptr(apierr::Error("common.notFound", "not found")), 404,
       R"({"code":"common.notFound","error":"not found"})"},
      {"wrapped not found",
       std::make_exception_ptr(apierr::wrap(
           "load form: ", std::make_exception_ptr(apierr::Error("common.notFound", "not found")))),
       404, R"({"code":"common.notFound","error":"load form: not found"})"},
      {"user name taken",
       std::make_exception_ptr(apierr::Error("user.usernameTaken", "username already taken")), 409,
       R"({"code":"user.usernameTaken","error":"username already taken"})"},
      {"form key taken", std::make_exception_ptr(apierr::Error("form.keyTaken", "key taken")), 409,
       R"({"code":"form.keyTaken","error":"key taken"})"},
      {"e-mail taken",
       std::make_exception_ptr(apierr::Error("user.emailTaken", "e-mail already in use")), 400,
       R"({"code":"user.emailTaken","error":"e-mail already in use"})"},
      {"other area's coded error", std::make_exception_ptr(EngineError()), 400,
       R"({"code":"flowNode.failed","error":"node failed"})"},
      {"plain error", std::make_exception_ptr(std::runtime_error("open /secret/path: denied")), 500,
       R"({"code":"common.internalError","error":"internal error"})"},
      {"not an exception", std::make_exception_ptr(42), 500,
       R"({"code":"common.internalError","error":"internal error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Recorded r = run([&](Response& res, Request&) { storeErr(res, c.err); });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
    // The same answer when the error escapes the handler instead.
    const Recorded thrown = run([&](Response&, Request&) { std::rethrow_exception(c.err); });
    EXPECT_EQ(thrown.status, c.status);
    EXPECT_EQ(thrown.body, c.body + "\n");
  }
}

TEST(ServeGuarded, LogsTheCauseOfEvery500Once) {
  // Each route fails in its own way; the paths below carry a link token and
  // the requests a secret header and body, none of which may reach the log.
  Router mux;
  // This handler does not throw but answers through storeErr; the resulting 500 must be logged all
  // the same.
  mux.handle("GET /api/v1/tokens", [](Response& res, Request&) {
    storeErr(res, std::runtime_error("database disk image is malformed"));
  });
  mux.handle("POST /api/v1/public/polls/{token}/votes", [](Response&, Request&) {
    throw apierr::wrap("save vote: ",
                       std::make_exception_ptr(std::runtime_error("disk I/O error")));
  });
  // Both messages must end up in a single log line, as "first second".
  mux.handle("GET /joined", [](Response&, Request&) {
    throw apierr::join({std::make_exception_ptr(std::runtime_error("first")),
                        std::make_exception_ptr(std::runtime_error("second"))});
  });
  mux.handle("GET /odd", [](Response&, Request&) { throw 42; });
  mux.handle("GET /coded", [](Response& res, Request&) {
    storeErr(res, apierr::Error("common.notFound", "not found"));
  });
  mux.handle("GET /refused", [](Response&, Request&) { throw HttpError(400, "x.bad", "bad"); });
  // A handler that calls the application in-process: each 500 is logged by
  // the boundary that answers it, with its own request.
  mux.handle("GET /outer", [&mux](Response& res, Request&) {
    Call inner;
    inner.target = "/api/v1/tokens";
    const Recorded r =
        dispatchInProcess([&mux](Response& w, Request& q) { mux.dispatch(w, q); }, inner);
    // Passes the inner 500 on as a bare status. The inner call has already logged the cause, so
    // the outer answer must not add a second line; the table expects one line, with the inner
    // request's route.
    res.setStatus(r.status);
  });
  const Handler serve = [&mux](Response& res, Request& req) { mux.dispatch(res, req); };

  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> wantLog;
  };
  // The expected lines show the route pattern in place of the path, so the token in the vote URL
  // is absent, as is the query of the first row. Answers below 500 log nothing.
  const Case cases[] = {
      {"GET",
       "/api/v1/tokens?secret=q1",
       {"http: 500 on GET /api/v1/tokens: database disk image is malformed"}},
      {"POST",
       "/api/v1/public/polls/tok3nS3cret/votes",
       {"http: 500 on POST /api/v1/public/polls/{token}/votes: save vote: disk I/O error"}},
      {"GET", "/joined", {"http: 500 on GET /joined: first second"}},
      {"GET", "/odd", {"http: 500 on GET /odd: a value that is no error"}},
      {"GET", "/outer", {"http: 500 on GET /api/v1/tokens: database disk image is malformed"}},
      {"GET", "/coded", {}},
      {"GET", "/refused", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A new capture for each row, so that lines from an earlier row cannot count towards this one.
    util::LogCapture log;
    Call call;
    call.method = c.method;
    call.target = c.target;
    call.headers = {{"Authorization", "Bearer hdrS3cret"}};
    call.body = R"({"answer":"bodyS3cret"})";
    const Recorded r = run(serve, call);
    // Ties the two together: a row must answer 500 exactly when it expects a log line.
    EXPECT_EQ(r.status == 500, !c.wantLog.empty());
    EXPECT_EQ(log.lines(), c.wantLog);
  }

  // Without a route the line says so rather than guessing at the path.
  util::LogCapture log;
  run([](Response&, Request&) { throw std::runtime_error("front failed"); });
  EXPECT_EQ(log.lines(), std::vector<std::string>{"http: 500 on GET (unrouted): front failed"});
}

TEST(ServeGuarded, ErrorAnswerReplacesWhatTheHandlerBegan) {
  // These headers and the four bytes of CSV must be gone from the error answer. A
  // Content-Disposition left behind would make a browser save the error as x.csv.
  const Recorded r = run([](Response& res, Request&) {
    res.headers().set("Content-Disposition", "attachment; filename=x.csv");
    res.headers().set("Content-Type", "text/csv");
    res.write("a,b\n");
    throw HttpError(400, "x.bad", "bad", std::nullopt, true);
  });
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.headers.has("Content-Disposition"));
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"code\":\"x.bad\",\"error\":\"bad\"}\n");
  EXPECT_TRUE(r.closed);
}

TEST(PathID, Values) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  // One leading plus and leading zeros are accepted, and digits are read as decimal, so "007" is
  // 7. Zero and negative numbers are refused. The largest 64-bit value passes, while one more is
  // refused instead of wrapping around.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"-0", std::nullopt},
      {"7a", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-7", std::nullopt},
      {" 7", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<std::int64_t> got;
    const Recorded r = run([&](Response& res, Request& req) {
      req.setPathValue("id", c.in);
      got = pathID(req, "id");
      // Reached only with a valid id: for a bad one pathID throws, and the exception becomes the
      // 400 checked below. `got` is then still empty, so it must not be read before that call.
      writeJSON(res, 200, *got);
    });
    if (c.want) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "{\"code\":\"common.invalidID\",\"error\":\"invalid id\"}\n");
    }
  }
}

TEST(IsJSON, ContentTypes) {
  struct Case {
    // No value means the header is absent, while "" means it is present but empty.
    std::optional<std::string> type;
    std::string body;
    bool chunked;
    bool want;
  };
  // A missing or empty type is accepted only when there is no body. A chunked request counts as
  // having one even if it turns out empty. The media type is compared whole, without regard to
  // case, surrounding blanks or parameters, so "application/jsonx" does not pass for sharing its
  // beginning.
  const Case cases[] = {
      {std::nullopt, "", false, true},
      {"", "", false, true},
      {std::nullopt, "{}", false, false},
      {std::nullopt, "", true, false},
      {"application/json", "{}", false, true},
      {"application/json; charset=utf-8", "{}", false, true},
      {"APPLICATION/JSON", "{}", false, true},
      {"  application/json ;charset=utf-8", "{}", true, true},
      {"text/plain", "{}", false, false},
      {"application/json-patch+json", "{}", false, false},
      {"application/jsonx", "{}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)") + (c.chunked ? " chunked" : ""));
    Call call;
    call.method = "POST";
    if (c.type) call.headers.emplace_back("Content-Type", *c.type);
    call.body = c.body;
    call.chunked = c.chunked;
    EXPECT_EQ(isJSON(makeRequest(std::move(call))), c.want);
  }
}

struct Target {
  std::string name;
  int count = 0;
  std::optional<std::vector<std::string>> tags;
};
// The pointer only selects this overload for Target; it has no name and is not read.
constexpr auto jsonFields(const Target*) {
  return std::tuple{json::field("name", &Target::name), json::field("count", &Target::count),
                    json::field("tags", &Target::tags)};
}

struct Decoded {
  Recorded answer;
  Target target;
  std::uint64_t bodyRead = 0;
};

Decoded decodeCall(std::string body, std::optional<std::string> type = "application/json",
                   std::uint64_t limit = kMaxJSONBody) {
  Decoded d;
  // A mark that shows whether decoding touched the member: a `null` body or one with only unknown
  // keys must leave "before" in place.
  d.target.name = "before";
  Call call;
  call.method = "POST";
  if (type) call.headers.emplace_back("Content-Type", *type);
  call.body = std::move(body);
  d.answer = run(
      [&](Response& res, Request& req) {
        decode(res, req, d.target, limit);
        d.bodyRead = req.bodyRead();
        // The handler's own status for success, which tells a decoded body apart from the refusals
        // with 400 and 415.
        res.setStatus(204);
      },
      std::move(call));
  return d;
}

TEST(Decode, Bodies) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> type;
    int status;
    std::string wantName;   // of the target, on success
    std::string wantError;  // the `error` parameter, on 400
  };
  // Decoding ends with the first complete value, so the text after the first object is ignored.
  // Keys match without regard to case and are applied in order: "name" sets "exact", then "NAME"
  // replaces it with "folded". In the 400 rows an empty wantError means that the reason is not
  // compared.
  const Case cases[] = {
      {"object", R"({"name":"a","count":3})", "application/json", 204, "a", ""},
      {"trailing data", R"({"name":"a"} and then {"name":"b"})", "application/json", 204, "a", ""},
      {"unknown keys", R"({"other":1})", "application/json", 204, "before", ""},
      {"null body", "null", "application/json", 204, "before", ""},
      {"key in other case", R"({"NAME":"c"})", "application/json", 204, "c", ""},
      {"later variant overwrites", R"({"name":"exact","NAME":"folded"})", "application/json", 204,
       "folded", ""},
      {"empty without type", "", std::nullopt, 400, "", "unexpected end of JSON input"},
      {"empty", "", "application/json", 400, "", "unexpected end of JSON input"},
      {"incomplete", R"({"name":)", "application/json", 400, "", "unexpected end of JSON input"},
      {"wrong type", R"({"count":"x"})", "application/json", 400, "",
       "cannot read string as integer"},
      {"not JSON at all", "hello", "application/json", 400, "", ""},
      {"text/plain", "{}", "text/plain", 415, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decodeCall(c.body, c.type);
    EXPECT_EQ(d.answer.status, c.status);
    if (c.status == 204) {
      EXPECT_EQ(d.target.name, c.wantName);
    }
    if (c.status == 415) {
      EXPECT_EQ(d.answer.body,
                "{\"code\":\"common.jsonRequired\",\"error\":\"Content-Type must be "
                "application/json\"}\n");
    }
    if (c.status == 400) {
      const auto body = json::parseFirst(d.answer.body).as_object();
      EXPECT_EQ(body.at("code"), "common.invalidJSON");
      const std::string why(body.at("params").at("error").as_string());
      // The readable message has to repeat the reason given in the parameter, whatever that reason
      // is.
      EXPECT_EQ(body.at("error").as_string(), "invalid JSON: " + why);
      if (!c.wantError.empty()) {
        EXPECT_EQ(why, c.wantError);
      }
      // Bad JSON within the size limit leaves the connection open; only a body over the limit
      // closes it.
      EXPECT_FALSE(d.answer.closed);
    }
  }
}

// A body of exactly `size` bytes: one object whose string fills it.
std::string objectOfSize(std::size_t size) {
  // Head and tail take 9 and 2 bytes, so `size` must be at least 11, or the subtraction below
  // would wrap around. This is also the 11 that the size check of the name subtracts.
  const std::string head = R"({"name":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(Decode, SizeLimit) {
  {
    SCOPED_TRACE("exactly the limit");
    const Decoded d = decodeCall(objectOfSize(kMaxJSONBody));
    EXPECT_EQ(d.answer.status, 204);
    EXPECT_EQ(d.target.name.size(), kMaxJSONBody - 11);
    EXPECT_FALSE(d.answer.closed);
  }
  {
    SCOPED_TRACE("a value that only the end of the body completes");
    // A number has no closing character, so the 7 is known to be complete only when the body ends.
    // At the limit it is the last byte allowed and is read. One space more puts it past the limit:
    // the answer is 400, `got` keeps its 0 and the connection closes.
    for (const std::size_t size : {kMaxJSONBody, kMaxJSONBody + 1}) {
      std::int64_t got = 0;
      Call call;
      call.method = "POST";
      call.headers.emplace_back("Content-Type", "application/json");
      call.body = std::string(size - 1, ' ') + "7";
      const Recorded r = run(
          [&](Response& res, Request& req) {
            decode(res, req, got);
            res.setStatus(204);
          },
          std::move(call));
      EXPECT_EQ(r.status, size == kMaxJSONBody ? 204 : 400);
      EXPECT_EQ(got, size == kMaxJSONBody ? 7 : 0);
      EXPECT_EQ(r.closed, size != kMaxJSONBody);
    }
  }
  {
    SCOPED_TRACE("incomplete at the limit");
    const Decoded d = decodeCall(objectOfSize(kMaxJSONBody + 1));
    EXPECT_EQ(d.answer.status, 400);
    const auto body = json::parseFirst(d.answer.body).as_object();
    EXPECT_EQ(body.at("code"), "common.invalidJSON");
    // The reason must name the size, not the cut-off JSON, although the object also lacks its last
    // byte at the limit.
    EXPECT_EQ(body.at("params").at("error"), "http: request body too large");
    EXPECT_TRUE(d.answer.closed);
  }
  {
    SCOPED_TRACE("2 MiB whose first value ends early");
    // The object is complete after 16 bytes and the rest is blanks, so decoding must succeed
    // without waiting for the end; the bound of 1 MiB below leaves room for reading ahead.
    const Decoded d = decodeCall(R"({"name":"early"})" + std::string(2 << 20, ' '));
    EXPECT_EQ(d.answer.status, 204);
    EXPECT_EQ(d.target.name, "early");
    EXPECT_LT(d.bodyRead, 1u << 20);  // only what the value needed
  }
  {
    SCOPED_TRACE("another limit");
    // The limit given by the caller takes the place of the default, and again its exact size still
    // passes.
    EXPECT_EQ(decodeCall(objectOfSize(100), "application/json", 100).answer.status, 204);
    EXPECT_EQ(decodeCall(objectOfSize(101), "application/json", 100).answer.status, 400);
  }
}

}  // namespace
}  // namespace velmora::http
