// The visitor's booking road in process on a real server: the page data and
// the page, the checks of a booking with its limits, the booking lock under
// parallel bookers, the attached form's answers, the booking mails through a
// real SMTP server, and the workflow starts written with the booking.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "assets/tree.hpp"
#include "http/inprocess.hpp"
#include "ics_reader.hpp"
#include "json_order.hpp"
#include "server/booking/booking.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "server_testing.hpp"
#include "smtp_peer.hpp"
#include "store/store.hpp"
#include "util/log_capture.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
using boost::json::value;

// 2026-05-28 in the morning, weeks before every date below.
constexpr std::int64_t kStart = 1'780'000'000'000;

// One option of one place with a timed date and an all-day date over three
// days (Friday to Sunday).
constexpr std::string_view kOneOption =
    R"([{"id":"a_talk","name":"Talk","source":"fixed","capacity":1,"slots":[)"
    R"({"id":"t_one","date":"2026-07-06","start":"10:00","end":"10:30"},)"
    R"({"id":"t_days","date":"2026-07-10","end_date":"2026-07-12"}]}])";

// Builds the one-option list that the tests pass to page(), with the same a_talk and t_one that
// booking() asks for. A zero maxSeats or form, or an empty meeting, leaves its member out
// altogether, so optionOf(1, 0) describes an option that says nothing about seats per booking, a
// form or a meeting.
std::string optionOf(int capacity, int maxSeats, std::int64_t form = 0,
                     std::string_view meeting = "") {
  object t{{"id", "a_talk"},
           {"name", "Talk"},
           {"source", "fixed"},
           {"capacity", capacity},
           {"slots",
            array{object{
                {"id", "t_one"}, {"date", "2026-07-06"}, {"start", "10:00"}, {"end", "10:30"}}}}};
  if (maxSeats > 0) t["max_seats"] = maxSeats;
  if (form != 0) t["form"] = form;
  if (!meeting.empty()) t["meeting_url"] = meeting;
  return boost::json::serialize(array{t});
}

// PageWithShareTags relies on this text twice: the title is replaced by a page's name when the key
// is known, and the whole text must come back byte for byte when it is not.
constexpr const char* kPageHTML =
    "<!doctype html>\n<html>\n<head>\n    <title>Booking</title>\n</head>\n"
    "<body><main id=\"page\"></main></body>\n</html>\n";
const assets::File kFiles[] = {{"booking.html", kPageHTML}};

// The public base has to be in the Config before the server is built, so fixtures hand this to
// their base constructor instead of setting it later.
Config withBase(std::string base) {
  Config cfg;
  cfg.PublicURL = std::move(base);
  return cfg;
}

// One server, store and hand-set clock per test. The helpers build valid input, and a test changes
// just the part it is about: page() stores a page, booking() makes a body that it accepts, and
// book() or pageData() sends the request in process.
class BookRoadTest : public ::testing::Test {
 protected:
  explicit BookRoadTest(Config cfg = {}) : ts(clock, std::move(cfg)) {}

  store::Store& st() { return ts.store(); }
  Server& srv() { return ts.server(); }

  // Without a key, the page gets the next number, such as page-1, so a test can make several. The
  // page is read back after the insert, so the caller holds what the store holds, with the ID that
  // tokens, counters and flows need.
  store::BookingPage page(std::string types = std::string(kOneOption), std::string settings = "{}",
                          std::string key = "", std::string lang = "en") {
    store::BookingPage p;
    p.Key = key.empty() ? "page-" + std::to_string(++made) : std::move(key);
    p.Name = "Consultation";
    p.Description = "Half an hour";
    p.TimeZone = "Europe/Berlin";
    p.Lang = std::move(lang);
    p.Types.text = std::move(types);
    p.Settings.text = std::move(settings);
    st().CreateBookingPage(p);
    return st().GetBookingPage(p.ID);
  }

  // A start token is bound to one page and carries its time. The default age of 5 seconds passes
  // the check for bookings sent too fast; an age of 1 second is refused. The clock is set by hand,
  // so neither depends on how fast the test runs.
  std::string started(const store::BookingPage& p, std::chrono::milliseconds age = 5s) {
    return srv().startToken(bookingStartScope(p.ID), clock.now() - age);
  }

  // Members of extra replace the defaults of the same name and are added otherwise. Passing
  // {"slot", "t_gone"} thus changes the date, while {"seats", 2} adds a member that the default
  // body leaves out.
  object booking(const store::BookingPage& p, object extra = {}) {
    object b{{"started", started(p)},
             {"type", "a_talk"},
             {"slot", "t_one"},
             {"name", "Ann"},
             {"email", "ann@example.org"}};
    for (auto& kv : extra) b[kv.key()] = kv.value();
    return b;
  }

  // The address matters because the limits count by it. Tests that send many bookings pass a
  // different one per booker, otherwise a 429 could stand in for the answer they are looking for.
  http::Recorded book(const store::BookingPage& p, const object& body,
                      std::string ip = "10.0.0.1") {
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/public/booking-pages/" + p.Key + "/bookings";
    c.headers = {{"Content-Type", "application/json"}};
    c.body = boost::json::serialize(body);
    c.remoteIP = std::move(ip);
    return ts.call(std::move(c));
  }

  // The query is appended as given, so it has to bring its own question mark. With ?reload=1 the
  // request is answered as usual but not counted as a view.
  http::Recorded pageData(const std::string& key, const std::string& query = "",
                          std::string ip = "10.0.0.1") {
    http::Call c;
    c.target = "/api/v1/public/booking-pages/" + key + query;
    c.remoteIP = std::move(ip);
    return ts.call(std::move(c));
  }

  // Sums N instead of counting rows, since one row can stand for several events. The date range is
  // wide enough to take in the day of the test clock, so the figure is the page's total.
  std::int64_t schedCount(std::int64_t pageID, std::string_view event) {
    store::SchedFilter f;
    f.Kind = "booking";
    f.RefID = pageID;
    f.From = "2000-01-01";
    f.To = "2100-01-01";
    std::int64_t n = 0;
    for (const store::SchedRow& r : st().SchedRows(f)) {
      if (r.Event == event) n += r.N;
    }
    return n;
  }

  // The form has one required text field, topic. A booking on a page with this form therefore
  // needs an answer for it, and an empty answers object is refused. The form is published at once
  // with the draft time that CreateForm returned.
  std::int64_t attachableForm(const std::string& key) {
    const std::string def =
        R"({"settings":{"usage":"poll"},"steps":[{"id":"s1","name":"One","fields":[)"
        R"({"id":"topic","type":"text","key":"topic","label":"Topic","required":true}]}],)"
        R"("thanks":{"mode":"message"}})";
    const store::Form f = st().CreateForm(key, key, def, "ann");
    st().PublishForm(f.ID, def, f.DraftUpdatedAt, "ann");
    return f.ID;
  }

  // Stores a start node of the given type wired to a debug node. The start node's config is what
  // decides which bookings or submissions start the flow, so the tests vary that and the enabled
  // flag.
  store::Flow flow(const std::string& startType, const value& config, bool enabled = true) {
    const object start{{"id", "s"}, {"type", startType}, {"config", config}};
    const object debug{{"id", "d"}, {"type", "debug"}, {"config", object{}}};
    store::Flow f;
    f.Name = "flow " + std::to_string(++made);
    f.Enabled = enabled;
    f.Graph.text = boost::json::serialize(
        object{{"nodes", array{start, debug}},
               {"wires", array{object{{"from", "s"}, {"out", 0}, {"to", "d"}}}}});
    st().CreateFlow(f);
    return f;
  }

  // Gives the messages of the jobs written for a flow. The tests read what a booking has queued
  // from here; no workflow has to run for it.
  std::vector<object> jobs(const store::Flow& f) {
    std::vector<object> out;
    for (const store::FlowJob& j : st().FlowJobs(f.ID)) {
      out.push_back(boost::json::parse(j.Msg.text).as_object());
    }
    return out;
  }

  // Has to stay declared before ts: members are built in this order, and ts takes the clock in its
  // constructor.
  testing::ManualClock clock{kStart};
  testing::TestServer ts;
  // Shared by page() and flow(), so the numbers run on across both: a first page is page-1 and a
  // flow made next is flow 2.
  int made = 0;
};

value json(const http::Recorded& r) { return testing::bodyJSON(r); }

// An answer without an error member gives an empty string, so a comparison with the expected text
// fails with a readable difference instead of an exception.
std::string message(const http::Recorded& r) {
  const value v = json(r);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string())
                                                          : "";
}

// ---- Page data and page ----

TEST_F(BookRoadTest, PageDataHasExactlyItsKeysAndCountsViews) {
  const store::BookingPage p = page(optionOf(1, 0, 0, "https://meet.example.org/room"));
  auto a = pageData(p.Key, "?d=mobile");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
  const object o = json(a).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "lang", "location", "mail", "name",
                                            "started", "theme", "timezone", "types"}));
  EXPECT_EQ(o.at("mail"), false);
  EXPECT_EQ(o.at("theme"), nullptr);
  // The option does have a meeting address. It must not reach people who are merely looking at the
  // page, so the word may not occur anywhere in the answer.
  EXPECT_EQ(a.body.find("meeting"), std::string::npos) << a.body;
  EXPECT_EQ(schedCount(p.ID, "view"), 1);

  // A reload gets the same data, but the view counter stays at 1.
  EXPECT_EQ(pageData(p.Key, "?reload=1").status, 200);
  EXPECT_EQ(schedCount(p.ID, "view"), 1);

  // A well-formed key that no page has and a key with characters outside the usual form get the
  // same answer, so the caller cannot tell the two apart.
  for (const std::string key : {"nope", "Not_A_Key"}) {
    a = pageData(key);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(testing::codeOf(a), "booking.notFound");
  }
}

TEST_F(BookRoadTest, PageDataWritesEachRecordInItsDeclaredOrder) {
  const std::int64_t form = attachableForm("intake");
  const store::BookingPage p =
      page(R"([{"id":"a_talk","name":"Talk","description":"Thirty minutes","source":"fixed",)"
           R"("capacity":3,"show_remaining":true,"max_seats":2,"form":)" +
           std::to_string(form) +
           R"(,"slots":[{"id":"t_one","date":"2026-07-06","start":"10:00","end":"10:30"}]}])");
  // One of the 3 places is taken first, so that the count of remaining places differs from the
  // capacity: 3 - 1 = 2. The answer for topic is needed because the attached form requires it.
  ASSERT_EQ(book(p, booking(p, {{"form", object{{"answers", object{{"topic", "Tax"}}}}}})).status,
            201);

  const auto a = pageData(p.Key, "?reload=1");
  ASSERT_EQ(a.status, 200) << a.body;
  // The answer's own members, then an option's, its form's and a date's,
  // each record as it is declared rather than sorted by name.
  EXPECT_TRUE(testing::inOrder(a.body, {"name", "description", "location", "timezone", "lang",
                                        "types", "started", "theme", "mail"}))
      << a.body;
  // The search starts at the nested record. Names such as "name" and "description" also occur at
  // the top level, and a search over the whole body could find those instead.
  const std::string type = a.body.substr(a.body.find("\"types\":"));
  EXPECT_TRUE(testing::inOrder(
      type, {"id", "name", "description", "capacity", "show_remaining", "form", "slots"}))
      << type;
  const std::string form_ = type.substr(type.find("\"form\":"));
  EXPECT_TRUE(testing::inOrder(form_, {"key", "version", "definition", "field_types", "slots"}))
      << form_;
  EXPECT_EQ(a.body.find("\"live\""), std::string::npos);
  const std::string date = type.substr(type.find("\"slots\":"));
  EXPECT_TRUE(testing::inOrder(
      date, {"id", "date", "start", "end", "available", "remaining", "seats", "from", "to"}))
      << date;
  // The places of the one booking are counted.
  const value d = json(a).at("types").at(0).at("slots").at(0);
  EXPECT_EQ(d.at("remaining"), 2);
  // Two places are free and max_seats is 2 as well, so a single booking may still take 2.
  EXPECT_EQ(d.at("seats"), 2);
}

// A view answered from the kept offer writes the bytes of the first one,
// start token aside, attached form included; a booking shows at once.
TEST_F(BookRoadTest, KeptPageDataIsTheSameAndFollowsBookings) {
  const store::BookingPage p = page(optionOf(1, 0, attachableForm("intake")));
  const std::regex token(R"("started":"[^"]*")");
  // Each view is a reload, so comparing answers leaves the counters alone. The start token is
  // blanked because it belongs to one answer and not to the offer.
  const auto view = [&] {
    const auto a = pageData(p.Key, "?reload=1");
    EXPECT_EQ(a.status, 200) << a.body;
    return std::regex_replace(a.body, token, R"("started":"")");
  };
  const std::string first = view();
  EXPECT_NE(first.find(R"("form":{"key":"intake")"), std::string::npos) << first;
  // The second answer comes from the kept offer and has to equal the freshly built one in every
  // byte apart from the token.
  EXPECT_EQ(view(), first);
  ASSERT_EQ(book(p, booking(p, {{"form", object{{"answers", object{{"topic", "Tax"}}}}}})).status,
            201);
  const std::string booked = view();
  EXPECT_NE(booked.find(R"("available":false)"), std::string::npos) << booked;
  // With one place and no show_remaining, the availability flag is the one thing a booking may
  // change in this answer. Taking the flag out of both texts must leave them equal, which also
  // catches a form or date lost when the offer is rebuilt.
  const std::regex available(R"("available":(true|false))");
  EXPECT_EQ(std::regex_replace(booked, available, ""), std::regex_replace(first, available, ""));
}

TEST_F(BookRoadTest, PageWithShareTags) {
  // The config keeps a pointer to the tree, so the tree is declared before the server and outlives
  // it. The fixture's own server has no such tree, which the last check of this test makes use of.
  const assets::Tree tree(kFiles);
  Config cfg;
  cfg.AdminFS = &tree;
  testing::TestServer withPage(clock, cfg);
  store::BookingPage p;
  p.Key = "consult";
  // The angle brackets show that the name is escaped when it is written into the title.
  p.Name = "Consultation <1:1>";
  p.TimeZone = "UTC";
  p.Lang = "en";
  p.Types.text = "[]";
  p.Settings.text = "{}";
  withPage.store().CreateBookingPage(p);

  auto a = withPage.get("/b/consult");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.headers.get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_NE(a.body.find("<title>Consultation &lt;1:1&gt;</title>"), std::string::npos) << a.body;

  // An unknown key still gets the page with status 200 and its title unchanged; it is the page
  // data request that answers 404.
  a = withPage.get("/b/gone");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kPageHTML);
  // Without built web files there is no page at all.
  EXPECT_EQ(ts.get("/b/consult").status, 404);
}

// ---- The booking ----

TEST_F(BookRoadTest, BookingChecksAndAnswer) {
  const store::BookingPage p = page();
  const store::BookingPage other = page();

  auto a = book(p, booking(p, {{"started", started(p, 1s)}}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(testing::codeOf(a), "submission.tooFast");
  // The token is old enough and correctly made, but for the other page. The page's id is part of
  // the token's scope, so it does not open this one.
  a = book(p, booking(p, {{"started", started(other)}}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(testing::codeOf(a), "submission.startInvalid");

  // The honeypot pretends success and leaves nothing behind.
  a = book(p, booking(p, {{"website", "http://spam.test"}, {"started", "x"}}));
  // The start token "x" is no valid token, so a 201 also shows that the website field is looked at
  // before the token. The answer has no id, and neither a booking nor a count is left.
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(json(a), (object{{"ok", true}}));
  EXPECT_TRUE(st().ListBookings(p.ID).empty());
  EXPECT_EQ(schedCount(p.ID, "booked"), 0);

  // A visitor may have loaded the page before its options were changed. An option that is gone is
  // therefore a conflict, 409, and not bad input.
  a = book(p, booking(p, {{"type", "a_gone"}}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(testing::codeOf(a), "booking.changed");

  // Values outside the accepted range are put right rather than refused: 0 seats becomes 1, and
  // the language pt is stored as en.
  a = book(p, booking(p, {{"seats", 0}, {"lang", "pt"}, {"slot", "t_one"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
  const object o = json(a).as_object();
  const std::string id(o.at("id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("^b_[a-z2-7]{16}$"))) << id;
  EXPECT_EQ(o.at("token").as_string().size(), 24u);
  // The token can be worked out again from the booking's id, which is how mails and workflow
  // messages can carry the same link later.
  EXPECT_EQ(o.at("token"), value(srv().bookingToken(id)));
  EXPECT_TRUE(
      std::regex_match(std::string(o.at("ics_url").as_string()),
                       std::regex("^/api/v1/public/bookings/" + id + "/event\\.ics\\?k=.{16}$")))
      << o.at("ics_url");
  EXPECT_EQ(o.at("mailed"), false);
  // For a booking within one day the answer leaves end_date empty. The workflow payload fills in
  // the same day instead, see WorkflowsOfThePageStartWithTheBooking.
  EXPECT_EQ(o.at("booking"), (object{{"type", "a_talk"},
                                     {"date", "2026-07-06"},
                                     {"end_date", ""},
                                     {"start", "10:00"},
                                     {"end", "10:30"},
                                     {"seats", 1}}));
  const store::Booking b = st().GetBooking(id);
  EXPECT_EQ(b.Seats, 1);
  EXPECT_EQ(b.Lang, "en");
  EXPECT_EQ(b.Status, "booked");
  EXPECT_TRUE(b.CreatedBy.empty());
  EXPECT_EQ(schedCount(p.ID, "booked"), 1);

  // The one place is gone now.
  a = book(p, booking(p, {{"email", "bea@example.org"}}));
  // The address is a new one, so the refusal can only come from the full date and not from a
  // repeated booking by the same person.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(testing::codeOf(a), "booking.slotTaken");
  EXPECT_EQ(message(a), "this date has just been booked \u2013 please choose another one");
}

TEST(CleanBooker, ChecksInOrderAndBlanksControls) {
  struct Case {
    std::string name, email, wantName, wantCode;
  };
  // Control characters become blanks one for one before the trim. In the third case DEL and U+0085
  // give the two blanks after A, U+2028 the one after B and the tab the one after C. A name of
  // nothing but CR and LF ends up empty and counts as missing. The literal is split after \x85 and
  // \xa8 because a hex escape would otherwise take in the B or C that follows.
  const Case cases[] = {
      {"  Ann  ", " ann@example.org ", "Ann", ""},
      {"Ann\r\nBcc: eve@example.org", "ann@example.org", "Ann  Bcc: eve@example.org", ""},
      {"A\x7f\xc2\x85"
       "B\xe2\x80\xa8"
       "C\tD",
       "ann@example.org", "A  B C D", ""},
      {"\r\n", "ann@example.org", "", "booking.nameRequired"},
      {std::string(101, 'x'), "ann@example.org", "", "booking.nameTooLong"},
      {"Ann", "  ", "", "booking.emailRequired"},
      {"Ann", "Ann <ann@example.org>", "", "booking.emailInvalid"},
      {"Ann", "ann@", "", "booking.emailInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto [name, email] = cleanBooker(c.name, c.email);
      // Reached only when nothing was thrown, so a case that expects a code fails here. The other
      // way round, an unexpected error fails in the handler, where its code is compared with the
      // empty string.
      EXPECT_EQ(c.wantCode, "");
      EXPECT_EQ(name, c.wantName);
      EXPECT_EQ(email, "ann@example.org");
    } catch (const apierr::Error& e) {
      EXPECT_EQ(e.Code, c.wantCode);
    }
  }
}

TEST_F(BookRoadTest, LimitAndPageComeBeforeTheBody) {
  const store::BookingPage p = page();
  http::Call c;
  c.method = "POST";
  c.target = "/api/v1/public/booking-pages/nope/bookings";
  c.headers = {{"Content-Type", "application/json"}};
  // The body cannot be parsed, so any answer other than a complaint about it shows that the server
  // decided before reading it. First that is the unknown page, and at the end of the test the
  // request limit.
  c.body = "{not json";
  auto a = ts.call(c);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(testing::codeOf(a), "booking.notFound");

  // 21 attempts that pass the start token; the 21st is over the limit of
  // new bookings of one address at one page.
  for (int i = 0; i < 20; ++i) {
    a = book(p, booking(p, {{"slot", "t_gone"}}), "10.0.0.7");
    ASSERT_EQ(a.status, 409) << i;
  }
  a = book(p, booking(p), "10.0.0.7");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(testing::codeOf(a), "booking.tooMany");
  EXPECT_EQ(message(a), "too many bookings \u2013 please try again later");
  // Another address still books.
  EXPECT_EQ(book(p, booking(p), "10.0.0.8").status, 201);

  // Every booking endpoint counts against one allowance per address: 120
  // requests pass, the 121st is refused before its body is read.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(pageData(p.Key, "?reload=1", "10.0.0.9").status, 200);
  // The same unreadable body goes to a page that exists, from an address that has used up its 120
  // requests. The answer is 429, and the message is that of the general limit, not that of the
  // booking limit.
  c.target = "/api/v1/public/booking-pages/" + p.Key + "/bookings";
  c.remoteIP = "10.0.0.9";
  a = ts.call(c);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(message(a), "too many requests \u2013 please try again later");
}

TEST_F(BookRoadTest, TheLastPlaceIsGivenOnce) {
  const store::BookingPage one = page(optionOf(1, 0));
  // Sized before the threads start. Each booker writes its own element, so the vector needs no
  // lock as long as it does not grow.
  std::vector<http::Recorded> answers(30);
  {
    // The threads are joined when this block ends, so the answers below are complete when they are
    // read.
    std::vector<std::jthread> bookers;
    for (int i = 0; i < 30; ++i) {
      bookers.emplace_back([&, i] {
        answers[i] = book(one, booking(one, {{"email", "p" + std::to_string(i) + "@example.org"}}),
                          "10.2.0." + std::to_string(i + 1));
      });
    }
  }
  int created = 0;
  for (const auto& a : answers) {
    if (a.status == 201) {
      ++created;
      continue;
    }
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(testing::codeOf(a), "booking.slotTaken");
    EXPECT_EQ(message(a), "this date has just been booked \u2013 please choose another one");
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(st().ListBookings(one.ID).size(), 1u);

  // Five places and up to 3 per booking, so the bookers want different amounts and the last places
  // may not suffice for the next one.
  const store::BookingPage five = page(optionOf(5, 3));
  {
    std::vector<std::jthread> bookers;
    for (int i = 0; i < 40; ++i) {
      bookers.emplace_back([&, i] {
        // The seats wanted run 1, 2, 3, 1 and so on. The individual answers are not kept, since
        // which bookers succeed depends on the order in which they are decided; the sum of the
        // stored seats is what counts.
        book(five,
             booking(five,
                     {{"email", "q" + std::to_string(i) + "@example.org"}, {"seats", 1 + i % 3}}),
             "10.3.0." + std::to_string(i + 1));
      });
    }
  }
  int taken = 0;
  for (const store::Booking& b : st().ListBookings(five.ID)) taken += b.Seats;
  // Never more than the capacity. The lower bound follows from a refusal: somebody who wanted at
  // most 3 places and did not get them found at most 2 free, so at least 5 - 2 = 3 were taken.
  EXPECT_LE(taken, 5);
  EXPECT_GE(taken, 3);
}

TEST_F(BookRoadTest, TheLastPlacesOfManyPagesAreGivenOnceEach) {
  // Bookers of several pages at once are decided in shared transactions:
  // each page still gives its places once, and every booker gets an answer.
  std::vector<store::BookingPage> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(page(optionOf(2, 0)));
  std::vector<http::Recorded> answers(48);
  {
    std::vector<std::jthread> bookers;
    for (int i = 0; i < 48; ++i) {
      bookers.emplace_back([&, i] {
        // 48 bookers over 4 pages make 12 for each page's 2 places, spread in turn so that bookers
        // of different pages arrive together.
        const store::BookingPage& p = pages[i % pages.size()];
        answers[i] = book(p, booking(p, {{"email", "m" + std::to_string(i) + "@example.org"}}),
                          "10.6." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
      });
    }
  }
  int created = 0;
  for (const auto& a : answers) {
    if (a.status == 201) {
      ++created;
      continue;
    }
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(testing::codeOf(a), "booking.slotTaken");
  }
  // 4 pages with 2 places each. The check per page below is still needed, as a total of 8 could
  // also come from one page giving too many and another too few.
  EXPECT_EQ(created, 8);
  for (const store::BookingPage& p : pages) EXPECT_EQ(st().ListBookings(p.ID).size(), 2u);
}

TEST_F(BookRoadTest, BookingsDecidedTogetherSeeEachOtherAndFailAlone) {
  const store::BookingPage one = page(optionOf(1, 0));
  const store::BookingPage two = page(optionOf(2, 0));
  // Has room to spare, so that a refusal on this page cannot come from a lack of places.
  const store::BookingPage other = page(optionOf(5, 0));
  const auto first = book(other, booking(other, {{"email", "first@example.org"}}), "10.7.0.1");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string firstID(json(first).at("id").as_string());

  // One batch, decided in this order; `id` reuses a stored booking's id, so
  // that its insert fails.
  struct Case {
    const store::BookingPage* page;
    std::string email;
    std::string id;
    std::string wantCode;
  };
  // Page one has 1 place: a gets it, and b is refused because of a booking from the same batch.
  // Page two has 2 places, so its second booking fails not for room but for the address, which is
  // compared without regard to case. On the third page d fails on its id, and e after it goes
  // through.
  const Case cases[] = {
      {&one, "a@example.org", "", ""},
      {&one, "b@example.org", "", "booking.slotTaken"},
      {&two, "c@example.org", "", ""},
      {&two, "C@Example.org", "", "booking.alreadyBooked"},
      {&other, "d@example.org", firstID, "booking.changed"},
      {&other, "e@example.org", "", ""},
  };
  const std::size_t n = std::size(cases);
  // The queue entries hold pointers into bookings and outs, and the batch holds pointers into
  // queued. All three vectors get their full size here and must not grow afterwards.
  std::vector<store::Booking> bookings(n);
  std::vector<reservation> outs(n);
  std::vector<queuedBooking> queued(n);
  std::vector<queuedBooking*> batch;
  for (std::size_t i = 0; i < n; ++i) {
    bookings[i].ID = cases[i].id.empty() ? store::NewID("b_") : cases[i].id;
    bookings[i].Name = "Guest";
    bookings[i].Email = cases[i].email;
    bookings[i].Seats = 1;
    queued[i].page = cases[i].page;
    queued[i].typeID = "a_talk";
    queued[i].slotID = "t_one";
    queued[i].booking = &bookings[i];
    queued[i].out = &outs[i];
    batch.push_back(&queued[i]);
  }
  {
    util::LogCapture log;
    // Called directly instead of through requests, because with threads it would be left to chance
    // which bookings share a batch and in which order they are decided.
    srv().decideBookings(batch);
  }
  std::uint64_t commit = 0;
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].email);
    // A refusal is reported in the reservation's code. Even the insert that fails on a repeated id
    // comes back as booking.changed and leaves error unset.
    EXPECT_FALSE(queued[i].error);
    EXPECT_EQ(outs[i].code, cases[i].wantCode);
    if (!cases[i].wantCode.empty()) continue;
    // The bookings that were given share one commit.
    EXPECT_NE(queued[i].commit, 0u);
    if (commit != 0) {
      EXPECT_EQ(queued[i].commit, commit);
    }
    commit = queued[i].commit;
    EXPECT_EQ(st().GetBooking(bookings[i].ID).Email, cases[i].email);
  }
  // Deciding a batch does not wait for the disk. The given bookings have one commit number, so one
  // wait covers them all.
  st().awaitDurable(commit);
  EXPECT_EQ(st().ListBookings(one.ID).size(), 1u);
  EXPECT_EQ(st().ListBookings(two.ID).size(), 1u);
  // The failed insert is undone alone: the stored booking keeps its own
  // address, and the booking after it is kept.
  EXPECT_EQ(st().ListBookings(other.ID).size(), 2u);
  EXPECT_EQ(st().GetBooking(firstID).Email, "first@example.org");
}

// A sync of the write-ahead log that waits while `holdSyncs` is set.
std::atomic<bool> holdSyncs{false};
// Counts the syncs that arrived while they were being held, so a test can tell that a booking has
// really reached its sync.
std::atomic<int> heldSyncs{0};

// Handed to the store as a plain function, which can capture nothing; that is why its two flags
// live at namespace scope. It counts before it starts to wait. Once released it does the real sync
// and returns its result, so the data is as durable as without it.
int heldSync(int fd) {
  if (holdSyncs.load()) {
    ++heldSyncs;
    while (holdSyncs.load()) std::this_thread::sleep_for(1ms);
  }
  return ::fdatasync(fd);
}

TEST_F(BookRoadTest, TheBookingLockIsFreeWhileACommitSyncs) {
  const store::BookingPage first = page(optionOf(1, 0));
  const store::BookingPage second = page(optionOf(1, 0));
  // A server's first booking also stores its form secret, a write of its own
  // that would be the one held.
  const store::BookingPage warm = page(optionOf(1, 0));
  ASSERT_EQ(book(warm, booking(warm), "10.4.0.3").status, 201);
  // Set after the warm-up booking, so that the first sync to be held is the one of the booking
  // under test.
  st().setSyncForTesting(&heldSync);
  holdSyncs = true;
  heldSyncs = 0;
  http::Recorded a, b;
  std::jthread one([&] { a = book(first, booking(first), "10.4.0.1"); });
  // Both waiting loops share this deadline. It turns a booking that is stuck behind the lock into
  // a failed check instead of a loop without end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (heldSyncs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(heldSyncs.load(), 1) << "the first booking never reached its sync";
  // The first booking waits for the disk; the second one is decided and
  // written meanwhile, and the two then share a sync.
  std::jthread two([&] { b = book(second, booking(second), "10.4.0.2"); });
  bool written = false;
  while (!written && std::chrono::steady_clock::now() < deadline) {
    // Asks the table itself whether the row is there. It has to show up while the first sync is
    // still held; if the second booker waited for that sync, the loop would run to its deadline.
    written = !st().query("SELECT 1 FROM bookings WHERE page_id = ?", second.ID).empty();
    if (!written) std::this_thread::sleep_for(1ms);
  }
  // Has to come before the joins: neither booker can answer until its sync is through. The flag
  // written was settled earlier, so the release cannot change the result.
  holdSyncs = false;
  one.join();
  two.join();
  EXPECT_TRUE(written) << "the second booking waited for the first one's sync";
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(b.status, 201) << b.body;
}

TEST_F(BookRoadTest, ABookingDoesNotWaitForAnotherPagesLock) {
  const store::BookingPage held = page(optionOf(1, 0));
  const store::BookingPage other = page(optionOf(1, 0));
  // Without two different locks the test would say nothing, since the other page's booking would
  // then be waiting for the very lock held here.
  ASSERT_NE(&srv().booking.pageLock(held.ID), &srv().booking.pageLock(other.ID));
  http::Recorded a, b;
  std::unique_lock lock(srv().booking.pageLock(held.ID));  // as while `held` is being decided
  std::jthread waiting([&] { a = book(held, booking(held), "10.5.0.1"); });
  std::jthread free([&] { b = book(other, booking(other), "10.5.0.2"); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool written = false;
  while (!written && std::chrono::steady_clock::now() < deadline) {
    written = !st().ListBookings(other.ID).empty();
    if (!written) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(written) << "the booking of one page waited for another page's lock";
  // The first page's booking has been under way all this time and must not have been stored, as
  // its lock is still held by this thread.
  EXPECT_TRUE(st().ListBookings(held.ID).empty());
  // The booker of the held page is waiting for this lock, so joining it before the unlock would
  // never return.
  lock.unlock();
  waiting.join();
  free.join();
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(b.status, 201) << b.body;
}

TEST_F(BookRoadTest, FormAnswersOfATakenDateAreNotKept) {
  const std::int64_t form = attachableForm("intake");
  const store::BookingPage p = page(optionOf(1, 0, form));
  const store::Flow onSubmission = flow("submission", object{{"form", "intake"}});

  // The required topic is missing. The form is checked as part of the booking, so no booking may
  // be left behind either.
  auto a = book(p, booking(p, {{"form", object{{"answers", object{}}}}}));
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_EQ(testing::codeOf(a), "submission.invalid");
  EXPECT_TRUE(st().ListBookings(p.ID).empty());

  const object answers{{"form", object{{"answers", object{{"topic", "Taxes"}}}}}};
  a = book(p, booking(p, answers));
  ASSERT_EQ(a.status, 201) << a.body;
  // The link runs both ways: the booking names its submission, and the submission's meta names the
  // booking and its page.
  const store::Booking b = st().GetBooking(std::string(json(a).at("id").as_string()));
  const store::Submission s = st().GetSubmission(b.SubmissionID);
  const value meta = boost::json::parse(s.Meta.text);
  EXPECT_EQ(meta.at("booking"),
            (object{{"id", b.ID}, {"page", "Consultation"}, {"page_id", p.ID}}));
  // The form's own workflows start with the booking.
  ASSERT_EQ(jobs(onSubmission).size(), 1u);
  EXPECT_EQ(jobs(onSubmission)[0].at("topic"), "submission");

  // The same person and the same answers again. With the one place gone the reply is slotTaken, so
  // a full date is reported ahead of a repeated address. The count below shows that the answers
  // sent along were not stored.
  a = book(p, booking(p, answers), "10.0.0.2");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(testing::codeOf(a), "booking.slotTaken");
  store::SubmissionQuery q;
  q.FormID = form;
  q.Limit = 10;
  EXPECT_EQ(st().ListSubmissions(q).Total, 1);
}

// ---- Workflow starts ----

TEST_F(BookRoadTest, WorkflowsOfThePageStartWithTheBooking) {
  const store::BookingPage p = page(optionOf(3, 2));
  // Other pages until one has the id 7 (7 must be free of the first).
  store::BookingPage seven = page(optionOf(3, 0));
  while (seven.ID < 7) seven = page(optionOf(3, 0));
  ASSERT_EQ(seven.ID, 7);

  // The start node's page can be the number 7. The text "07" does not match page 7, and an empty
  // or missing page means any page. A flow that is switched off or waits for another event gets no
  // job.
  const store::Flow number = flow("booking-created", object{{"page", 7}});
  const store::Flow padded = flow("booking-created", object{{"page", "07"}});
  const store::Flow all = flow("booking-created", object{{"page", ""}});
  const store::Flow none = flow("booking-created", object{});
  const store::Flow off = flow("booking-created", object{}, false);
  const store::Flow moved = flow("booking-moved", object{});

  ASSERT_EQ(book(seven, booking(seven)).status, 201);
  auto a = book(p, booking(p, {{"seats", 2}}), "10.0.0.2");
  ASSERT_EQ(a.status, 201);
  const std::string id(json(a).at("id").as_string());

  // One booking was made on page 7 and one on the first page. The flow bound to page 7 sees one of
  // them, the two flows without a page see both.
  EXPECT_EQ(jobs(number).size(), 1u);
  EXPECT_TRUE(jobs(padded).empty());
  EXPECT_EQ(jobs(all).size(), 2u);
  EXPECT_EQ(jobs(none).size(), 2u);
  EXPECT_TRUE(jobs(off).empty());
  EXPECT_TRUE(jobs(moved).empty());

  object msg;
  // Picks the message by its page, so the test does not depend on the order in which the two jobs
  // are listed.
  for (const object& m : jobs(all)) {
    if (m.at("payload").at("page").at("id") == value(p.ID)) msg = m;
  }
  EXPECT_EQ(msg.at("topic"), "booking-created");
  // The message carries the same content under both names, so a flow can read a booking where it
  // would read a submission.
  EXPECT_EQ(msg.at("payload"), msg.at("submission"));
  const object& payload = msg.at("payload").as_object();
  EXPECT_EQ(payload.at("by"), "visitor");
  EXPECT_EQ(payload.at("form"), nullptr);
  EXPECT_EQ(payload.at("page"), (object{{"id", p.ID},
                                        {"key", p.Key},
                                        {"name", "Consultation"},
                                        {"timezone", "Europe/Berlin"},
                                        {"location", ""}}));
  const object& b = payload.at("booking").as_object();
  EXPECT_EQ(b.at("id"), value(id));
  EXPECT_EQ(b.at("type_name"), "Talk");
  // Filled with the start day although the booking lasts one day, so a flow always finds an end
  // date here.
  EXPECT_EQ(b.at("end_date"), "2026-07-06");
  EXPECT_EQ(b.at("seats"), 2);
  EXPECT_EQ(b.at("status"), "booked");
  EXPECT_EQ(b.at("created_by"), "");
  // No public base: no personal links.
  EXPECT_EQ(b.at("manage_url"), nullptr);
  EXPECT_EQ(b.at("ics_url"), nullptr);
  EXPECT_EQ(b.at("meeting_url"), nullptr);
}

class BookFlowBaseTest : public BookRoadTest {
 protected:
  // The base ends in a slash on purpose: the links expected below have a single slash after the
  // host.
  BookFlowBaseTest() : BookRoadTest(withBase("https://book.example.org/")) {}
};

TEST_F(BookFlowBaseTest, LinksFollowThePublicBaseAndTheSampleShowsTheLatest) {
  const store::BookingPage p = page(optionOf(3, 0, 0, "https://meet.example.org/r"));
  const store::Flow f = flow("booking-created", object{{"page", std::to_string(p.ID)}});
  auto a = book(p, booking(p));
  ASSERT_EQ(a.status, 201);
  const std::string id(json(a).at("id").as_string());
  // A copy, not a reference, because the vector that jobs() returns is gone at the end of this
  // statement.
  const object b = jobs(f).at(0).at("payload").at("booking").as_object();
  // The token stands behind the #, a part of the address that browsers do not send to the server.
  // The calendar link has to be fetched by the server's path, so it carries a key of its own and
  // not the token that can change or cancel the booking.
  EXPECT_EQ(b.at("manage_url"),
            value("https://book.example.org/b/" + id + "#" + srv().bookingToken(id)));
  EXPECT_EQ(b.at("ics_url"), value("https://book.example.org/api/v1/public/bookings/" + id +
                                   "/event.ics?k=" + icsKey(srv().submitSecret(), id)));
  EXPECT_EQ(b.at("meeting_url"), "https://meet.example.org/r");

  workflows::Node start;
  start.Type = "booking-created";
  // The sample is the latest booking that fits the start node's type, so the same call gives
  // nothing useful for cancellations until one exists.
  const value sample = srv().sampleBookingPayload(start);
  EXPECT_EQ(sample.at("booking").at("id"), value(id));
  EXPECT_EQ(sample.at("by"), "visitor");
  // No cancelled booking: the empty sample.
  start.Type = "booking-cancelled";
  EXPECT_EQ(srv().sampleBookingPayload(start), (object{{"form", nullptr},
                                                       {"page", object{{"id", 0}, {"name", ""}}},
                                                       {"booking", object{}},
                                                       {"by", "visitor"}}));

  // A cancelled booking keeps its personal link but loses the calendar.
  store::Booking gone = st().GetBooking(id);
  st().CancelBooking(gone, "", "");
  const object cancelled = srv().bookingPayload(p, gone, "visitor", nullptr);
  EXPECT_NE(cancelled.at("booking").at("manage_url"), nullptr);
  EXPECT_EQ(cancelled.at("booking").at("ics_url"), nullptr);
  // The start node still asks for cancelled bookings. The same call that gave the empty sample
  // above now finds this one.
  EXPECT_EQ(srv().sampleBookingPayload(start).at("booking").at("id"), value(id));
}

// ---- Mails ----

// The parts of a raw mail as Python's mail reader sees them.
struct parsedMail {
  std::string subject, to, replyTo, body, attachName, attachType, attachData;
  std::vector<std::string> headers;
};

// Reads the mail with an independent parser, so a mistake in the server's own encoding is not
// repeated in the test. CRLF in the body becomes LF, which is why the expected texts are written
// with plain line ends. The attachment's type, charset and method are joined into one string and
// can be compared at once.
parsedMail parseMail(const std::string& raw) {
  store::testing::TempDir dir;
  // Binary mode keeps the CRLF line ends of the mail as they were received. Both streams are
  // temporaries and close at the end of their statement, so the files are complete before Python
  // opens them.
  std::ofstream(dir.file("m.eml"), std::ios::binary) << raw;
  std::ofstream(dir.file("read.py"))
      << "import sys, json, email, email.policy\n"
         "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), "
         "policy=email.policy.default)\n"
         "out = {'subject': str(m['Subject']), 'to': str(m['To']), 'reply_to': str(m['Reply-To'] "
         "or ''),\n"
         "       'headers': [k for k in m.keys()]}\n"
         "b = m.get_body(('plain',))\n"
         "out['body'] = b.get_content().replace('\\r\\n', '\\n') if b else ''\n"
         "for a in m.iter_attachments():\n"
         "    out['name'] = a.get_filename()\n"
         "    out['type'] = '%s; charset=%s; method=%s' % (a.get_content_type(), "
         "a.get_param('charset'), a.get_param('method'))\n"
         "    out['data'] = a.get_payload(decode=True).decode('utf-8')\n"
         "print(json.dumps(out))\n";
  const std::string got =
      testing::runCommand("/usr/bin/python3 " + dir.file("read.py") + " " + dir.file("m.eml"));
  const value v = boost::json::parse(got);
  parsedMail p;
  // A mail without an attachment has no name, type or data in the output, and such parts become
  // empty strings.
  auto text = [&](const char* k) {
    const value* x = v.as_object().if_contains(k);
    return x && x->is_string() ? std::string(x->as_string()) : std::string();
  };
  p.subject = text("subject");
  p.to = text("to");
  p.replyTo = text("reply_to");
  p.body = text("body");
  p.attachName = text("name");
  p.attachType = text("type");
  p.attachData = text("data");
  for (const value& h : v.at("headers").as_array()) p.headers.emplace_back(h.as_string());
  return p;
}

class BookMailTest : public BookRoadTest {
 protected:
  // The default base gives mails their manage link. BookMailNoBaseTest passes an empty Config to
  // do without it.
  explicit BookMailTest(Config cfg = withBase("https://book.example.org/"))
      : BookRoadTest(std::move(cfg)) {}

  // Left to the test rather than done in the constructor, because some tests need the time before
  // mail is set up.
  void configure() {
    st().SetSetting("smtp", boost::json::serialize(object{{"host", "127.0.0.1"},
                                                          {"port", peer.port()},
                                                          {"user", ""},
                                                          {"from", "noreply@example.org"}}));
  }

  // Mails are sent in the background, so this waits until n have arrived or 20 seconds are over.
  // It returns everything received since the test began, which may be fewer or more than n, so
  // callers check the size. The order is that of arrival, not that of sending.
  std::vector<parsedMail> mails(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> got;
    for (;;) {
      got = peer.messages();
      if (got.size() >= n || std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    std::vector<parsedMail> out;
    for (const std::string& m : got) out.push_back(parseMail(m));
    return out;
  }

  testing::SmtpPeer peer{testing::SmtpPeer::Mode::Plain};
};

TEST_F(BookMailTest, WithoutMailSettingsNothingIsMailed) {
  const store::BookingPage p =
      page(optionOf(1, 0), R"({"notify_email":"host@example.org"})", "", "it");
  auto a = book(p, booking(p, {{"lang", "pt"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(json(a).at("mailed"), false);  // not set up yet
  // There is nothing to deliver, so the wait ends successfully, and the empty mailbox is not
  // merely a matter of looking too early.
  EXPECT_TRUE(srv().WaitSender(std::chrono::steady_clock::now() + 1s));
  EXPECT_TRUE(peer.messages().empty());
}

// The page data tells whether mail goes out as the settings are written,
// though views do not read the settings every time.
TEST_F(BookMailTest, PageDataFollowsTheMailSettings) {
  const store::BookingPage p = page();
  // Asked twice in each state: the second answer may come from a kept value, and the next change
  // of the settings has to replace that value at once.
  const auto mail = [&] { return json(pageData(p.Key, "?reload=1")).at("mail"); };
  EXPECT_EQ(mail(), false);
  EXPECT_EQ(mail(), false);
  configure();
  EXPECT_EQ(mail(), true);
  EXPECT_EQ(mail(), true);
  // Settings without a server count as no mail at all.
  st().SetSetting("smtp", "{}");
  EXPECT_EQ(mail(), false);
}

TEST_F(BookMailTest, ConfirmationToThePersonAndNoticeToTheHost) {
  configure();
  const store::BookingPage p =
      page(optionOf(1, 0), R"({"notify_email":"host@example.org"})", "", "it");
  // The line break in the name would start a new header if it reached the mail unchanged. The two
  // characters become two blanks, and the rest stays part of the name.
  auto a = book(p, booking(p, {{"lang", "en"}, {"name", "Ann\r\nBcc: eve@example.org"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(json(a).at("mailed"), true);
  const std::string id(json(a).at("id").as_string());
  const auto got = mails(2);
  ASSERT_EQ(got.size(), 2u);
  // Looks at the recipients given to the mail server, not just at the headers, since those decide
  // who gets the mail.
  for (const auto& e : peer.events("rcpt")) {
    EXPECT_NE(e.at("address"), "eve@example.org");
  }
  // The two mails can arrive in either order, so they are told apart by their recipient.
  const parsedMail* person = got[0].to == "ann@example.org" ? &got[0] : &got[1];
  const parsedMail* host = person == &got[0] ? &got[1] : &got[0];

  // The person's language is not one of the five: English.
  EXPECT_EQ(person->subject, "Booking confirmed: Consultation");
  EXPECT_EQ(person->body,
            "Hello Ann  Bcc: eve@example.org,\n\nyour booking is confirmed:\n\n"
            "Mon 2026-07-06, 10:00\u201310:30 (Europe/Berlin)\n\n"
            "The calendar invitation is attached \u2013 open it to add the appointment to your "
            "calendar.\n\nChange or cancel your booking: https://book.example.org/b/" +
                id + "#" + srv().bookingToken(id) + "\n");
  EXPECT_EQ(person->replyTo, "");
  EXPECT_EQ(person->attachName, "Consultation.ics");
  EXPECT_EQ(person->attachType, "text/calendar; charset=utf-8; method=REQUEST");
  for (const std::string& h : person->headers) EXPECT_NE(h, "Bcc");
  EXPECT_EQ(person->attachData.find("\r\nBcc"), std::string::npos);
  // The event's identifier is the booking's id at the host of the public base.
  EXPECT_NE(testing::readICS(person->attachData).find(id + "@book.example.org CONFIRMED"),
            std::string::npos)
      << person->attachData;

  // The host gets the page's language, and replies go to the person.
  EXPECT_EQ(host->subject, "Nuova prenotazione: Consultation \u2013 Ann  Bcc: eve@example.org");
  EXPECT_EQ(host->to, "host@example.org");
  EXPECT_EQ(host->replyTo, "ann@example.org");
  EXPECT_EQ(host->body,
            "Ann  Bcc: eve@example.org <ann@example.org> ha prenotato:\n\n"
            "lun 06/07/2026, 10:00\u201310:30 (Europe/Berlin)\n");
  // Both get the same calendar file; only the text around it depends on the language.
  EXPECT_EQ(host->attachData, person->attachData);

  // A booking in a language that is none of the five: English for the
  // person, the page's Italian for the host.
  store::Booking pt = st().GetBooking(id);
  pt.Lang = "pt";
  // Calls the mailing directly, because a booking made by request would have its language replaced
  // before it is stored.
  EXPECT_TRUE(srv().mailBooking(p, pt, "confirmed", "", true));
  // The peer still has the first two mails, so the wait is for 4 and the new ones are at 2 and 3.
  // They are sorted because their order is open.
  const auto more = mails(4);
  ASSERT_EQ(more.size(), 4u);
  std::vector<std::string> subjects{more[2].subject, more[3].subject};
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{
                          "Booking confirmed: Consultation",
                          "Nuova prenotazione: Consultation \u2013 Ann  Bcc: eve@example.org"}));
}

class BookMailNoBaseTest : public BookMailTest {
 protected:
  BookMailNoBaseTest() : BookMailTest(Config{}) {}
};

TEST_F(BookMailNoBaseTest, NoPublicBaseNoManageLine) {
  configure();
  const store::BookingPage p = page(optionOf(3, 3));
  // Three seats add a line to the text, which the confirmations for one seat do not have. The page
  // names no host to notify, so one mail is expected.
  auto a = book(p, booking(p, {{"seats", 3}}));
  ASSERT_EQ(a.status, 201) << a.body;
  const auto got = mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body,
            "Hello Ann,\n\nyour booking is confirmed:\n\n"
            "Mon 2026-07-06, 10:00\u201310:30 (Europe/Berlin)\n3 places\n\n"
            "The calendar invitation is attached \u2013 open it to add the appointment to your "
            "calendar.\n");
}

TEST_F(BookMailTest, CancellationTexts) {
  configure();
  const store::BookingPage p = page(std::string(kOneOption), "{}", "", "de");
  // This booking is not in the store. The mail is written from the values passed in, so the fields
  // the text uses are filled by hand.
  store::Booking b;
  b.ID = "b_aaaaaaaaaaaaaaaa";
  b.PageID = p.ID;
  b.TypeID = "a_talk";
  b.SlotID = "t_days";
  b.Date = "2026-07-10";
  b.EndDate = "2026-07-12";
  b.Name = "Ann";
  b.Email = "ann@example.org";
  b.Lang = "de";
  b.Seats = 4;
  b.Status = "cancelled";
  b.CancelledBy = "admin";
  EXPECT_TRUE(srv().mailBooking(p, b, "cancelled", "", true));
  b.Lang = "en";
  // Still cancelled by an admin, but now with a reason. The text then gives the reason in place of
  // the note that the organiser cancelled.
  EXPECT_TRUE(srv().mailBooking(p, b, "cancelled", "Ill", true));
  // Without a name here the visitor cancelled, so the third mail has neither the note nor a
  // reason.
  b.CancelledBy.clear();
  EXPECT_TRUE(srv().mailBooking(p, b, "cancelled", "", true));
  const auto got = mails(3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> bodies;
  for (const auto& m : got) bodies.push_back(m.body);
  // Brings the mails into a fixed order whatever their arrival. "Hallo" sorts before "Hello", and
  // the two English texts first differ after "4 places", where the empty line of the one sorts
  // before "Reason" of the other.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies[0],
            "Hallo Ann,\n\ndeine Buchung ist abgesagt:\n\n"
            "Fr. 10.07.2026 \u2013 So. 12.07.2026, ganzt\u00e4gig\n4 Pl\u00e4tze\n"
            "(vom Veranstalter abgesagt)\n\n"
            "Die angeh\u00e4ngte Kalenderdatei entfernt den Termin aus deinem Kalender.\n");
  EXPECT_EQ(bodies[1],
            "Hello Ann,\n\nyour booking has been cancelled:\n\n"
            "Fri 2026-07-10 \u2013 Sun 2026-07-12, all day\n4 places\n\n"
            "The attached calendar file removes the appointment from your calendar.\n");
  EXPECT_EQ(bodies[2],
            "Hello Ann,\n\nyour booking has been cancelled:\n\n"
            "Fri 2026-07-10 \u2013 Sun 2026-07-12, all day\n4 places\nReason: Ill\n\n"
            "The attached calendar file removes the appointment from your calendar.\n");
  EXPECT_EQ(got[0].attachType, "text/calendar; charset=utf-8; method=CANCEL");
}

TEST(BookingWhen, LayoutsOfTheLanguages) {
  store::BookingPage p;
  p.TimeZone = "Europe/Berlin";
  store::Booking b;
  b.Date = "2026-03-02";
  b.Start = "10:00";
  b.End = "10:30";
  struct Case {
    std::string lang, date, endDate, start, end, want;
  };
  // An unknown language is written as English. Without an end just the start is shown, and without
  // times the date counts as all day and the time zone is left out. Times on two days are written
  // with their own dates, so 18:00 to 04:00 is not read as one evening. A date that cannot be read
  // is passed on as it is, without its time.
  const Case cases[] = {
      {"en", "2026-03-02", "", "10:00", "10:30",
       "Mon 2026-03-02, 10:00\u201310:30 (Europe/Berlin)"},
      {"xx", "2026-03-02", "", "10:00", "", "Mon 2026-03-02, 10:00 (Europe/Berlin)"},
      {"de", "2026-07-10", "2026-07-12", "", "",
       "Fr. 10.07.2026 \u2013 So. 12.07.2026, ganzt\u00e4gig"},
      {"fr", "2026-07-10", "", "", "", "ven. 10/07/2026, toute la journ\u00e9e"},
      {"es", "2026-12-05", "2026-12-06", "18:00", "04:00",
       "s\u00e1b. 05/12/2026, 18:00 \u2013 dom. 06/12/2026, 04:00 (Europe/Berlin)"},
      {"it", "someday", "", "10:00", "", "someday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.date);
    b.Date = c.date;
    b.EndDate = c.endDate;
    b.Start = c.start;
    b.End = c.end;
    EXPECT_EQ(bookingWhen(c.lang, p, b), c.want);
  }
}

// Linux lists each thread of the process as one entry in this directory.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(BookRoadTest, AStalledMailServerHoldsNoMoreThreadsAndShutdownKeepsItsDeadline) {
  // Optional so that the peer can be ended in the middle of the test, before the server is.
  std::optional<testing::SmtpPeer> stalled;
  stalled.emplace(testing::SmtpPeer::Mode::Stalled);
  st().SetSetting("smtp", boost::json::serialize(object{{"host", "127.0.0.1"},
                                                        {"port", stalled->port()},
                                                        {"user", ""},
                                                        {"from", "noreply@example.org"}}));
  const store::BookingPage p = page(optionOf(1, 0), R"({"notify_email":"host@example.org"})");
  store::Booking b;
  b.ID = "b_bbbbbbbbbbbbbbbb";
  b.TypeID = "a_talk";
  b.Date = "2026-07-06";
  b.Name = "Ann";
  b.Email = "ann@example.org";
  // Taken after the stalled peer was started, so threads of the peer itself are part of the
  // starting figure.
  const std::size_t before = threadCount();
  util::LogCapture log;
  // Each call makes two mails, one to the person and one to the page's host, so 200 are waiting
  // for a server that does not answer.
  for (int i = 0; i < 100; ++i) srv().mailBooking(p, b, "confirmed", "", true);
  // Deliveries share a fixed number of threads, and the rest have to queue instead of getting
  // threads of their own.
  EXPECT_LE(threadCount(), before + kSenderThreads);

  const auto t0 = std::chrono::steady_clock::now();
  // Some deliveries are stuck, so the wait has to give up and say so. The limit of 5 seconds in
  // the next check leaves room for a slow machine and still shows that the 500 ms deadline was
  // kept, not the much longer wait for the peer.
  EXPECT_FALSE(srv().WaitSender(t0 + 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The peer going away ends the two deliveries that hang in it.
  stalled.reset();
  std::size_t dropped = 0;
  for (const std::string& line : log.lines()) {
    // The recipient stands between the two fixed parts, so dropped mails to the person and to the
    // host both count.
    if (line.starts_with("booking b_bbbbbbbbbbbbbbbb: confirmed mail to ") &&
        line.ends_with(" not sent: the server stopped first")) {
      ++dropped;
    }
  }
  // Two were being sent; every other one is logged as dropped.
  EXPECT_GE(dropped, 200u - kSenderThreads);
}

}  // namespace
}  // namespace velmora::server
