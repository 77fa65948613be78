// The three example booking pages: trainings on fixed dates with a calendar
// feed, recruiting from weekly hours with an attached form, and the New
// Year's Eve party. The pages are made at once; their bookings follow later
// through the public booking road, once the start tokens are old enough.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "seed/content.hpp"

namespace velmora::seed {

namespace bj = boost::json;
using std::chrono::days;
using std::chrono::sys_days;

namespace {

// Just above the default minimum fill time of 3 s.
constexpr std::chrono::milliseconds kFillWait{3200};

// Sent as the timezone of every page made by `createPage`.
constexpr std::string_view kZone = "Europe/Berlin";

// The compact day of generated date ids.
std::string compactDay(sys_days d) {
  // Generated slot ids hold the date without hyphens, so they are taken out of the text that the
  // admin calls use.
  std::string s = dayText(d);
  std::erase(s, '-');
  return s;
}

// A slot that starts and ends on the same day. Slots running over midnight or over several days
// are written out where they are used, with an `end_date`.
bj::object slot(std::string_view id, sys_days d, std::string_view start, std::string_view end) {
  return {{"id", id}, {"date", dayText(d)}, {"start", start}, {"end", end}};
}

// Gives 0 when the value is no object, has no "id" or has one that isn't a number, so callers can
// read 0 as "none". A number that doesn't fit a 64-bit integer exactly makes `to_number` throw.
std::int64_t idOf(const bj::value& v) {
  const bj::value* id = v.is_object() ? v.as_object().if_contains("id") : nullptr;
  return id != nullptr && id->is_number() ? id->to_number<std::int64_t>() : 0;
}

// A page created through the admin API: its id and key.
struct Made {
  // Names the page in admin paths; the key names it in public ones.
  std::int64_t id = 0;
  std::string key;
};

// Works in two calls: the POST creates the page with its name, key, language and timezone, and the
// PUT then fills in the content under the id from the answer. The key returned is the one the
// server answered with, not the argument.
Made createPage(Client& c, std::string_view name, std::string_view key, const bj::value& update) {
  const bj::value create{{"name", name}, {"key", key}, {"lang", "en"}, {"timezone", kZone}};
  bj::value answer;
  c.Do("POST", "/booking-pages", &create, &answer);
  Made m{idOf(answer), textOf(answer, "key")};
  c.Do("PUT", fmt::format("/booking-pages/{}", m.id), &update, nullptr);
  return m;
}

// The start token of the public page; empty while this build has no public
// booking road, and then the bookings are left out.
std::string startToken(Client& c, const std::string& key) {
  // Stays empty when the call inside `offered` doesn't get as far as the assignment; the follow-up
  // steps test for that.
  std::string started;
  offered([&] {
    bj::value page;
    c.Do("GET", "/public/booking-pages/" + key, nullptr, &page);
    started = textOf(page, "started");
  });
  return started;
}

// Sleeps only for what is left of the fill time. If 1200 ms have passed since `since`, it sleeps
// 2000 ms; after 3200 ms or more it returns at once. Both the clock and the sleep come from the
// client's pace, so they agree with each other.
void waitFill(Client& c, std::chrono::system_clock::time_point since) {
  const auto waited = c.pace().now() - since;
  if (waited < kFillWait) {
    // Rounded up, because rounding down could end the wait a fraction of a millisecond early.
    c.pace().sleep(std::chrono::ceil<std::chrono::milliseconds>(kFillWait - waited));
  }
}

// The nine trainees and webinar guests, then the three single bookers.
const std::vector<std::string> kPeople = {"Sophie Wagner", "Lukas Hoffmann", "Marie Schäfer",
                                          "Felix Koch",    "Emma Richter",   "Paul Klein",
                                          "Hannah Wolf",   "Leon Neumann",   "Clara Schwarz",
                                          "Noah Braun",    "Ida Krüger",     "Max Hartmann"};

// Must equal the address that `trainingBookings` builds for its third webinar guest (i = 2). If
// the two drift apart, the search in the follow-up finds nothing to cancel.
const std::string kCancelledGuest = "webinar.guest3@example.com";

// Twelve bookings, one for each name in `kPeople`: indexes 0 to 5 go to the basics day, 6 to 8 to
// the webinar and 9 to 11 to one type each. The type and slot ids must match those in
// `trainingTypes`, so change both together.
std::vector<seedBooking> trainingBookings() {
  std::vector<seedBooking> out;
  for (int i = 0; i < 6; ++i) {
    // Six places of the eight this type offers, so the page shows a date that is nearly full.
    out.push_back(
        {"a_basics", "t_basics1", kPeople[i], fmt::format("trainee{}@example.com", i + 1)});
  }
  for (int i = 0; i < 3; ++i) {
    out.push_back(
        {"a_webinar", "t_web1", kPeople[6 + i], fmt::format("webinar.guest{}@example.com", i + 1)});
  }
  out.push_back({"a_qa", "t_qa2", kPeople[9], "noah.braun@example.com"});
  out.push_back({"a_bootcamp", "t_camp1", kPeople[10], "ida.krueger@example.com"});
  out.push_back({"a_night", "t_night1", kPeople[11], "max.hartmann@example.com"});
  return out;
}

// The three arguments are Tuesdays, so the offsets fix the weekday: 2 days later is a Thursday, 3
// a Friday, 4 a Saturday and 5 a Sunday. The slot ids are fixed texts, while the dates move with
// the day of seeding.
bj::array trainingTypes(sys_days w1, sys_days w3, sys_days w5) {
  bj::array webinars;
  for (int i = 0; i < 4; ++i) {
    // Offsets of 2, 9, 16 and 23 days from `w1` give four Thursdays in a row, with the ids t_web1
    // to t_web4.
    bj::object s = slot(fmt::format("t_web{}", i + 1), w1 + days{2 + 7 * i}, "14:00", "15:00");
    // The four dates share one series id, which is why cancelling the last of them later has to
    // state the scope "one".
    s["series"] = "s_webinar";
    webinars.push_back(std::move(s));
  }
  return {
      bj::object{{"id", "a_basics"},
                 {"name", "Velmora basics (full day)"},
                 {"description",
                  "A hands-on day on forms, logic and workflows: you build your own form from the "
                  "first field to the finished workflow. Bring your laptop; lunch is included."},
                 {"capacity", 8},
                 {"show_remaining", true},
                 {"max_seats", 3},
                 {"slots", bj::array{slot("t_basics1", w1, "09:00", "16:00"),
                                     slot("t_basics2", w3, "09:00", "16:00"),
                                     slot("t_basics3", w5, "09:00", "16:00")}}},
      bj::object{{"id", "a_webinar"},
                 {"name", "Webinar: Workflows in practice"},
                 {"description",
                  "One hour online: real workflows built live, with time for your questions at "
                  "the end. The meeting link comes with your booking."},
                 {"capacity", 25},
                 {"show_remaining", true},
                 {"meeting_url", "https://meet.example.com/velmora-webinar"},
                 {"slots", std::move(webinars)}},
      bj::object{
          {"id", "a_qa"},
          {"name", "Personal Q&A (30 min)"},
          {"description", "Half an hour one to one for your questions about your own forms."},
          {"slots", bj::array{slot("t_qa1", w1, "11:00", "11:30"),
                              slot("t_qa2", w1 + days{2}, "10:00", "10:30"),
                              slot("t_qa3", w1 + days{2}, "10:30", "11:00"),
                              slot("t_qa4", w3 + days{2}, "10:00", "10:30"),
                              slot("t_qa5", w3 + days{2}, "10:30", "11:00")}}},
      bj::object{{"id", "a_bootcamp"},
                 {"name", "Weekend bootcamp: forms & funnels"},
                 {"description",
                  "Three days from your first form to a complete funnel, Friday to Sunday, 9 am "
                  "to 5 pm."},
                 {"capacity", 12},
                 {"show_remaining", true},
                 {"slots", bj::array{bj::object{{"id", "t_camp1"},
                                                {"date", dayText(w3 + days{3})},
                                                {"end_date", dayText(w3 + days{5})}}}}},
      bj::object{
          {"id", "a_night"},
          {"name", "Community night"},
          {"description", "Talks, demos and drinks with other Velmora users. Doors close at 1 am."},
          {"capacity", 40},
          {"show_remaining", true},
          {"slots", bj::array{bj::object{{"id", "t_night1"},
                                         {"date", dayText(w1 + days{3})},
                                         {"start", "19:00"},
                                         {"end_date", dayText(w1 + days{4})},
                                         {"end", "01:00"}}}}},
  };
}

// Lets seeding run again on a filled instance: each page is looked up by its key first, and one
// that exists is left as it is.
bool pageExists(Client& c, std::string_view key) {
  return listed(c, "/booking-pages", "key").contains(key);
}

}  // namespace

// Finds the first Tuesday at least two days ahead, then adds `n` weeks. From Sunday 5 January 2025
// the search starts on Tuesday the 7th, so n = 1 gives the 14th; from Monday the 6th it starts on
// Wednesday and n = 1 gives the 21st. So n = 1 is 9 to 15 days away, and n = 5 is 37 to 43 days,
// inside the 56-day horizon of the trainings page.
sys_days tuesday(std::chrono::system_clock::time_point now, int n) {
  sys_days d = localDay(now) + days{2};
  while (std::chrono::weekday{d} != std::chrono::Tuesday) d += days{1};
  return d + days{7 * n};
}

// The year comes from local time, so around midnight at New Year the result follows the local
// calendar and not UTC.
sys_days partyEvening(std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const std::chrono::year year{tm.tm_year + 1900};
  const sys_days evening = year / std::chrono::December / 31;
  // Past 18:00 on the evening itself (to the millisecond), the party is the
  // next year's.
  const auto ms =
      std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count() % 1000;
  // Exactly 18:00:00.000, the start of the party, still counts as this year's; 18:00:00.001 is
  // past. The milliseconds are needed because `tm` stops at whole seconds. On any other day the
  // hour plays no part.
  const bool past =
      localDay(now) == evening &&
      (tm.tm_hour > 18 || (tm.tm_hour == 18 && (tm.tm_min > 0 || tm.tm_sec > 0 || ms > 0)));
  return past ? sys_days{(year + std::chrono::years{1}) / std::chrono::December / 31} : evening;
}

// Sends the three page events in the order a visitor would cause them, then the booking itself.
// `started` must be the token of the same page, and the caller has to let the fill time pass
// first, since nothing here waits.
void seedBooking::book(Client& c, const std::string& pageKey, const std::string& started) const {
  for (const char* event : {"type", "slot", "details"}) {
    const bj::value beacon{{"e", event}, {"id", typ}};
    c.Do("POST", "/public/booking-pages/" + pageKey + "/event", &beacon, nullptr);
  }
  const bj::value body{{"started", started}, {"type", typ},    {"slot", slot},
                       {"name", name},       {"email", email}, {"lang", "en"}};
  c.Do("POST", "/public/booking-pages/" + pageKey + "/bookings", &body, nullptr);
}

// Does its work in two parts: the page, its feed and the start token now, the bookings in the
// returned function. That function keeps a reference to `c`, so the client must outlive it; the
// rest is copied.
std::function<void()> seedBookings(Client& c) {
  if (pageExists(c, "trainings")) {
    c.logf("  bookings     exist\n");
    // A function that does nothing rather than an empty `std::function`, which would throw when
    // called.
    return [] {};
  }
  // Read once, so the three dates stay whole weeks apart even if midnight passes in between.
  const auto now = c.pace().now();
  const sys_days w1 = tuesday(now, 1);
  const sys_days w3 = tuesday(now, 3);
  const sys_days w5 = tuesday(now, 5);
  const bj::value update{
      {"description",
       "Book your place in our trainings and webinars about Velmora. Your confirmation comes "
       "with a calendar invitation."},
      {"location", "Velmora studio, training room 1, Oranienstraße 25, 10999 Berlin"},
      {"types", trainingTypes(w1, w3, w5)},
      {"settings",
       {{"min_notice_hours", 24},
        {"horizon_days", 56},
        {"change_until_hours", 48},
        {"after_deadline_text",
         "For changes at short notice, please call the studio: +49 30 5550 1234."}}}};
  const Made page = createPage(c, "Trainings", "trainings", update);
  // The feed is switched on with a call of its own after the page exists, and its answer brings
  // the token for the calendar address logged below.
  const bj::value feedOn{{"enabled", true}};
  bj::value feed;
  c.Do("POST", fmt::format("/booking-pages/{}/feed", page.id), &feedOn, &feed);
  c.logf(fmt::format("  booking page Trainings: {}/b/{}\n", c.base(), page.key));
  c.logf(fmt::format("  calendar     {}/cal/{}.ics\n", c.base(), textOf(feed, "feed_token")));
  const std::string started = startToken(c, page.key);
  // Read after the token has arrived, so the time measured from here is never longer than the
  // token's real age and `waitFill` can't stop too early.
  const auto created = c.pace().now();

  return [&c, page, started, created] {
    int made = 0;
    int cancelled = 0;
    // Without a token the public bookings and the cancellation are skipped and both counts stay 0;
    // the dropped webinar date below doesn't depend on them.
    if (!started.empty()) {
      waitFill(c, created);
      for (const seedBooking& b : trainingBookings()) {
        b.book(c, page.key, started);
        ++made;
      }
      // `book` discards the server's answer, so the ids needed for cancelling are read back from
      // the admin list.
      bj::value list;
      c.Do("GET", fmt::format("/booking-pages/{}/bookings", page.id), nullptr, &list);
      const bj::value cancel{{"reason", "Asked to join the second webinar instead."},
                             {"notify", false}};
      if (list.is_array()) {
        for (const bj::value& b : list.as_array()) {
          if (textOf(b, "email") != kCancelledGuest) continue;
          // Counted only when `offered` reports success, so the log shows what really happened.
          if (offered([&] {
                c.Do("POST",
                     fmt::format("/booking-pages/{}/bookings/{}/cancel", page.id, textOf(b, "id")),
                     &cancel, nullptr);
              })) {
            ++cancelled;
          }
        }
      }
    }
    // Drops only the fourth webinar. The seeded guests are all on t_web1, so none of their
    // bookings is touched.
    const bj::value dropDate{{"type", "a_webinar"},
                             {"slot", "t_web4"},
                             {"scope", "one"},
                             {"reason", "Moved to the new year – we will announce a new date."},
                             {"notify", false}};
    offered([&] {
      c.Do("POST", fmt::format("/booking-pages/{}/slots/cancel", page.id), &dropDate, nullptr);
    });
    c.logf(fmt::format("  bookings     1 page, {} bookings ({} cancelled)\n", made, cancelled));
  };
}

// Split like `seedBookings`, with the same need for `c` to outlive the returned function. The
// order of seeding matters: the application form has to exist already for the interview to link to
// it.
std::function<void()> seedRecruiting(Client& c) {
  if (pageExists(c, "recruiting")) return [] {};
  const sys_days w1 = tuesday(c.pace().now(), 1);

  bj::array hours;
  // One entry for each of the seven days, told apart by position. Entries 0 to 4 get a morning and
  // an afternoon window with a break from 12:00 to 13:00.
  for (int day = 0; day < 7; ++day) {
    bj::array windows;
    if (day < 5) {
      windows = {bj::object{{"start", "09:00"}, {"end", "12:00"}},
                 bj::object{{"start", "13:00"}, {"end", "17:00"}}};
    }
    // Days 5 and 6 are pushed as empty arrays; leaving them out would shorten the list to five.
    hours.push_back(std::move(windows));
  }
  // Stays 0 when no form has the key "application", or when the list isn't an array.
  std::int64_t application = 0;
  {
    bj::value forms;
    c.Do("GET", "/forms", nullptr, &forms);
    if (forms.is_array()) {
      for (const bj::value& f : forms.as_array()) {
        if (textOf(f, "key") == "application") application = idOf(f);
      }
    }
  }
  // Built apart from the other type because its "form" member is added only when the form was
  // found; otherwise the page is made without one.
  bj::object interview{{"id", "a_interview"},
                       {"name", "Technical interview (60 min)"},
                       {"description",
                        "An hour in our office with two of the team. Bring work samples you are "
                        "proud of."},
                       {"source", "availability"},
                       {"duration", 60},
                       {"interval", 30},
                       {"buffer_after", 15}};
  if (application != 0) interview["form"] = application;
  // The exception gives the day after `w1` an empty list of windows, which closes it. The two
  // bookings made later fall on `w1` and two days after it, so they avoid the closed day.
  const bj::value update{
      {"description",
       "Thank you for applying! Book your interviews with the Velmora studio here: first a short "
       "introduction call online, then the technical interview in our office."},
      {"location", "Velmora studio, Oranienstraße 25, 10999 Berlin"},
      {"types", bj::array{bj::object{{"id", "a_intro"},
                                     {"name", "Introduction call (30 min)"},
                                     {"description",
                                      "A first conversation online: who we are, who you are and "
                                      "what the role holds."},
                                     {"source", "availability"},
                                     {"duration", 30},
                                     {"interval", 30},
                                     {"buffer_after", 10},
                                     {"meeting_url", "https://meet.example.com/velmora-intro"}},
                          std::move(interview)}},
      {"settings",
       {{"min_notice_hours", 24},
        {"horizon_days", 21},
        {"availability",
         {{"hours", std::move(hours)},
          {"exceptions",
           bj::array{bj::object{{"date", dayText(w1 + days{1})}, {"windows", bj::array{}}}}}}},
        {"change_until_hours", 24},
        {"notify_email", "jobs@example.com"},
        {"after_deadline_text",
         "If you cannot come, please reply to your confirmation mail and we will find another "
         "time."},
        {"form_editable", true},
        {"retention_days", 180}}}};
  const Made page = createPage(c, "Recruiting – Frontend developer", "recruiting", update);
  c.logf(fmt::format("  booking page Recruiting: {}/b/{}\n", c.base(), page.key));
  const std::string started = startToken(c, page.key);
  // Read after the token came, as in `seedBookings`, for the wait in the returned function.
  const auto created = c.pace().now();

  return [&c, page, started, created, w1] {
    int made = 0;
    if (!started.empty()) {
      waitFill(c, created);
      // Slots that come from weekly hours have no id in the page's content; theirs is built from
      // the day and the start time. With `w1` on 14 January 2025 this one is "g_202501141000".
      // 10:00 lies in the morning window and on the 30-minute grid from 09:00.
      const seedBooking intro{"a_intro", "g_" + compactDay(w1) + "1000", "Julia Lorenz",
                              "julia.lorenz@example.com"};
      intro.book(c, page.key, started);
      ++made;
    }
    // Goes through the admin path, so it needs neither a start token nor the wait and is tried
    // even when the public booking above was skipped. 14:00 lies in the afternoon window, two days
    // after the introduction call.
    const bj::value interview{
        {"type", "a_interview"},  {"slot", "g_" + compactDay(w1 + days{2}) + "1400"},
        {"name", "David Berger"}, {"email", "david.berger@example.com"},
        {"lang", "en"},           {"notify", false}};
    if (offered([&] {
          c.Do("POST", fmt::format("/booking-pages/{}/bookings", page.id), &interview, nullptr);
        })) {
      // Ends at 2 when both bookings go through, and at 1 or 0 when one or both are left out.
      ++made;
    }
    c.logf(fmt::format("  bookings     Recruiting, {} bookings\n", made));
  };
}

// Returns nothing to run later, because this page gets no example bookings and so needs no start
// token.
void seedParty(Client& c) {
  if (pageExists(c, "new-years-eve")) return;
  const sys_days evening = partyEvening(c.pace().now());
  // The slot runs from 18:00 on 31 December to 04:00 on 1 January. The end time is earlier than
  // the start, so only `end_date` shows that it belongs to the next day. The start must stay in
  // step with the 18:00 limit in `partyEvening`.
  const bj::value update{
      {"description",
       "Celebrate the new year with us on the studio's roof: music, food and fireworks. Entry "
       "only with a reservation – places are limited."},
      {"location", "Velmora studio, roof terrace, Oranienstraße 25, 10999 Berlin"},
      {"types",
       bj::array{bj::object{{"id", "a_party"},
                            {"name", "New Year's Eve party"},
                            {"capacity", 80},
                            {"show_remaining", true},
                            {"max_seats", 4},
                            {"slots", bj::array{bj::object{{"id", "t_nye"},
                                                           {"date", dayText(evening)},
                                                           {"start", "18:00"},
                                                           {"end_date", dayText(evening + days{1})},
                                                           {"end", "04:00"}}}}}}},
      {"settings", {{"min_notice_hours", 0}, {"horizon_days", 0}}}};
  const Made page = createPage(c, "New Year's Eve party", "new-years-eve", update);
  c.logf(fmt::format("  booking page New Year's Eve party: {}/b/{}\n", c.base(), page.key));
}

}  // namespace velmora::seed
