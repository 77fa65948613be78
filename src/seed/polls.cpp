// The four example date findings: created and opened through the API, their
// votes cast later through the public vote road, once the start tokens are
// older than the minimum fill time.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "seed/content.hpp"

namespace velmora::seed {

namespace bj = boost::json;
using std::chrono::days;
using std::chrono::sys_days;

namespace {

// Just above the default minimum fill time of 3 s.
constexpr std::chrono::milliseconds kFillWait{3200};

// An empty start or end is left out of the object rather than sent as "", so dated(F) gives a slot
// with a date alone, and dated(F, "19:00", "23:00") one with all three members.
bj::object dated(sys_days d, std::string_view start = "", std::string_view end = "") {
  bj::object slot{{"date", dayText(d)}};
  if (!start.empty()) slot["start"] = start;
  if (!end.empty()) slot["end"] = end;
  return slot;
}

// Both days go out as given, so S + 14 and S + 15 make one slot of a Saturday and the Sunday after
// it.
bj::object spanning(sys_days from, sys_days to) {
  return {{"date", dayText(from)}, {"end_date", dayText(to)}};
}

// Gives 0 when the value is no object or its id is missing or not a number, so a failed lookup
// doesn't throw here.
std::int64_t idOf(const bj::value& v) {
  const bj::value* id = v.is_object() ? v.as_object().if_contains("id") : nullptr;
  return id != nullptr && id->is_number() ? id->to_number<std::int64_t>() : 0;
}

// A created finding that waits for its votes.
struct Pending {
  // Moved out of the example list once the finding exists; the later voting step reads its votes,
  // password and fix from here.
  seedPoll poll;
  std::int64_t id = 0;
  std::string token;
  std::string started;
  // Kept in the order of the answer, because votes and fix name a slot by its position and look up
  // its id here.
  std::vector<std::string> slotIDs;
  // Whether the public page opened; a build without the public road of date
  // findings has no page to open and takes no votes.
  bool opened = false;
};

// Replaces the token and slot ids with those of the latest answer. The answer must be an object,
// as as_object() throws otherwise; a missing slot list just leaves slotIDs empty.
void readFinding(const bj::value& answer, Pending& p) {
  p.token = textOf(answer, "token");
  p.slotIDs.clear();
  const bj::value* slots = answer.as_object().if_contains("slots");
  if (slots == nullptr || !slots->is_array()) return;
  for (const bj::value& s : slots->as_array()) p.slotIDs.push_back(textOf(s, "id"));
}

}  // namespace

// F is the first Friday at least 14 days ahead and S the Saturday after it. From a Wednesday the
// start is again a Wednesday and the loop adds two days, 16 in all; from a Friday it adds none.
PollDays pollDates(std::chrono::system_clock::time_point now) {
  sys_days f = localDay(now) + days{14};
  while (std::chrono::weekday{f} != std::chrono::Friday) f += days{1};
  return {f, f + days{1}};
}

// Builds the data without any request. The number in each vote answer is a zero-based position in
// the slots of the same finding, so reordering the slots changes what people voted for.
std::vector<seedPoll> seedPollList(const PollDays& d) {
  const sys_days F = d.F;
  const sys_days S = d.S;
  std::vector<seedPoll> out;

  seedPoll dinner;
  dinner.name = "Team Christmas dinner";
  dinner.description =
      "Let's celebrate the year together! Pick every evening that works for you – we book the "
      "table for the date with the most yes votes.";
  dinner.location = "Trattoria Da Marco, Lindenstraße 12, 10969 Berlin";
  dinner.theme = "Bakery warm";
  dinner.form = "dinner-order";
  dinner.maybe = true;
  // Positions: 0 is Friday evening, 1 Saturday lunch, 2 Saturday evening, 3 the Friday a week
  // later. With the votes below, position 2 leads with four yes answers.
  dinner.slots = {dated(F, "19:00", "23:00"), dated(S, "12:00", "15:00"),
                  dated(S, "19:00", "23:00"), dated(F + days{7}, "19:00", "23:00")};
  dinner.votes = {
      {"Anna Becker",
       "anna.becker@example.com",
       "",
       {{0, "yes"}, {2, "yes"}, {3, "maybe"}},
       bj::object{{"menu", "fish"}, {"dessert", true}}},
      {"Jonas Weber",
       "",
       "",
       {{0, "yes"}, {1, "maybe"}, {2, "yes"}},
       bj::object{{"menu", "pasta"}, {"dessert", true}}},
      {"Lena Fischer",
       "lena.fischer@example.net",
       "Saturday lunch is hard with the kids.",
       {{2, "yes"}, {3, "yes"}},
       bj::object{
           {"menu", "veggie"}, {"dessert", false}, {"wishes", "Vegetarian, please, and no nuts."}}},
      {"Tom", "", "", {{0, "maybe"}, {2, "yes"}, {3, "yes"}}, bj::object{{"menu", "pasta"}}},
      {"Mia Schulz",
       "",
       "Only after 8 pm on Fridays.",
       {{0, "maybe"}, {3, "maybe"}},
       bj::object{{"menu", "fish"}, {"wishes", "A lactose-free dessert would be great."}}},
  };
  out.push_back(std::move(dinner));

  seedPoll board;
  board.name = "Board meeting Q1";
  board.description = "A full-day workshop with the board. Please mark every day you can make.";
  board.location = "Office, meeting room 2";
  board.visibility = "sums";
  board.slots = {dated(F + days{14}), dated(F + days{21}), dated(F + days{28})};
  board.votes = {{"Karin Vogel", "", "", {{0, "yes"}, {2, "yes"}}, nullptr},
                 {"Peter Lang", "", "", {{1, "yes"}, {2, "yes"}}, nullptr}};
  // Counted from 1, since 0 stands for no fixed date. 3 is the slot at F + 28, the one day both
  // voters accept.
  board.fix = 3;
  out.push_back(std::move(board));

  seedPoll offsite;
  offsite.name = "Team offsite weekend";
  offsite.description =
      "Two days out of the office: workshops on Saturday, hiking on Sunday. Which weekend works "
      "for you?";
  offsite.location = "Seehotel am Weißen See";
  offsite.maybe = true;
  offsite.slots = {spanning(S + days{14}, S + days{15}), spanning(S + days{21}, S + days{22}),
                   spanning(S + days{28}, S + days{29})};
  offsite.votes = {{"Anna Becker", "", "", {{0, "yes"}, {1, "maybe"}}, nullptr},
                   {"Jonas Weber", "", "", {{1, "yes"}, {2, "yes"}}, nullptr},
                   {"Lena Fischer", "", "", {{1, "yes"}}, nullptr}};
  out.push_back(std::move(offsite));

  seedPoll interviews;
  interviews.name = "Interviews – Frontend developer";
  interviews.description =
      "Thank you for your application! Please pick every slot that works for you and upload "
      "your CV. We will confirm one slot by e-mail.";
  interviews.location = "Video call (link follows)";
  interviews.visibility = "admin";
  interviews.form = "application";
  interviews.slots = {dated(F + days{7}, "10:00", "11:00"), dated(F + days{7}, "14:00", "15:00"),
                      dated(F + days{14}, "10:00", "11:00")};
  // F + 5 is a Wednesday, two days before the first interview slot at F + 7.
  interviews.voteUntil = dayText(F + days{5}) + "T18:00";
  out.push_back(std::move(interviews));

  for (seedPoll& p : out) p.lang = "en";
  return out;
}

// Works in two phases: the findings are created and opened now, and the returned function casts
// the votes and fixes dates. It holds the client by reference, so the client must outlive it.
std::function<void()> seedPolls(Client& c, const NameIDs& themes) {
  // Findings are matched by name, so a repeated run skips those already there and also casts no
  // votes for them.
  const auto have = listed(c, "/polls", "name");
  std::map<std::string, std::int64_t, std::less<>> forms;
  {
    bj::value list;
    c.Do("GET", "/forms", nullptr, &list);
    if (list.is_array()) {
      for (const bj::value& f : list.as_array()) forms[textOf(f, "key")] = idOf(f);
    }
  }

  // Shared ownership keeps the list alive after this function returns, and copying the returned
  // function does not copy the list.
  auto pending = std::make_shared<std::vector<Pending>>();
  for (seedPoll& poll : seedPollList(pollDates(c.pace().now()))) {
    if (have.contains(poll.name)) continue;
    bj::object settings{{"maybe", poll.maybe}};
    if (!poll.voteUntil.empty()) settings["vote_until"] = poll.voteUntil;
    if (!poll.form.empty()) {
      const auto f = forms.find(poll.form);
      // A missing form stops the seeding, so the forms have to be created first. A missing theme,
      // further down, merely leaves the setting out.
      if (f == forms.end()) {
        throw seedError(fmt::format("poll {}: form {} missing", poll.name, poll.form));
      }
      settings["form"] = f->second;
    }
    if (!poll.visibility.empty()) settings["visibility"] = poll.visibility;
    if (const auto t = themes.find(poll.theme); t != themes.end() && t->second != 0) {
      settings["theme"] = t->second;
    }

    Pending p;
    const bj::value create{{"name", poll.name}, {"lang", poll.lang}, {"timezone", "Europe/Berlin"}};
    bj::value answer;
    c.Do("POST", "/polls", &create, &answer);
    p.id = idOf(answer);
    readFinding(answer, p);

    const bj::value update{{"description", poll.description},
                           {"location", poll.location},
                           {"slots", poll.slots},
                           {"settings", settings}};
    c.Do("PUT", fmt::format("/polls/{}", p.id), &update, &answer);
    // The slots were sent with the PUT, so their ids have to be read from its answer, not from
    // that of the POST.
    readFinding(answer, p);

    const bj::value open{{"password", poll.password}};
    // The start token comes from opening the page and goes out again with each vote on this
    // finding.
    p.opened = offered([&] {
      bj::value page;
      c.Do("POST", "/public/polls/" + p.token, &open, &page);
      p.started = textOf(page, "started");
    });
    c.logf(fmt::format("  poll         {}: {}/p/{}\n", poll.name, c.base(), p.token));
    // Moved only here, after the last use of poll in this round.
    p.poll = std::move(poll);
    pending->push_back(std::move(p));
  }

  if (pending->empty()) {
    c.logf("  polls        exist\n");
    return [] {};
  }
  // Taken after the last page was opened, so a wait measured from here is long enough for the
  // start tokens of all findings.
  const auto created = c.pace().now();
  return [&c, pending, created] {
    const auto waited = c.pace().now() - created;
    // Sleeps just for the rest: with 1.2 s gone since creation, 2 s remain. Rounding up keeps the
    // wait from ending early.
    if (waited < kFillWait) {
      c.pace().sleep(std::chrono::ceil<std::chrono::milliseconds>(kFillWait - waited));
    }
    int votes = 0;
    bool voting = true;
    for (const Pending& p : *pending) {
      for (const seedVote& v : p.poll.votes) {
        // One vote that is not offered ends the voting for the later findings too. The break
        // leaves just the inner loop, so the fix below still runs.
        if (!p.opened || !voting) break;
        bj::object answers;
        for (const auto& [index, answer] : v.answers) answers[p.slotIDs.at(index)] = answer;
        bj::object body{{"password", p.poll.password},
                        {"started", p.started},
                        {"name", v.name},
                        {"email", v.email},
                        {"comment", v.comment},
                        {"answers", std::move(answers)}};
        // A vote without form answers carries no form member at all.
        if (!v.form.is_null()) body["form"] = bj::object{{"answers", v.form}};
        const bj::value sent(std::move(body));
        voting =
            offered([&] { c.Do("POST", "/public/polls/" + p.token + "/votes", &sent, nullptr); });
        if (voting) ++votes;
      }
      // Fixing comes after the votes of the finding. The position counts from 1, so fix 3 reads
      // slotIDs at 2.
      if (p.poll.fix > 0) {
        const bj::value fix{{"slot", p.slotIDs.at(p.poll.fix - 1)}};
        c.Do("POST", fmt::format("/polls/{}/fix", p.id), &fix, nullptr);
      }
    }
    c.logf(fmt::format("  polls        {} created, {} votes\n", pending->size(), votes));
  };
}

}  // namespace velmora::seed
