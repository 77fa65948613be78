// The ten example submissions, sent through the public form road as a
// visitor's browser sends them: a view, a start beacon, then the multipart
// submission with its files.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/error_code.hpp>

#include "http/formdata.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "seed/content.hpp"
#include "util/space.hpp"

namespace velmora::seed {

namespace bj = boost::json;

namespace {

// Just above the default minimum fill time of 3 s.
constexpr std::chrono::milliseconds kFillWait{3200};

// The outside site that embeds the example forms.
constexpr std::string_view kSite = "https://www.example.com/";

// One example submission and what is to happen around it. The form key ties the row to the forms
// list, the fill set and the start tokens in seedSubmit, so it has to match a key the server
// knows. Left at their defaults, the other members add nothing: no hidden values, no campaign, no
// files, a complete submission that stays.
struct Row {
  std::string form;
  bj::object answers;
  bj::value hidden = nullptr;  // null: none
  bj::value utm = nullptr;     // null: none
  std::vector<Upload> files;
  bool deleteAgain = false;
  bool partial = false;
  int step = 0;
};

// Builds the table in sending order: three workshop rows, one appointment, three contact and three
// lead-seo rows.
std::vector<Row> rows() {
  const std::string briefing = briefingPDF({
      "Briefing: Backstube Sonnenkorn",
      "Goal: more local visibility for our three shops in the city.",
      "Topics: SEO and content, starting in November.",
      "This is a test file of the Velmora example data.",
  });
  std::vector<Row> out;
  // The returned reference points into the vector and holds only until the next add, which may
  // move the rows to new memory. Set the extras of a row before adding another.
  auto add = [&out](std::string form, std::string_view answers) -> Row& {
    Row& r = out.emplace_back();
    r.form = std::move(form);
    r.answers = readTable(answers).as_object();
    return r;
  };
  add("workshop",
      R"({"wname": "Anna Becker", "wemail": "anna.becker@example.com", "wdiet": "vegetarian"})");
  add("workshop",
      R"({"wname": "Jonas Weber", "wemail": "jonas.weber@example.org", "wdiet": "regular"})");
  add("workshop",
      R"({"wname": "Lena Fischer", "wemail": "lena.fischer@example.net", "wdiet": "vegan"})");
  add("appointment",
      R"({"day": "2026-11-12", "alt": ["tue", "thu"], "aname": "Jonas Weber",
          "aemail": "jonas.weber@example.org"})");
  add("contact",
      R"({"name": "Anna Becker", "email": "anna.becker@example.com", "topic": "project",
          "message": "We are a bakery planning a new website. It needs a contact form with an appointment request – can you help?",
          "privacy": true})")
      .utm = bj::object{{"utm_source", "newsletter"}, {"utm_medium", "email"}};
  add("contact",
      R"({"name": "Jonas Weber", "email": "jonas.weber@example.org", "topic": "support",
          "message": "The form on our site shows the old opening hours. Can you help?",
          "privacy": true})");
  // Sent like the others and then deleted by seedSubmit, so that the deletion log has an entry to
  // show.
  add("contact",
      R"({"name": "Best Deals", "email": "deals@spam.example", "message": "Cheap watches!",
          "privacy": true})")
      .deleteAgain = true;
  add("lead-seo", R"({"client": "private", "budget": 600, "interests": ["content"]})");
  Row& full = add("lead-seo", R"({"client": "business", "company": "Backstube Sonnenkorn GmbH",
      "employees": 12, "budget": 4500, "interests": ["seo", "content"],
      "website": "https://sonnenkorn.example", "lname": "Anna Becker",
      "lemail": "anna.becker@example.com", "zip": "10115", "city": "Berlin",
      "channel": "phone", "phone": "+49 30 1234567", "start": "2026-11-01", "rating": 4,
      "news": true})");
  full.hidden = bj::object{{"kampagne", "herbst-seo"}};
  full.utm =
      bj::object{{"utm_source", "google"}, {"utm_medium", "cpc"}, {"utm_campaign", "seo-herbst"}};
  full.files.push_back({"brief", "briefing.pdf", briefing});
  // From here on the reference named full may dangle, so its hidden values, campaign and file are
  // set above this line.
  Row& partial = add("lead-seo", R"({"client": "business", "company": "Radhaus Nord",
      "budget": 2500, "interests": ["ads"]})");
  partial.utm = bj::object{{"utm_source", "facebook"}};
  partial.partial = true;
  return out;
}

// Gives 0 when v is no object, the key is missing or its value is no number. A number that does
// not fit a 64-bit integer exactly, such as 1.5, makes to_number throw instead.
std::int64_t numberOf(const bj::value& v, std::string_view key) {
  const bj::value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m != nullptr && m->is_number() ? m->to_number<std::int64_t>() : 0;
}

}  // namespace

// Sends one multipart submission and returns the id and token from the answer. The version and
// started values have to come from the same earlier fetch of the public form. Any status but 201
// throws a seedError carrying that status.
Sent postSubmission(Client& c, std::int64_t version, const std::string& started,
                    const std::string& key, const bj::object& answers, const bj::value& hidden,
                    const bj::value& utm, const std::vector<Upload>& files, bool partial,
                    int step) {
  const bj::value submission{{"version", version}, {"started", started},
                             {"answers", answers}, {"hidden", hidden},
                             {"utm", utm},         {"page", std::string(kSite) + key},
                             {"partial", partial}, {"step", step}};
  http::FormDataWriter body;
  // All values travel as one JSON field. Files follow as separate parts named after their form
  // field, so the upload for brief becomes file:brief.
  body.field("submission", json::encode(submission));
  for (const Upload& f : files) {
    body.file("file:" + f.field, f.name, "application/octet-stream", f.data);
  }
  // Taken before the call below because finish() is among its arguments, and C++ leaves the order
  // in which arguments are evaluated open.
  const std::string type = body.contentType();
  const http::Recorded res =
      c.plain("POST", "/public/forms/" + key + "/submissions", type, body.finish());
  if (res.status != 201) {
    throw seedError(fmt::format("submit {}: {} {}", key, res.status, util::trimSpace(res.body)),
                    res.status);
  }
  boost::system::error_code ec;
  const bj::value v = json::parse(res.body, ec);
  if (ec) throw seedError(fmt::format("submit {}: {}", key, ec.message()), res.status);
  return {textOf(v, "id"), textOf(v, "token")};
}

// Works in three passes: choose the forms to fill, fetch one start token for each and wait once,
// then send the rows. Choosing is finished before anything is sent; otherwise the first contact
// row would raise the count and shut out the other two.
void seedSubmit(Client& c) {
  const std::vector<Row> table = rows();

  // A form is filled only while it has neither submissions nor deletions,
  // so a second run sends nothing.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> forms;  // id, count
  {
    bj::value list;
    c.Do("GET", "/forms", nullptr, &list);
    if (list.is_array()) {
      for (const bj::value& f : list.as_array()) {
        forms[textOf(f, "key")] = {numberOf(f, "id"), numberOf(f, "submissions")};
      }
    }
  }
  std::set<std::string, std::less<>> fill;
  for (const Row& r : table) {
    const auto f = forms.find(r.form);
    const std::int64_t id = f == forms.end() ? 0 : f->second.first;
    const std::int64_t count = f == forms.end() ? 0 : f->second.second;
    std::int64_t deleted = 0;
    // The deletion total matters when the submissions have been removed since: the count is back
    // at 0, but the log still shows that the form was used.
    try {
      bj::value log;
      c.Do("GET", fmt::format("/forms/{}/deletions", id), nullptr, &log);
      deleted = numberOf(log, "total");
    } catch (const seedError&) {
      // An unreadable log counts as empty.
    }
    if (count == 0 && deleted == 0) fill.insert(r.form);
  }
  // Returning here spares a repeated run the wait and leaves the retention setting below
  // untouched.
  if (fill.empty()) {
    c.logf("  submissions  exist\n");
    return;
  }

  // One start token per form, old enough for every row of it.
  std::map<std::string, std::pair<std::int64_t, std::string>, std::less<>> starts;
  for (const std::string& key : fill) {
    bj::value page;
    c.Do("GET", "/public/forms/" + key, nullptr, &page);
    starts[key] = {numberOf(page, "version"), textOf(page, "started")};
  }
  // One wait after the last fetch ages all tokens at once. Waiting before each of the ten rows
  // would take 10 x 3.2 s = 32 s.
  c.pace().sleep(kFillWait);

  int sent = 0;
  int deleted = 0;
  std::string resume;
  for (const Row& r : table) {
    if (!fill.contains(r.form)) continue;
    // The lookup cannot fail, since starts has an entry for every key in fill.
    const auto& [version, started] = starts.at(r.form);
    // The page view and the start beacon count as a browser's would; they
    // never fail the step.
    c.plain("GET", "/public/forms/" + r.form, "", "");
    c.plain("POST", "/public/forms/" + r.form + "/start", "text/plain", "");
    const Sent s = postSubmission(c, version, started, r.form, r.answers, r.hidden, r.utm, r.files,
                                  r.partial, r.step);
    if (r.partial) {
      // The id and token stand behind the #, a part of the address that browsers do not send to
      // the server when they open the link.
      resume = fmt::format("{}/f/{}#vl-resume={}.{}.{}", c.base(), r.form, r.form, s.id, s.token);
    }
    if (r.deleteAgain) {
      c.Do("DELETE", "/submissions/" + s.id, nullptr, nullptr);
      ++deleted;
    }
    ++sent;
  }

  // Set only in the run that filled the contact form, so a later run does not overwrite a
  // retention time changed in the meantime. The lookup also guards against a form that was not in
  // the list and has no id.
  if (const auto contact = forms.find("contact");
      contact != forms.end() && fill.contains("contact")) {
    const bj::value retention{{"retention_days", 90}};
    c.Do("PUT", fmt::format("/forms/{}", contact->second.first), &retention, nullptr);
  }
  c.logf(fmt::format("  submissions  {} sent (1 partial), {} deleted again (deletion log)\n", sent,
                     deleted));
  if (!resume.empty()) c.logf(fmt::format("  resume link  {}\n", resume));
}

}  // namespace velmora::seed
