// The CSV exports of votes and bookings through the whole front, read back
// with Python's csv module: fixed columns, date labels, flattened form
// answers with absolute file addresses, the formula guard and quoting, the
// download's name, and the booking filters.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "server/polls/export.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using boost::json::array;
using testing::Answer;
using testing::Headers;
using testing::ServerFixture;

// 2025-03-14 12:00:00 UTC.
constexpr std::int64_t kNoon = 1'741'953'600;
// The UTF-8 byte order mark that opens each export checked here. The tests compare it as raw
// bytes, while pythonRows drops it by decoding as utf-8-sig, so it does not end up glued to the
// first header cell.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Drives the export routes with a fixed clock and a bearer token, and can store form submissions
// for votes and bookings to point at.
class SchedExportTest : public ServerFixture {
 protected:
  // The base setup has to run first, because the next lines use the clock and the store. Fixing
  // the clock at noon makes the stored times and the day in the download's name predictable.
  void SetUp() override {
    ServerFixture::SetUp();
    clock = kNoon;
    ci = st->CreateAPIToken("ci", false, "", 0).secret;
  }

  Answer download(const std::string& path) {
    Headers h = bearer(ci);
    h.emplace_back("Host", "admin.example");
    return call("GET", "/api/v1" + path, "", h);
  }

  // The cells of a CSV text as Python's csv module reads them.
  boost::json::value pythonRows(const std::string& csv) {
    // One file name serves all calls of a test, each overwriting the last. The temporary stream
    // closes at the end of its statement, so the text is fully on disk before Python opens it.
    const auto path = dir_ / "export.csv";
    std::ofstream(path, std::ios::binary) << csv;
    // newline="" hands the csv module the line ends untouched, as it needs for line breaks inside
    // quoted cells such as the name of the second vote. The rows come back as JSON, so they can be
    // compared with a boost::json array in one step.
    const std::string cmd =
        "python3 -c 'import csv,json,sys; "
        "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", "
        "encoding=\"utf-8-sig\")))))' " +
        path.string();
    // pclose as the deleter also reaps the child when an exception leaves the function.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    // If Python fails, it prints no JSON and the parse throws, so a broken CSV ends the test
    // instead of passing as an empty table.
    return boost::json::parse(out);
  }

  // Stores a complete submission with `data` as its raw JSON and returns its ID. Each call makes a
  // form of its own, with the keys f1, f2 and so on.
  std::string submission(const std::string& data) {
    store::Submission s;
    s.ID = store::NewID("s_");
    s.FormID = st->CreateForm("f" + std::to_string(++made), "F", "{}", "ann").ID;
    s.Version = 1;
    s.Status = "complete";
    s.Data.text = data;
    s.Meta.text = "{}";
    st->CreateSubmission(s);
    return s.ID;
  }

  std::string ci;
  // Shared by submission() and the booking helper, so a submission uses up a number too. That is
  // why the booking names below run N 1, N 3, N 4.
  int made = 0;
};

// A slot with a fixed ID and date; an empty argument stands for a part the slot does not have.
pollSlot slot(std::string start, std::string end, std::string endDate) {
  pollSlot s;
  s.ID = "t_a";
  s.Date = "2025-03-14";
  s.Start = std::move(start);
  s.End = std::move(end);
  s.EndDate = std::move(endDate);
  return s;
}

TEST(SlotLabel, EachShapeOfDate) {
  // A range within one day joins the times with a bare en dash. With an end date both sides carry
  // their date and the dash gets spaces around it; without times just the dates remain.
  const struct {
    pollSlot slot;
    std::string want;
  } cases[] = {
      {slot("09:00", "10:30", ""), "2025-03-14 09:00\u201310:30"},
      {slot("18:00", "02:00", "2025-03-15"), "2025-03-14 18:00 \u2013 2025-03-15 02:00"},
      {slot("18:00", "", ""), "2025-03-14 18:00"},
      {slot("", "", "2025-03-16"), "2025-03-14 \u2013 2025-03-16"},
      {slot("", "", ""), "2025-03-14"},
  };
  for (const auto& c : cases) EXPECT_EQ(slotLabel(c.slot), c.want);
  // Zero means no time and gives an empty cell, not 1970. The second value lies 9,900 seconds
  // before noon, hence 09:15.
  EXPECT_EQ(unixRFC(0), "");
  EXPECT_EQ(unixRFC(1'741'943'700), "2025-03-14T09:15:00Z");
}

TEST(FlattenAnswers, NestedObjectsAndFiles) {
  // Objects are walked and their keys joined with dots, but an array stays whole, even with an
  // object inside: "a.d" is one entry and there is no "a.d.e". The object with url and name counts
  // as a file and is a leaf, null keeps its key, and the empty object "h" yields nothing.
  flatAnswers out;
  flattenAnswers(boost::json::parse(R"({"a":{"b":{"c":1},"d":[1,{"e":2}]},)"
                                    R"("f":{"url":"/x","name":"y"},"g":null,"h":{}})")
                     .as_object(),
                 "", out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.b.c", "a.d", "f", "g"}));
  EXPECT_EQ(out.at("f").at("name"), "y");
}

TEST_F(SchedExportTest, Votes) {
  store::Poll p;
  // The exclamation mark is there for the download's name, where it leaves no trace before the
  // hyphen and the date.
  p.Name = "Sommerfest!";
  p.TimeZone = "Europe/Berlin";
  p.Slots.text = R"([{"id":"t_a","date":"2025-03-14","start":"09:00","end":"10:30"},)"
                 R"({"id":"t_b","date":"2025-03-14","start":"18:00","end":"02:00",)"
                 R"("end_date":"2025-03-15"},{"id":"t_c","date":"2025-03-16"}])";
  p.Settings.text = "{}";
  // The call fills in p.ID, which the path and the votes below need.
  st->CreatePoll(p);
  const std::string path = "/polls/" + std::to_string(p.ID) + "/votes.csv";

  // Without votes: the mark and the header with the dates only.
  Answer a = download(path);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.headers.get("Content-Disposition"),
            "attachment; filename=\"Sommerfest-2025-03-14.csv\"");
  EXPECT_EQ(a.body, std::string(kBOM) +
                        "vote.id,vote.created_at,vote.updated_at,name,email,comment,"
                        "2025-03-14 09:00\u201310:30,2025-03-14 18:00 \u2013 2025-03-15 02:00,"
                        "2025-03-16\n");

  // The two submissions answer different questions, so the form columns must be the union of both,
  // with empty cells where one has no answer. This one brings a nested object, a file and a list.
  const std::string first =
      submission(R"({"email":"ann@example.com","address":{"city":"Berlin","zip":"10115"},)"
                 R"("attachment":{"url":"/api/v1/submissions/s_x/files/f_y","name":"cv.pdf"},)"
                 R"("topics":["a","b","c"]})");
  const std::string second = submission(R"({"email":"bob@example.com","note":"=cmd"})");
  const auto vote = [&](std::string name, std::string comment, std::string answers,
                        std::string sub) {
    // Each vote moves the clock on by one second, which gives the rows the distinct times t0, t1
    // and t2.
    store::PollVote v;
    v.PollID = p.ID;
    v.Name = std::move(name);
    v.Email = "v@example.com";
    v.Comment = std::move(comment);
    v.Answers.text = std::move(answers);
    v.SubmissionID = std::move(sub);
    st->CreatePollVote(v);
    ++clock;
    return v.ID;
  };
  // "=1+1" looks like a formula and gets a leading apostrophe, while the comment "-5" must come
  // through unchanged. The slot t_b has no answer here and is exported as "no".
  const std::string v1 = vote("=1+1", "-5", R"({"t_a":"yes","t_c":"maybe"})", first);
  // Comma, quotes and a line break in one name need CSV quoting; the leading space of the comment
  // must survive as well.
  const std::string v2 = vote("Doe, \"J\"\nJr", " lead", "{}", second);
  // This submission does not exist. The vote is still exported, with empty form cells.
  const std::string v3 = vote("Cy", "", R"({"t_b":"yes"})", "s_missingmissingmi");

  a = download(path);
  ASSERT_EQ(a.status, 200) << a.body;
  // This has to be an ASSERT, since the substr below relies on the mark being there.
  ASSERT_TRUE(a.body.starts_with(kBOM));
  EXPECT_TRUE(a.body.substr(kBOM.size())
                  .starts_with("vote.id,vote.created_at,vote.updated_at,name,email,comment,"
                               "2025-03-14 09:00\u201310:30,"));
  const std::string t0 = "2025-03-14T12:00:00Z";
  const std::string t1 = "2025-03-14T12:00:01Z";
  const std::string t2 = "2025-03-14T12:00:02Z";
  const std::string file = "http://admin.example/api/v1/submissions/s_x/files/f_y";
  // The form columns follow the dates in alphabetical order. The list of topics becomes one cell
  // joined with ", ", and the formula guard also covers form answers, as "'=cmd" shows.
  EXPECT_EQ(
      pythonRows(a.body),
      (array{array{"vote.id", "vote.created_at", "vote.updated_at", "name", "email", "comment",
                   "2025-03-14 09:00\u201310:30", "2025-03-14 18:00 \u2013 2025-03-15 02:00",
                   "2025-03-16", "form.address.city", "form.address.zip", "form.attachment",
                   "form.email", "form.note", "form.topics"},
             array{v1, t0, t0, "'=1+1", "v@example.com", "-5", "yes", "no", "maybe", "Berlin",
                   "10115", file, "ann@example.com", "", "a, b, c"},
             array{v2, t1, t1, "Doe, \"J\"\nJr", "v@example.com", " lead", "no", "no", "no", "", "",
                   "", "bob@example.com", "'=cmd", ""},
             array{v3, t2, t2, "Cy", "v@example.com", "", "no", "yes", "no", "", "", "", "", "",
                   ""}}));

  for (const char* bad : {"/polls/999/votes.csv", "/polls/x/votes.csv"}) {
    a = download(bad);
    // An unknown number is 404, a path part that is not a number is 400. The letter x occurs in
    // just the second path, so it picks the expected status.
    EXPECT_EQ(a.status, std::string(bad).find('x') == std::string::npos ? 404 : 400) << bad;
  }
}

TEST_F(SchedExportTest, BookingsWithTheListFilters) {
  store::BookingPage pg;
  pg.Key = "tours";
  pg.Name = "Führungen";
  pg.TimeZone = "Europe/Berlin";
  pg.Lang = "de";
  // The type has no slots, yet bookings for it can be stored, because they go straight to the
  // store and not through the public booking route.
  pg.Types.text = R"([{"id":"a_1","name":"Tour","source":"fixed","capacity":5,"slots":[]}])";
  pg.Settings.text = "{}";
  st->CreateBookingPage(pg);
  const auto book = [&](std::string date, std::string start, std::string end, std::string endDate,
                        std::int64_t endsAt, std::string sub = "") {
    // The start lies one hour before `endsAt` whatever the date texts say. The clock stands still
    // here, so all bookings share one booked_at.
    store::Booking b;
    b.PageID = pg.ID;
    b.TypeID = "a_1";
    b.SlotID = "t_" + std::to_string(++made);
    b.Date = std::move(date);
    b.Start = std::move(start);
    b.End = std::move(end);
    b.EndDate = std::move(endDate);
    b.StartsAt = endsAt - 3600;
    b.EndsAt = endsAt;
    b.Name = "N " + std::to_string(made);
    b.Email = "n@example.com";
    b.Seats = 2;
    b.SubmissionID = std::move(sub);
    st->CreateBooking(b);
    return b.ID;
  };
  const std::string ended = book("2025-03-10", "10:00", "11:00", "", kNoon - 86400);
  // The submission is an argument, so it takes number 2 before the booking takes number 3.
  const std::string allDay =
      book("2025-03-20", "", "", "2025-03-21", kNoon + 10 * 86400, submission(R"({"size":"L"})"));
  const std::string timed = book("2025-03-18", "09:00", "10:00", "", kNoon + 4 * 86400);
  // Places are set to 0 behind the store's back; the export must still show 1 for this booking.
  st->exec("UPDATE bookings SET seats = 0 WHERE id = ?", allDay);
  const std::string path = "/booking-pages/" + std::to_string(pg.ID) + "/bookings.csv";

  Answer a = download(path);
  ASSERT_EQ(a.status, 200) << a.body;
  // The two bytes of "ü" turn into a single hyphen.
  EXPECT_EQ(a.headers.get("Content-Disposition"),
            "attachment; filename=\"F-hrungen-2025-03-14.csv\"");
  const std::string at = "2025-03-14T12:00:00Z";
  const array head{"booking.id", "date",  "start", "end",    "end_date",  "timezone", "type",
                   "name",       "email", "seats", "status", "booked_at", "form.size"};
  // A booking without an end date of its own repeats its date in end_date, and the type cell shows
  // the name "Tour" instead of the ID a_1.
  const array endedRow{ended,           "2025-03-10", "10:00", "11:00",         "2025-03-10",
                       "Europe/Berlin", "Tour",       "N 1",   "n@example.com", "2",
                       "booked",        at,           ""};
  const array allDayRow{
      allDay,          "2025-03-20", "",       "", "2025-03-21", "Europe/Berlin", "Tour", "N 3",
      "n@example.com", "1",          "booked", at, "L"};
  const array timedRow{timed,           "2025-03-18", "09:00", "10:00",         "2025-03-18",
                       "Europe/Berlin", "Tour",       "N 4",   "n@example.com", "2",
                       "booked",        at,           ""};
  // Rows follow the booking's date, not the order of creation: the timed one of the 18th was
  // stored last but comes before the 20th.
  EXPECT_EQ(pythonRows(a.body), (array{head, endedRow, timedRow, allDayRow}));

  // The ended booking falls out here; the next filter keeps just the one without a start time.
  EXPECT_EQ(pythonRows(download(path + "?upcoming=1").body), (array{head, timedRow, allDayRow}));
  EXPECT_EQ(pythonRows(download(path + "?time=allday").body), (array{head, allDayRow}));

  a = download("/booking-pages/999/bookings.csv");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "common.notFound");
}

}  // namespace
}  // namespace velmora::server
