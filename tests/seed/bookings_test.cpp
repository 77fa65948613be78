// The example booking pages over a scripted transport: the reference days,
// the party evening, the pages sent and the deferred bookings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "seed/content.hpp"
#include "seed_testing.hpp"

namespace velmora::seed {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::at;
using testing::FakePace;
using testing::LocalZone;
using testing::Scripted;

// Sunday 6 December 2026, 10:00 in Berlin.
constexpr std::int64_t kSunday = 1796547600;

// The result is the Tuesday of the following calendar week plus n weeks, weeks starting on Monday.
// From Sunday 6 December that is 8 December for n = 0 and, 35 days on, 12 January for n = 5. On a
// Monday or Tuesday the current week's Tuesday is passed over, so Monday 7 December already gives
// 15 December.
TEST(SeedBookingDays, TuesdaysCountFromTheLocalDay) {
  // The zone has to be set before a day is computed, since it is process-wide state in TZ. The
  // destructor restores the old value when the test body is left.
  const LocalZone berlin("Europe/Berlin");
  struct Case {
    const char* what;
    std::int64_t now;
    int n;
    const char* day;
  };
  const Case cases[] = {
      {"sunday: tuesday(0) two days ahead", kSunday, 0, "2026-12-08"},
      {"sunday: W1 nine days ahead", kSunday, 1, "2026-12-15"},
      {"sunday: W5", kSunday, 5, "2027-01-12"},
      {"monday: tuesday(0) eight days ahead", 1796634000, 0, "2026-12-15"},
      {"monday: W1 fifteen days ahead", 1796634000, 1, "2026-12-22"},
      {"tuesday: tuesday(0) a week ahead", 1796720400, 0, "2026-12-15"},
      // 00:30 on Monday in Berlin is still Sunday in UTC; the local day
      // decides.
      {"local day, not UTC", 1796599800, 1, "2026-12-22"},
  };
  // For the last case the UTC day would be Sunday and give 2026-12-15, a week too early. The
  // streamed text names the failing row.
  for (const Case& k : cases) EXPECT_EQ(dayText(tuesday(at(k.now), k.n)), k.day) << k.what;
}

// The evening stays on this year's 31 December up to and including 18:00:00.000 local time and
// moves a full year on after that.
TEST(SeedBookingDays, PartyEveningMovesOnAfterSixOnNewYearsEve) {
  const LocalZone berlin("Europe/Berlin");
  struct Case {
    const char* what;
    // A time point instead of whole seconds, because one row lies a single millisecond past the
    // limit. A comparison in whole seconds would miss it.
    std::chrono::system_clock::time_point now;
    const char* day;
  };
  const Case cases[] = {
      {"another day of the year", at(1772708400), "2026-12-31"},
      {"17:59 that evening", at(1798736340), "2026-12-31"},
      {"18:00 sharp", at(1798736400), "2026-12-31"},
      {"a moment after 18:00", at(1798736400) + 1ms, "2027-12-31"},
      {"18:01", at(1798736460), "2027-12-31"},
  };
  for (const Case& k : cases) EXPECT_EQ(dayText(partyEvening(k.now)), k.day) << k.what;
}

// A fresh instance as the booking steps see it: no pages, one application
// form, and every booking page created with the next id.
Scripted freshInstance() {
  // The answer to creating a page is left out, since its id and key differ by test: each test that
  // creates one adds it. bind() captures the object's address, so it is called on the caller's
  // copy, not in here.
  Scripted s;
  s.answers["GET /api/v1/booking-pages"] = {200, "[]"};
  s.answers["GET /api/v1/forms"] = {200,
                                    R"([{"id":3,"key":"contact"},{"id":7,"key":"application"}])"};
  s.answers["POST /api/v1/booking-pages/4/feed"] = {200, R"({"feed_token":"feedtok"})"};
  s.answers["GET /api/v1/public/booking-pages/trainings"] = {200, R"({"started":"st-t"})"};
  s.answers["GET /api/v1/public/booking-pages/recruiting"] = {200, R"({"started":"st-r"})"};
  s.answers["GET /api/v1/booking-pages/4/bookings"] = {
      200, R"([{"id":"b_1","email":"webinar.guest2@example.com"},)"
           R"({"id":"b_2","email":"webinar.guest3@example.com"}])"};
  return s;
}

// The dates of each option in the update sent, as "id date start end_date end".
std::map<std::string, std::vector<std::string>> datesSent(const bj::value& update) {
  // Keyed by the option's id, with the lines in the order sent. An option without slots gets no
  // entry, so at() on it throws and fails the test.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& t : update.at("types").as_array()) {
    for (const auto& s : t.at("slots").as_array()) {
      std::string line;
      for (const char* k : {"id", "date", "start", "end_date", "end"}) {
        // A key that is absent leaves its place empty but keeps its space, so the position shows
        // which field is missing. The all-day bootcamp has no start and no end and reads "t_camp1
        // 2027-01-01  2027-01-03  " with two spaces after each date.
        if (const auto* v = s.as_object().if_contains(k)) line += std::string(v->as_string());
        line += " ";
      }
      out[std::string(t.at("id").as_string())].push_back(line);
    }
  }
  return out;
}

// Runs the page step and its deferred half apart, to show what is sent when. seedBookings creates
// the page and returns a callable; the visitors' bookings and the cancellations go out when that
// callable runs.
TEST(SeedBookings, TrainingsDatesAndBookingsInOrder) {
  const LocalZone berlin("Europe/Berlin");
  Scripted s = freshInstance();
  s.answers["POST /api/v1/booking-pages"] = {201, R"({"id":4,"key":"trainings"})"};
  FakePace pace;
  pace.t = at(kSunday);
  std::string log;
  Client c("http://h", s.bind(), [&log](std::string_view l) { log += l; });
  c.setPace(pace.bind());
  const auto later = seedBookings(c);
  // Before the callable runs, no booking may have been sent.
  EXPECT_TRUE(s.sent("POST /api/v1/public/booking-pages/trainings/bookings").empty());

  // sent() matches by prefix, so later calls below /booking-pages/4 match as well. Index 0 is the
  // create call because it comes first.
  EXPECT_EQ(bj::parse(s.sent("POST /api/v1/booking-pages").at(0)),
            (bj::object{{"name", "Trainings"},
                        {"key", "trainings"},
                        {"lang", "en"},
                        {"timezone", "Europe/Berlin"}}));
  // The update goes to id 4, taken from the create answer. It carries neither the name nor a base
  // timestamp.
  const bj::value update = bj::parse(s.sent("PUT /api/v1/booking-pages/4").at(0));
  EXPECT_FALSE(update.as_object().contains("name"));
  EXPECT_FALSE(update.as_object().contains("base_updated_at"));
  using V = std::vector<std::string>;
  const auto dates = datesSent(update);
  // With Sunday 6 December as the start, W1 is 15 December. The three dates are the Tuesdays of
  // W1, W3 and W5, two weeks apart.
  EXPECT_EQ(dates.at("a_basics"),
            (V{"t_basics1 2026-12-15 09:00  16:00 ", "t_basics2 2026-12-29 09:00  16:00 ",
               "t_basics3 2027-01-12 09:00  16:00 "}));
  // The webinar on the Thursdays from W1 on, the bootcamp from the Friday
  // to the Sunday after W3, the night from Friday evening into Saturday.
  EXPECT_EQ(dates.at("a_webinar").front(), "t_web1 2026-12-17 14:00  15:00 ");
  // W4 is Tuesday 5 January, so its Thursday is the 7th. The four webinar dates run across the
  // turn of the year.
  EXPECT_EQ(dates.at("a_webinar").back(), "t_web4 2027-01-07 14:00  15:00 ");
  EXPECT_EQ(dates.at("a_bootcamp"), (V{"t_camp1 2027-01-01  2027-01-03  "}));
  EXPECT_EQ(dates.at("a_night"), (V{"t_night1 2026-12-18 19:00 2026-12-19 01:00 "}));
  EXPECT_EQ(dates.at("a_qa").size(), 5u);
  for (const auto& t : update.at("types").as_array()) {
    for (const auto& d : t.at("slots").as_array()) {
      // Both sides are booleans: webinar dates must carry "series", and dates of the other options
      // must not.
      EXPECT_EQ(d.as_object().contains("series"), t.at("id") == "a_webinar") << d;
    }
  }
  EXPECT_EQ(update.at("types").at(2).as_object().contains("capacity"), false);

  // One second passes between the page step and the deferred bookings. The wait is measured from
  // the earlier moment, so 3.2 s less 1 s leaves a single sleep of 2.2 s for all twelve bookings.
  pace.t += 1s;
  later();
  EXPECT_EQ(pace.slept, (std::vector{2200ms}));
  // Each booking follows its three events, all naming the option.
  std::vector<std::string> road;
  for (const http::Call& call : s.calls) {
    // The trailing slash leaves out the GET of the public page itself. Its body is empty and would
    // make the parse below throw.
    if (!call.target.starts_with("/api/v1/public/booking-pages/trainings/")) continue;
    const bj::value body = bj::parse(call.body);
    // Events become "kind:option" and bookings "book:slot", so one list shows the order of both
    // kinds of call.
    road.push_back(call.target.ends_with("/event")
                       ? std::string(body.at("e").as_string()) + ":" +
                             std::string(body.at("id").as_string())
                       : "book:" + std::string(body.at("slot").as_string()));
  }
  // Twelve bookings with three events and one booking call each make 48. It has to be an ASSERT,
  // as the iterator arithmetic below needs at least four entries.
  ASSERT_EQ(road.size(), 48u);
  EXPECT_EQ((V{road.begin(), road.begin() + 4}),
            (V{"type:a_basics", "slot:a_basics", "details:a_basics", "book:t_basics1"}));
  EXPECT_EQ((V{road.end() - 4, road.end()}),
            (V{"type:a_night", "slot:a_night", "details:a_night", "book:t_night1"}));
  const auto bookings = s.sent("POST /api/v1/public/booking-pages/trainings/bookings");
  // A set drops duplicates, so the size of 12 further down also proves that no two bookings share
  // an address.
  std::set<std::string> emails;
  for (const std::string& b : bookings) {
    const bj::value v = bj::parse(b);
    // The token comes from the GET of the public page and has to return unchanged in each booking.
    EXPECT_EQ(v.at("started"), "st-t");
    EXPECT_EQ(v.at("lang"), "en");
    EXPECT_FALSE(v.as_object().contains("seats"));
    emails.insert(std::string(v.at("email").as_string()));
  }
  EXPECT_EQ(emails.size(), 12u);

  // Only the third webinar guest is cancelled, then the last webinar date.
  EXPECT_TRUE(s.sent("POST /api/v1/booking-pages/4/bookings/b_1/cancel").empty());
  // The booking answers are a bare "{}", so the id b_2 can come only from the listing, where it
  // stands beside guest3's address.
  EXPECT_EQ(
      bj::parse(s.sent("POST /api/v1/booking-pages/4/bookings/b_2/cancel").at(0)),
      (bj::object{{"reason", "Asked to join the second webinar instead."}, {"notify", false}}));
  EXPECT_EQ(bj::parse(s.sent("POST /api/v1/booking-pages/4/slots/cancel").at(0)),
            (bj::object{{"type", "a_webinar"},
                        {"slot", "t_web4"},
                        {"scope", "one"},
                        {"reason", "Moved to the new year – we will announce a new date."},
                        {"notify", false}}));
  // The count of cancelled bookings covers the one guest. Calling off the webinar date is not
  // added to it.
  EXPECT_EQ(log,
            "  booking page Trainings: http://h/b/trainings\n"
            "  calendar     http://h/cal/feedtok.ics\n"
            "  bookings     1 page, 12 bookings (1 cancelled)\n");
}

// Goes through the recruiting page twice, with and without the application form. Slots here are
// not stored dates but derive from weekly hours, so their ids are built from the start:
// g_202612151000 is 15 December at 10:00.
TEST(SeedBookings, RecruitingFromWeeklyHoursWithItsClosedWednesday) {
  const LocalZone berlin("Europe/Berlin");
  for (const bool withForm : {true, false}) {
    Scripted s = freshInstance();
    // A missing application form is no error: the page is still made and the interview merely
    // lacks its "form" key.
    if (!withForm) s.answers["GET /api/v1/forms"] = {200, "[]"};
    s.answers["POST /api/v1/booking-pages"] = {201, R"({"id":5,"key":"recruiting"})"};
    FakePace pace;
    pace.t = at(kSunday);
    Client c("http://h", s.bind(), nullptr);
    c.setPace(pace.bind());
    // The callable runs at once. The wait costs no real time because the fake clock moves itself
    // forward when asked to sleep.
    seedRecruiting(c)();

    const bj::value update = bj::parse(s.sent("PUT /api/v1/booking-pages/5").at(0));
    const bj::value& settings = update.at("settings");
    const bj::array& hours = settings.at("availability").at("hours").as_array();
    // One entry per weekday, the last two empty. The ASSERT guards the indexing below.
    ASSERT_EQ(hours.size(), 7u);
    EXPECT_EQ(hours[0].as_array().size(), 2u);
    EXPECT_EQ(hours[4].at(1), (bj::object{{"start", "13:00"}, {"end", "17:00"}}));
    EXPECT_TRUE(hours[5].as_array().empty());
    EXPECT_TRUE(hours[6].as_array().empty());
    // 16 December is the Wednesday of W1. An empty window list closes that day, which the weekly
    // hours would otherwise leave as usual.
    EXPECT_EQ(settings.at("availability").at("exceptions"),
              (bj::array{bj::object{{"date", "2026-12-16"}, {"windows", bj::array{}}}}));
    EXPECT_EQ(settings.at("retention_days"), 180);
    const bj::object& interview = update.at("types").at(1).as_object();
    EXPECT_EQ(interview.at("id"), "a_interview");
    if (withForm) {
      EXPECT_EQ(interview.at("form"), 7);
    } else {
      EXPECT_FALSE(interview.contains("form"));
    }

    const bj::value intro =
        bj::parse(s.sent("POST /api/v1/public/booking-pages/recruiting/bookings").at(0));
    // The intro call takes the Tuesday of W1 by the public road, with the token of the page's GET.
    EXPECT_EQ(intro.at("slot"), "g_202612151000");
    EXPECT_EQ(intro.at("started"), "st-r");
    // The interview is booked by the admin road instead, on Thursday 17 December at 14:00, and
    // names its type and turns mail off.
    const bj::value admin = bj::parse(s.sent("POST /api/v1/booking-pages/5/bookings").at(0));
    EXPECT_EQ(admin.at("type"), "a_interview");
    EXPECT_EQ(admin.at("slot"), "g_202612171400");
    EXPECT_EQ(admin.at("notify"), false);
  }
}

// First the party page built a minute after this year's evening began, then a run against an
// instance that already has all three pages.
TEST(SeedBookings, PartyPageAndASecondRun) {
  const LocalZone berlin("Europe/Berlin");
  {
    Scripted s = freshInstance();
    s.answers["POST /api/v1/booking-pages"] = {201, R"({"id":6,"key":"new-years-eve"})"};
    FakePace pace;
    pace.t = at(1798736460);  // 18:01 on 31 December
    Client c("http://h", s.bind(), nullptr);
    c.setPace(pace.bind());
    seedParty(c);
    const bj::value update = bj::parse(s.sent("PUT /api/v1/booking-pages/6").at(0));
    // At 18:01 the evening has moved on to 2027, so the end date falls in 2028. It needs its own
    // end_date because the party runs past midnight.
    EXPECT_EQ(update.at("types").at(0).at("slots").at(0), (bj::object{{"id", "t_nye"},
                                                                      {"date", "2027-12-31"},
                                                                      {"start", "18:00"},
                                                                      {"end_date", "2028-01-01"},
                                                                      {"end", "04:00"}}));
    EXPECT_EQ(update.at("settings"), (bj::object{{"min_notice_hours", 0}, {"horizon_days", 0}}));
  }
  {
    Scripted s;
    // The keys alone decide that a page exists; no ids are given here.
    s.answers["GET /api/v1/booking-pages"] = {
        200, R"([{"key":"trainings"},{"key":"recruiting"},{"key":"new-years-eve"}])"};
    FakePace pace;
    std::string log;
    Client c("http://h", s.bind(), [&log](std::string_view l) { log += l; });
    c.setPace(pace.bind());
    const auto trainings = seedBookings(c);
    const auto recruiting = seedRecruiting(c);
    seedParty(c);
    // The callables must be valid and do nothing even when their pages were already there.
    trainings();
    recruiting();
    // The three steps together log one line, not one each.
    EXPECT_EQ(log, "  bookings     exist\n");
    EXPECT_EQ(s.calls.size(), 3u);  // the three listings
    EXPECT_TRUE(pace.slept.empty());
  }
}

// A server that answers 501 on the public booking road still gets its page. The run goes on and
// reports zero bookings instead of throwing.
TEST(SeedBookings, WithoutTheBookingRoadsThePagesStillArrive) {
  const LocalZone berlin("Europe/Berlin");
  Scripted s = freshInstance();
  s.answers["POST /api/v1/booking-pages"] = {201, R"({"id":4,"key":"trainings"})"};
  const std::pair<int, std::string> notBuilt{501, R"({"code":"common.notImplemented"})"};
  s.answers["GET /api/v1/public/booking-pages/trainings"] = notBuilt;
  s.answers["POST /api/v1/booking-pages/4/slots/cancel"] = notBuilt;
  FakePace pace;
  std::string log;
  Client c("http://h", s.bind(), [&log](std::string_view l) { log += l; });
  c.setPace(pace.bind());
  seedBookings(c)();
  EXPECT_EQ(s.sent("PUT /api/v1/booking-pages/4").size(), 1u);
  // The prefix covers the events as well as the bookings: without a start token neither is sent.
  EXPECT_TRUE(s.sent("POST /api/v1/public/booking-pages/trainings").empty());
  // With no bookings to send there is nothing to wait for.
  EXPECT_TRUE(pace.slept.empty());
  EXPECT_TRUE(log.ends_with("  bookings     1 page, 0 bookings (0 cancelled)\n")) << log;
}

}  // namespace
}  // namespace velmora::seed
