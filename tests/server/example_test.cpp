// The example data through the setup route: the installer's token, the
// in-process road, what a fresh instance holds afterwards and a second run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "forms/texts_i18n.hpp"
#include "seed/client.hpp"
#include "seed/content.hpp"
#include "seed/design.hpp"
#include "seed/stats.hpp"
#include "server/example/example.hpp"
#include "server_testing.hpp"

namespace velmora::server {
namespace {

using testing::bodyJSON;
using testing::ManualClock;
using testing::TestServer;
namespace bj = boost::json;

// The tests install the example data either by posting to the setup route or, in the fake-clock
// tests, by running seed::Run through installPaced. The clients built here reach the server's
// handler directly through loopback, so no socket is involved. The results are read back over the
// API with a fresh token or straight from the store. Each test builds its own TestServer and
// installs before it looks at anything. The snapshot helpers tableRows, jobsAndRuns, storedFiles
// and contentOf turn stored state into comparable values, and kDemoName is the name by which the
// installer's temporary token is found.
constexpr std::string_view kDemoName = "Demo setup";

http::Recorded setup(TestServer& ts, bool demo = true) {
  http::Call c;
  c.method = "POST";
  c.target = "/api/v1/auth/setup";
  // FormsInEveryState expects the seeded redirect to start with this same host, so changing it
  // here breaks that check.
  c.headers = {{"Content-Type", "application/json"}, {"Host", "example.test"}};
  c.body =
      bj::serialize(bj::object{{"username", "admin"}, {"password", "password1"}, {"demo", demo}});
  return ts.call(std::move(c));
}

// The installer's road into this test's server, under `token`.
seed::Client clientOf(TestServer& ts, const std::string& token, std::string& lines) {
  // The handler keeps a reference to the server, and the returned client also keeps one to the
  // text that collects its log. Both must outlive the client.
  loopback road{[&ts](http::Response& w, http::Request& r) { ts.server().ServeHTTP(w, r); }, token};
  return seed::Client(
      "http://example.test",
      [road = std::move(road)](http::Call call) { return road.RoundTrip(std::move(call)); },
      [&lines](std::string_view line) { lines += line; });
}

// Counts by name alone, whatever the scope. Zero means that the installer has cleaned up after
// itself.
int demoTokens(store::Store& st) {
  int n = 0;
  for (const auto& t : st.ListAPITokens()) n += t.Name == kDemoName ? 1 : 0;
  return n;
}

// A listing of the instance, read with a token of its own.
bj::array list(TestServer& ts, const std::string& token, const std::string& path) {
  // The status check does not stop the test, because a function with a return value cannot use the
  // ASSERT forms. An answer that is no array becomes an empty one, which the caller's size check
  // then catches.
  const auto r = ts.get("/api/v1" + path, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  const bj::value v = bodyJSON(r);
  return v.is_array() ? v.as_array() : bj::array{};
}

// A set ignores order and hides duplicates, so callers that care about the count check the size
// separately. An item without the key throws.
std::set<std::string> names(const bj::array& items, std::string_view key) {
  std::set<std::string> out;
  for (const auto& i : items) out.insert(std::string(i.at(key).as_string()));
  return out;
}

TEST(ExampleData, SetupFillsAFreshInstance) {
  TestServer ts;
  const auto r = setup(ts);
  ASSERT_EQ(r.status, 200) << r.body;
  const bj::value body = bodyJSON(r);
  EXPECT_EQ(body.at("demo"), true);
  EXPECT_EQ(body.at("user").at("username"), "admin");
  // The setup also signs the new administrator in, so the answer carries a session cookie.
  EXPECT_NE(r.headers.get("Set-Cookie").find("vl_session="), std::string_view::npos);
  // The installer's token must be gone by the time the answer arrives.
  EXPECT_EQ(demoTokens(ts.store()), 0);

  const std::string token = ts.token(true);
  const bj::array fonts = list(ts, token, "/fonts");
  EXPECT_EQ(fonts.size(), 2u);
  std::set<std::int64_t> weights;
  for (const auto& f : fonts) {
    EXPECT_EQ(f.at("family"), "Atkinson Hyperlegible");
    weights.insert(f.at("weight").to_number<std::int64_t>());
  }
  // Together with the count of two above, this proves one regular and one bold file and not the
  // same weight twice.
  EXPECT_EQ(weights, (std::set<std::int64_t>{400, 700}));
  EXPECT_EQ(names(list(ts, token, "/field-types"), "key"),
            (std::set<std::string>{"weekdays", "calendar-sheet"}));
  EXPECT_EQ(names(list(ts, token, "/flow-nodes"), "key"), (std::set<std::string>{"lead-score"}));

  // The file library: three folders, seven images and one locked PDF, and
  // the one unused image outside every folder.
  EXPECT_EQ(list(ts, token, "/image-folders").size(), 3u);
  const bj::array files = list(ts, token, "/images");
  ASSERT_EQ(files.size(), 8u);
  int pngs = 0;
  for (const auto& f : files) {
    const std::string_view type = f.at("type").as_string();
    if (type == "image/png") ++pngs;
    if (type == "application/pdf") {
      EXPECT_EQ(f.at("locked"), true);
    }
    if (f.at("name") == "unused-sample.png") {
      // Folder id 0 means that the file lies in no folder.
      EXPECT_EQ(f.at("folder_id").to_number<std::int64_t>(), 0);
    }
  }
  // Seven images and the PDF make up the eight files.
  EXPECT_EQ(pngs, 7);

  // The themes, with the example font and the library's images by id.
  std::map<std::string, std::int64_t> imageIDs;
  for (const auto& f : files)
    imageIDs[std::string(f.at("name").as_string())] = f.at("id").as_int64();
  std::map<std::string, bj::object> themes;
  for (const auto& t : list(ts, token, "/themes")) {
    themes[std::string(t.at("name").as_string())] = t.at("settings").as_object();
  }
  // Stops here on a wrong count, since the lookups below would create an empty entry for a missing
  // theme and then throw.
  ASSERT_EQ(themes.size(), 3u);
  // An uploaded font is named with the prefix "custom:" and its family, while a built-in choice
  // such as "geometric" stands alone.
  EXPECT_EQ(themes["Bakery warm"].at("font"), "custom:Atkinson Hyperlegible");
  EXPECT_EQ(themes["Night"].at("font"), "geometric");
  // The server hands out the image ids, so the expected value is looked up by file name instead of
  // being written down.
  EXPECT_EQ(themes["Landscape"].at("page_image"), imageIDs.at("bg-landscape.png"));
  EXPECT_EQ(themes["Landscape"].at("bg_image"), imageIDs.at("bg-paper.png"));
}

TEST(ExampleData, ASecondRunCreatesNothing) {
  TestServer ts;
  ASSERT_EQ(setup(ts).status, 200);
  // The installer's own token no longer exists after the setup, so the second run works with a new
  // one.
  const std::string admin = ts.token(true);
  const auto before =
      std::pair(list(ts, admin, "/fonts").size(), list(ts, admin, "/field-types").size());
  std::string lines;
  seed::Client c = clientOf(ts, admin, lines);
  // The steps run in the order in which their log lines are compared below. Moving a call changes
  // the expected text.
  seed::seedFonts(c, {});
  seed::seedFieldTypes(c);
  seed::seedNodes(c);
  seed::seedForms(c, {}, {}, forms::defaultTexts());
  // This step returns a function that holds the rest of its work, and it is called at once.
  seed::seedPolls(c, {})();
  // The training and recruiting steps also return their second halves. These are kept back and run
  // only after the submissions.
  const auto trainings = seed::seedBookings(c);
  const auto recruiting = seed::seedRecruiting(c);
  seed::seedParty(c);
  seed::seedSubmit(c);
  trainings();
  recruiting();
  seed::seedStats(c, exampleBuiltins().zip);
  // The whole log is compared, so wording, spacing and order are fixed as well as the zero counts.
  // The booking steps add a single line between them.
  EXPECT_EQ(lines,
            "  fonts        0 uploaded, Atkinson Hyperlegible exists\n"
            "  field types  0 created, 2 existing\n"
            "  custom nodes 0 created, 1 existing\n"
            "  forms        0 created, 7 existing\n"
            "  polls        exist\n"
            "  bookings     exist\n"
            "  submissions  exist\n"
            "  statistics   exist\n");
  // The log has no count for booking pages, so their number is checked here.
  EXPECT_EQ(list(ts, admin, "/booking-pages").size(), 3u);
  EXPECT_EQ(before,
            std::pair(list(ts, admin, "/fonts").size(), list(ts, admin, "/field-types").size()));
}

TEST(ExampleData, ATakenTagFailsTheSetupButKeepsTheAccount) {
  TestServer ts;
  // The type that gets in the way has to exist before the setup runs, so this token is made before
  // there is any account.
  const std::string token = ts.token(true, "remote");
  http::Call c;
  c.method = "POST";
  c.target = "/api/v1/field-types";
  c.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // The key "other" is free, but the tag is the one that the example's own weekdays type wants.
  // The conflict therefore comes from the tag alone.
  c.body =
      R"({"key":"other","name":"Other","tag":"vl-weekdays","value_type":"text",)"
      R"("source":"editor","code":"customElements.define('vl-weekdays', class extends HTMLElement {});"})";
  // The second call in the message runs only when the check fails.
  ASSERT_EQ(ts.call(c).status, 201) << ts.call(c).body;

  const auto r = setup(ts);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(testing::codeOf(r), "setup.demoFailed");
  const std::string msg(bodyJSON(r).at("error").as_string());
  // Only the beginning is compared, because the server's own explanation of the 409 follows it.
  // The text names the request that failed.
  EXPECT_TRUE(
      msg.starts_with("the account was created, but the example data could not be added: "
                      "example data: POST /field-types: 409"))
      << msg;
  // The token is removed after a failed run too.
  EXPECT_EQ(demoTokens(ts.store()), 0);

  // The account signs in.
  http::Call login;
  login.method = "POST";
  login.target = "/api/v1/auth/login";
  login.headers = {{"Content-Type", "application/json"}};
  // The same name and password as in setup, which proves that the failure did not undo the
  // account.
  login.body = R"({"username":"admin","password":"password1"})";
  EXPECT_EQ(ts.call(login).status, 200);
}

TEST(ExampleData, LoopbackServesAsTheInstallerFromLocalhost) {
  std::string seen;
  const loopback road{[&](http::Response& w, http::Request& r) {
                        // Records what the handler sees: address, port, authorization and body in
                        // brackets.
                        seen = fmt::format("{}:{} {} [{}]", r.remoteIP(), r.remotePort(),
                                           r.headers().get("Authorization"), r.readAll());
                        w.write("no status set");
                      },
                      "vl_installer"};
  http::Call c;
  c.target = "/api/v1/fonts";
  c.headers = {{"Authorization", "Bearer caller"}};
  c.remoteIP = "203.0.113.9";
  const auto r = road.RoundTrip(c);
  EXPECT_EQ(seen, "127.0.0.1:1 Bearer vl_installer []");
  // A handler that writes without setting a status answers 200.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "no status set");
}

TEST(ExampleData, StaleInstallerTokensGoAtStart) {
  // Declared before the server because the callback writes to it during construction.
  std::int64_t other = 0;
  TestServer ts(Config{}, [&](store::Store& st) {
    st.CreateAPIToken(kDemoName, true, "remote", 0);
    st.CreateAPIToken(kDemoName, true, "remote", 0);
    // This token has the right name but no "remote" scope, while "Deploy" has the scope but
    // another name. Both must stay, so only a match on name and scope together is removed.
    other = st.CreateAPIToken(kDemoName, true, "", 0).token.ID;
    st.CreateAPIToken("Deploy", true, "remote", 0);
  });
  std::set<std::int64_t> left;
  for (const auto& t : ts.store().ListAPITokens()) left.insert(t.ID);
  // Four tokens were made and two are left.
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(other));
}

TEST(ExampleData, LeadScoreNodeSortsHotAndCold) {
  TestServer ts;
  ASSERT_EQ(setup(ts).status, 200);
  const std::string token = ts.token(true);
  const bj::array nodes = list(ts, token, "/flow-nodes");
  ASSERT_EQ(nodes.size(), 1u);
  const std::string id = std::to_string(nodes[0].at("id").to_number<std::int64_t>());
  // The test route takes a whole node and not an id, so the full record is fetched first.
  const bj::value node =
      bodyJSON(ts.get("/api/v1/flow-nodes/" + id, {{"Authorization", "Bearer " + token}}));
  struct Case {
    const char* data;
    int threshold;
    int score;
    std::size_t output;
  };
  // The first two rows differ only in the threshold: a score of 95 passes both 50 and 60 and
  // leaves by output 0. The third scores 16, stays below 50 and leaves by output 1.
  const Case cases[] = {
      {R"({"budget":4500,"client_type":"business","interests":["seo","ads"]})", 50, 95, 0},
      {R"({"budget":4500,"client_type":"business","interests":["seo","ads"]})", 60, 95, 0},
      {R"({"budget":600,"client_type":"private","interests":["seo"]})", 50, 16, 1},
  };
  for (const Case& k : cases) {
    bj::object body{{"node", node},
                    {"params", {{"threshold", k.threshold}, {"note", "n"}}},
                    {"msg", {{"payload", {{"data", bj::parse(k.data)}}}}}};
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/flow-nodes/test";
    c.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    c.body = bj::serialize(body);
    const auto r = ts.call(c);
    ASSERT_EQ(r.status, 200) << r.body;
    const bj::value v = bodyJSON(r);
    ASSERT_EQ(v.at("status"), "ok") << r.body;
    const bj::array& outs = v.at("outputs").as_array();
    ASSERT_EQ(outs.size(), 2u);
    const std::string sent(outs[k.output].as_string());
    EXPECT_NE(sent.find("\"score\":" + std::to_string(k.score)), std::string::npos) << sent;
    // With two outputs, 1 - k.output is the other one: 0 gives 1 and 1 gives 0. It must stay
    // empty, so a message never leaves by both.
    EXPECT_EQ(outs[1 - k.output].as_string(), "") << k.data;
  }
}

TEST(ExampleData, WorkflowsJoinOnceTheFormsExist) {
  TestServer ts;
  ASSERT_EQ(setup(ts).status, 200);
  const std::string token = ts.token(true);
  const bj::array flows = list(ts, token, "/flows");
  ASSERT_EQ(flows.size(), 10u);
  // The workflows must be switched on and not merely present, as the submissions are meant to
  // start them.
  for (const auto& f : flows) EXPECT_EQ(f.at("enabled"), true) << f.at("name");
  std::string lines;
  seed::Client client = clientOf(ts, token, lines);
  // Runs the workflow step a second time. ASecondRunCreatesNothing leaves this step out, so its
  // repeat is covered here.
  seed::seedWorkflows(client);
  EXPECT_EQ(lines, "  workflows    0 created, 10 existing\n");
}

// Works like list but returns the value as it is, for routes that answer with an object.
bj::value getJSON(TestServer& ts, const std::string& token, const std::string& path) {
  const auto r = ts.get("/api/v1" + path, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return bodyJSON(r);
}

// Accepts any JSON number that fits exactly, whether it is held as signed, unsigned or floating
// point, and throws otherwise.
std::int64_t num(const bj::value& v) { return v.to_number<std::int64_t>(); }

TEST(ExampleData, FormsInEveryState) {
  TestServer ts;
  ASSERT_EQ(setup(ts).status, 200);
  const std::string token = ts.token(true);
  std::map<std::string, bj::object> forms;
  for (const auto& f : list(ts, token, "/forms")) {
    forms[std::string(f.at("key").as_string())] = f.as_object();
  }
  // The expected version of each form. Version 0 is a form that was never published, here
  // "quick-poll".
  const std::map<std::string, std::int64_t> versions{
      {"contact", 2},    {"appointment", 1},  {"lead-seo", 1},   {"workshop", 1},
      {"quick-poll", 0}, {"dinner-order", 1}, {"application", 1}};
  // Equal sizes and a successful lookup of each key below prove together that the two sets of keys
  // are the same.
  ASSERT_EQ(forms.size(), versions.size());
  for (const auto& [key, version] : versions) {
    const bj::object& f = forms.at(key);
    EXPECT_EQ(num(f.at("version")), version) << key;
    if (version > 0) {
      // Among the published forms only "lead-seo" is expected to hold changes since its last
      // version. Unpublished forms are left out of this check.
      EXPECT_EQ(f.at("changed"), key == "lead-seo") << key;
    }
    const bj::value full = getJSON(ts, token, "/forms/" + std::to_string(num(f.at("id"))));
    // Applies to the unpublished form as well: each one must be ready to publish without
    // complaints.
    EXPECT_TRUE(full.at("problems").as_array().empty()) << key << ": " << full.at("problems");
  }

  // The guide ending redirects to the absolute address of the library PDF,
  // and the quick poll's option images are library ids.
  std::map<std::string, std::int64_t> files;
  for (const auto& f : list(ts, token, "/images")) {
    files[std::string(f.at("name").as_string())] = num(f.at("id"));
  }
  const bj::value lead =
      getJSON(ts, token, "/forms/" + std::to_string(num(forms.at("lead-seo").at("id"))));
  const bj::value& guide = lead.at("draft").at("ends").at(0);
  EXPECT_EQ(guide.at("id"), "guide");
  // The address is made of the host, the file's id and its name. The id comes from the library
  // listing above, so it may differ between runs.
  EXPECT_EQ(std::string(guide.at("url").as_string()),
            "http://example.test/dl/" + std::to_string(files.at("social-media-guide.pdf")) +
                "/social-media-guide.pdf");
  const bj::value poll =
      getJSON(ts, token, "/forms/" + std::to_string(num(forms.at("quick-poll").at("id"))));
  const bj::array& options =
      poll.at("draft").at("steps").at(1).at("fields").at(0).at("options").as_array();
  ASSERT_EQ(options.size(), 4u);
  for (const auto& o : options) {
    // The file name follows from the option's value: a value "tea" would need the image
    // "poll-tea.png".
    const std::string name = "poll-" + std::string(o.at("value").as_string()) + ".png";
    EXPECT_EQ(num(o.at("image")), files.at(name)) << name;
  }
  // Version 1 of "contact" keeps the first thanks, version 2 the Saturday one.
  const std::string contact = "/forms/" + std::to_string(num(forms.at("contact").at("id")));
  EXPECT_EQ(getJSON(ts, token, contact + "/versions/1").at("definition").at("thanks").at("title"),
            "Thanks, {name}!");
  EXPECT_EQ(getJSON(ts, token, contact + "/versions/2").at("definition").at("thanks").at("title"),
            "Message received, {name}!");
}

TEST(ExampleData, SubmissionsAndFindingsAfterSetup) {
  TestServer ts;
  std::stop_source stop;
  // Workflow jobs are worked off by this loop. Without the thread, the check for runs at the end
  // would wait in vain.
  std::thread jobs([&] { ts.server().RunJobs(stop.get_token()); });
  const auto r = setup(ts);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = ts.token(true);

  std::map<std::string, bj::object> forms;
  for (const auto& f : list(ts, token, "/forms")) {
    forms[std::string(f.at("key").as_string())] = f.as_object();
  }
  const auto inbox = [&](const std::string& key) {
    // The limit lies well above the expected counts, so one page holds everything.
    return getJSON(ts, token, "/submissions?limit=50&form=" + key).at("items").as_array();
  };
  std::map<std::string, std::size_t> counts;
  for (const char* key : {"workshop", "appointment", "contact", "lead-seo"}) {
    counts[key] = inbox(key).size();
  }
  EXPECT_EQ(counts, (std::map<std::string, std::size_t>{
                        {"appointment", 1}, {"contact", 2}, {"lead-seo", 3}, {"workshop", 3}}));
  const std::string contact = "/forms/" + std::to_string(num(forms.at("contact").at("id")));
  // Deletions are counted apart from the inbox, which holds two contact submissions.
  EXPECT_EQ(num(getJSON(ts, token, contact + "/deletions").at("total")), 1);
  EXPECT_EQ(num(forms.at("contact").at("retention_days")), 90);

  // The workshop shows its one place left.
  const bj::value page = bodyJSON(ts.get("/api/v1/public/forms/workshop"));
  EXPECT_EQ(page.at("limit").at("remaining"), 1) << page.at("limit");

  // "lead-seo": the small budget ended at "small", the full one carries the
  // briefing and the nested address, the third is partial.
  std::map<std::string, int> status;
  for (const auto& item : inbox("lead-seo")) {
    status[std::string(item.at("submission").at("status").as_string())]++;
    const bj::value& data = item.at("data");
    // The budget tells the submissions apart, since their ids are not known beforehand. Every item
    // needs one, the partial one included, or the lookup throws.
    if (num(data.at("budget")) == 600) {
      EXPECT_EQ(item.at("meta").at("end"), "small");
    }
    if (num(data.at("budget")) == 4500) {
      EXPECT_EQ(data.at("adresse").at("plz"), "10115");
      EXPECT_EQ(item.at("meta").at("hidden").at("kampagne"), "herbst-seo");
      // The listing item is not used for the files. They are read from the full record of the
      // submission.
      const bj::value full = getJSON(
          ts, token, "/submissions/" + std::string(item.at("submission").at("id").as_string()));
      ASSERT_EQ(full.at("files").as_array().size(), 1u);
      EXPECT_EQ(full.at("files").at(0).at("name"), "briefing.pdf");
    }
  }
  EXPECT_EQ(status, (std::map<std::string, int>{{"complete", 2}, {"partial", 1}}));

  // Four date findings; the board meeting fixed on its third date.
  const bj::array polls = list(ts, token, "/polls");
  EXPECT_EQ(names(polls, "name"),
            (std::set<std::string>{"Team Christmas dinner", "Board meeting Q1",
                                   "Team offsite weekend", "Interviews – Frontend developer"}));
  // Ten votes, cast through the public road; each dinner vote carries the
  // submission of its order.
  std::size_t votes = 0;
  for (const auto& p : polls) {
    const auto pollVotes = ts.store().ListPollVotes(num(p.at("id")));
    votes += pollVotes.size();
    if (p.at("name") != "Team Christmas dinner") continue;
    // The dinner has half of the ten votes, and the other findings share the rest.
    EXPECT_EQ(pollVotes.size(), 5u);
    for (const auto& v : pollVotes) {
      ASSERT_FALSE(v.SubmissionID.empty()) << v.Name;
      // The id must lead to a stored submission, so a dangling reference fails too.
      EXPECT_TRUE(ts.store().FindSubmission(v.SubmissionID).has_value()) << v.Name;
    }
  }
  EXPECT_EQ(votes, 10u);
  for (const auto& p : polls) {
    if (p.at("name") != "Board meeting Q1") continue;
    const bj::value full = getJSON(ts, token, "/polls/" + std::to_string(num(p.at("id"))));
    EXPECT_EQ(full.at("status"), "fixed");
    // The final slot is stored as an id, so it is compared with the id of the third slot and not
    // with a position.
    EXPECT_EQ(full.at("final_slot"), full.at("slots").at(2).at("id")) << full;
  }

  // The workflows that the submissions start have run.
  std::map<std::string, std::int64_t> flows;
  for (const auto& f : ts.store().ListFlows()) flows[f.Name] = f.ID;
  for (const char* name : {"Notify team", "Lead routing"}) {
    bool ran = false;
    // The jobs run on the other thread at their own pace, so this polls up to 200 times with 50 ms
    // between, about ten seconds per workflow. It asks only whether a run exists, not how it
    // ended.
    for (int i = 0; i < 200 && !ran; ++i) {
      ran = !ts.store().ListRuns(flows.at(name), 10).empty();
      if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ran) << name;
  }
  // The stop request has to come before the join, because the loop would otherwise keep running
  // and the join would never return.
  stop.request_stop();
  ts.server().WaitJobs(std::chrono::seconds(10));
  jobs.join();
}

// Installs the example data on `ts` as the setup does, but with the steps'
// waits moving `clock` instead of sleeping. `beforeRestore` runs just before
// the statistics restore goes out.
std::string installPaced(TestServer& ts, ManualClock& clock,
                         std::function<void()> beforeRestore = {}) {
  // The name matters beyond clean-up: the booking made with this token later shows it in
  // "created_by".
  const auto made = ts.store().CreateAPIToken(std::string(kDemoName), true, "remote", 0);
  const loopback road{[&ts](http::Response& w, http::Request& r) { ts.server().ServeHTTP(w, r); },
                      made.secret};
  std::string lines;
  seed::Client c(
      "http://example.test",
      [&](http::Call call) {
        // The hook fires before the request is passed on, so a snapshot taken in it shows the last
        // state before the restore.
        if (beforeRestore && call.method == "POST" && call.target == "/api/v1/backup") {
          beforeRestore();
        }
        return road.RoundTrip(std::move(call));
      },
      [&lines](std::string_view line) { lines += line; });
  // Reading the time and waiting both go to the manual clock, so a wait moves the time forward at
  // once and the whole run needs no real delay.
  c.setPace({[&clock] { return clock.now(); },
             [&clock](std::chrono::milliseconds d) { clock.advance(d); }});
  // Run hands back an error instead of throwing it. That allows the token to be deleted first and
  // the error to be thrown afterwards.
  const std::exception_ptr err = seed::Run(c, exampleBuiltins());
  ts.store().DeleteAPIToken(made.token.ID);
  if (err) std::rethrow_exception(err);
  return lines;
}

// Gives each stored value a text form. Whatever is no integer, floating-point number or text
// becomes "null".
std::string cell(const store::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  return "null";
}

// Every row of an archived table, each as its cells joined, sorted.
std::vector<std::string> tableRows(store::Store& st, std::string_view table) {
  std::vector<std::string> out;
  // The column names go into each row's text, so a difference shows where it lies and a renamed
  // column counts as a change.
  st.DumpTable(table, [&](const std::vector<std::string>& columns, const store::Row& row) {
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i)
      line += columns[i] + "=" + cell(row.value(i)) + ";";
    out.push_back(std::move(line));
  });
  // A restore may store rows in another order. Sorting leaves only their content to compare.
  std::sort(out.begin(), out.end());
  return out;
}

// The jobs and runs of every workflow, which no archive carries.
std::set<std::string> jobsAndRuns(store::Store& st) {
  std::set<std::string> out;
  for (const auto& f : st.ListFlows()) {
    // The prefixes keep job and run ids apart in the common set.
    for (const auto& j : st.FlowJobs(f.ID)) out.insert("job " + j.ID);
    for (const auto& r : st.ListRuns(f.ID, 1000)) out.insert("run " + std::to_string(r.ID));
  }
  return out;
}

// The stored files below the data directory with their sizes.
std::map<std::string, std::uintmax_t> storedFiles(const TestServer& ts) {
  std::map<std::string, std::uintmax_t> out;
  const std::filesystem::path files = std::filesystem::path(ts.dataDir()) / "files";
  // A server that has stored nothing yet may lack the folder, and iterating over it would throw.
  if (!std::filesystem::exists(files)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(files)) {
    // Paths are taken relative to the folder and paired with the size, so the snapshot does not
    // depend on where the data directory lies.
    if (e.is_regular_file()) out[e.path().lexically_relative(files).string()] = e.file_size();
  }
  return out;
}

// The content that the statistics restore must bring back unchanged.
struct Content {
  std::map<std::string, std::vector<std::string>> tables;
  std::set<std::string> jobsAndRuns;
  std::map<std::string, std::uintmax_t> files;
  // Compares all three members, so a difference in any of them makes the snapshots unequal.
  bool operator==(const Content&) const = default;
};

Content contentOf(TestServer& ts) {
  Content c;
  // The statistics tables are left out because the restore is there to fill them, so they must
  // differ afterwards.
  for (const char* t : {"submissions", "submission_files", "poll_votes", "bookings", "forms",
                        "polls", "booking_pages", "flows"}) {
    c.tables[t] = tableRows(ts.store(), t);
  }
  c.jobsAndRuns = jobsAndRuns(ts.store());
  c.files = storedFiles(ts);
  return c;
}

TEST(ExampleData, BookingPagesAndStatisticsOnAFakeClock) {
  ManualClock clock;
  TestServer ts(clock);
  Content before;
  // The snapshot is filled by the hook in the middle of the installation, not before it.
  const std::string lines = installPaced(ts, clock, [&] { before = contentOf(ts); });
  const std::string token = ts.token(true);
  // The text is cut at the bracket, so the details that follow may vary.
  EXPECT_NE(lines.find("  statistics   72 visits today, 42 days of history ("), std::string::npos)
      << lines;

  // The restore brought back what was there, with the workflows' jobs and
  // runs, which no archive carries, untouched.
  EXPECT_FALSE(before.tables.at("submissions").empty());
  // Guards the comparison below, which would prove little if there were no jobs or runs to lose.
  EXPECT_FALSE(before.jobsAndRuns.empty());
  EXPECT_TRUE(before == contentOf(ts));
  int safetyCopies = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(ts.dataDir()) / "backups")) {
    const std::string name = e.path().filename().string();
    safetyCopies += name.starts_with("auto-") && name.ends_with(".zip") ? 1 : 0;
  }
  // The single restore of this run leaves exactly one automatic copy.
  EXPECT_EQ(safetyCopies, 1);

  // Three booking pages; the trainings feed is a calendar.
  std::map<std::string, bj::object> pages;
  for (const auto& p : list(ts, token, "/booking-pages")) {
    pages[std::string(p.at("key").as_string())] = p.as_object();
  }
  ASSERT_EQ(pages.size(), 3u);
  const bj::value trainings =
      getJSON(ts, token, "/booking-pages/" + std::to_string(num(pages.at("trainings").at("id"))));
  const std::string feed(trainings.at("feed_token").as_string());
  ASSERT_FALSE(feed.empty());
  // The last webinar date is cancelled on its own.
  for (const auto& option : trainings.at("types").as_array()) {
    for (const auto& slot : option.at("slots").as_array()) {
      const bool cancelled = slot.as_object().contains("cancelled");
      // The key is present only on a cancelled date. Comparing the two truth values checks both
      // directions: "t_web4" must have it and no other slot may.
      EXPECT_EQ(cancelled, slot.at("id") == "t_web4") << slot;
      if (cancelled) {
        EXPECT_EQ(slot.at("cancelled").at("reason"),
                  "Moved to the new year – we will announce a new date.");
      }
    }
  }
  // The feed is fetched without credentials, as the token in the address is all it needs.
  const auto cal = ts.get("/cal/" + feed + ".ics");
  EXPECT_EQ(cal.status, 200);
  EXPECT_EQ(cal.headers.get("Content-Type"), "text/calendar; charset=utf-8");

  // The bookings as the tables make them: places taken per date, the
  // administrator's cancellation with its reason, and the recruiting pair.
  std::map<std::string, int> seatsBooked;
  std::map<std::string, int> cancelledOn;
  for (const auto& b : list(
           ts, token,
           "/booking-pages/" + std::to_string(num(pages.at("trainings").at("id"))) + "/bookings")) {
    const std::string slot(b.at("slot_id").as_string());
    if (b.at("status") == "booked") {
      // Adds up places and not bookings, so one booking for three people counts as three.
      // Cancelled ones take no places and are counted per booking instead.
      seatsBooked[slot] += static_cast<int>(num(b.at("seats")));
    } else {
      ++cancelledOn[slot];
      EXPECT_EQ(b.at("cancel_reason"), "Asked to join the second webinar instead.") << b;
    }
  }
  EXPECT_EQ(seatsBooked["t_basics1"], 6);
  EXPECT_EQ(cancelledOn["t_web1"], 1);
  // Only a lower bound is set for these dates. A slot without bookings reads as 0 and fails.
  for (const char* slot : {"t_qa2", "t_camp1", "t_night1"}) EXPECT_GE(seatsBooked[slot], 1) << slot;
  const bj::array recruiting =
      list(ts, token,
           "/booking-pages/" + std::to_string(num(pages.at("recruiting").at("id"))) + "/bookings");
  ASSERT_EQ(recruiting.size(), 2u);
  int byToken = 0;
  for (const auto& b : recruiting) {
    const std::string slot(b.at("slot_id").as_string());
    EXPECT_TRUE(slot.starts_with("g_")) << slot;
    // The two recruiting bookings are told apart by who made them. The one made with the
    // installer's token lies on a slot ending in 1400, the other on one ending in 1000.
    if (b.at("created_by") == "Token \u201eDemo setup\u201c") {
      ++byToken;
      EXPECT_TRUE(slot.ends_with("1400")) << slot;
    } else {
      EXPECT_TRUE(slot.ends_with("1000")) << slot;
    }
  }
  EXPECT_EQ(byToken, 1);

  // Form figures: the 42 days before today, and today's visits of every
  // published form; the two forms of date findings are no public forms, so
  // only their starts count.
  const std::chrono::sys_days today = seed::localDay(clock.now());
  const std::string day = seed::dayText(today);
  // The range ends yesterday, so today's visits cannot make up for a missing history.
  EXPECT_GT(num(getJSON(ts, token,
                        "/stats?from=" + seed::dayText(today - std::chrono::days{42}) +
                            "&to=" + seed::dayText(today - std::chrono::days{1}))
                    .at("totals")
                    .at("views")),
            0);
  for (const auto& f : list(ts, token, "/forms")) {
    if (num(f.at("version")) == 0) continue;
    const std::string key(f.at("key").as_string());
    const bj::value totals =
        getJSON(ts, token, fmt::format("/stats?form={}&from={}&to={}", num(f.at("id")), day, day))
            .at("totals");
    const bool pollOnly = key == "dinner-order" || key == "application";
    // Compares two truth values: the two forms of date findings must show no views, and every
    // other published form must show some.
    EXPECT_EQ(num(totals.at("views")) > 0, !pollOnly) << key;
    EXPECT_GT(num(totals.at("starts")), 0) << key;
  }

  // Scheduling history: 42 past days of each booking page with options, 14
  // of each date finding; "when" counts weekdays from Sunday = 0.
  std::map<std::string, std::set<std::string>> pastDays;
  ts.store().DumpTable("sched_stats",
                       [&](const std::vector<std::string>& columns, const store::Row& row) {
                         std::map<std::string, std::string> r;
                         for (std::size_t i = 0; i < columns.size(); ++i)
                           r[columns[i]] = cell(row.value(i));
                         // Today is left out, so the sets hold past days only. The key joins kind
                         // and id, for example "booking 3", and the set counts a day once however
                         // many rows it has.
                         if (r["day"] != day)
                           pastDays[r["kind"] + " " + r["ref_id"]].insert(r["day"]);
                         if (r["event"] != "when") return;
                         const std::string& t = r["target"];
                         // For a target such as "a_basics|2|18" the digit after the first bar is
                         // weekday 2, and the text after the last bar is hour 18.
                         const int weekday = t[t.find('|') + 1] - '0';
                         const int hour = std::stoi(t.substr(t.rfind('|') + 1));
                         if (t.starts_with("a_intro|") || t.starts_with("a_interview|")) {
                           // Intro calls and interviews belong to working hours: Monday to Friday,
                           // with the last start in the hour of 16.
                           EXPECT_TRUE(weekday >= 1 && weekday <= 5) << t;
                           EXPECT_TRUE(hour >= 9 && hour <= 16) << t;
                         }
                         if (t.starts_with("a_basics|")) {
                           // With Sunday as 0, weekday 2 is a Tuesday.
                           EXPECT_EQ(weekday, 2) << t;
                         }
                       });
  // Builds the same kind of key as pastDays. An unknown name gives an empty key, which finds no
  // days and fails the check below.
  const auto poll = [&](const std::string& name) {
    for (const auto& p : list(ts, token, "/polls")) {
      if (p.at("name").as_string() == name) return "poll " + std::to_string(num(p.at("id")));
    }
    return std::string();
  };
  EXPECT_EQ(pastDays["booking " + std::to_string(num(pages.at("trainings").at("id")))].size(), 42u);
  EXPECT_EQ(pastDays["booking " + std::to_string(num(pages.at("recruiting").at("id")))].size(),
            42u);
  EXPECT_EQ(pastDays["booking " + std::to_string(num(pages.at("new-years-eve").at("id")))].size(),
            42u);
  // A date finding's first days are quiet, so they may have no row; none
  // lies further back than 14 days.
  std::set<std::string> pollDays;
  for (const char* name : {"Team Christmas dinner", "Board meeting Q1"}) {
    const std::set<std::string>& d = pastDays[poll(name)];
    ASSERT_FALSE(d.empty()) << name;
    // The set is sorted by text, so its first entry is taken as the earliest day.
    EXPECT_GE(*d.begin(), seed::dayText(today - std::chrono::days{14})) << name;
    pollDays.insert(d.begin(), d.end());
  }
  // Neither finding needs a row on each day, but between them they must cover all 14.
  EXPECT_EQ(pollDays.size(), 14u);
}

TEST(ExampleData, TwoInstallsGiveTheSameFigures) {
  std::vector<std::vector<std::string>> figures;
  for (int run = 0; run < 2; ++run) {
    // Each run gets a new clock and a new server, so nothing carries over and equal figures mean
    // that the generated history is repeatable.
    ManualClock clock;
    TestServer ts(clock);
    installPaced(ts, clock);
    std::vector<std::string> rows = tableRows(ts.store(), "stat_counts");
    const std::vector<std::string> sched = tableRows(ts.store(), "sched_stats");
    // Each table is sorted on its own and then appended in a fixed order, so the two lists can be
    // compared position by position.
    rows.insert(rows.end(), sched.begin(), sched.end());
    figures.push_back(std::move(rows));
  }
  // Two empty lists would be equal as well, so a large number of rows is demanded first.
  EXPECT_GT(figures[0].size(), 1000u);
  EXPECT_TRUE(figures[0] == figures[1]);
}

}  // namespace
}  // namespace velmora::server
