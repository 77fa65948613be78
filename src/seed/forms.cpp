// The seven example forms: every state an administrator meets (a draft never
// published, published forms, one with two versions, one whose draft moved
// on) and the features visitors meet.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "json/parse.hpp"
#include "seed/content.hpp"

namespace velmora::seed {

namespace bj = boost::json;

namespace {

// The definitions; each `settings.texts` holds only the form's overrides and
// is completed from the engine's English table when the list is built.
constexpr std::string_view kForms = R"--([
{"key": "contact", "name": "Contact", "theme": "Landscape", "def": {
  "settings": {"layout": "steps", "texts": {"submit": "Send message"}},
  "steps": [{"id": "s1", "fields": [
    {"id": "intro", "type": "html",
     "html": "<p>Questions about a project? Write to us – we answer within one working day.</p>"},
    {"id": "name", "type": "text", "key": "name", "label": "Your name", "required": true,
     "placeholder": "Jane Doe"},
    {"id": "email", "type": "email", "key": "email", "label": "Your email", "required": true,
     "placeholder": "jane@example.com"},
    {"id": "customer", "type": "text", "key": "customer_number",
     "label": "Customer number (if you have one)", "prefill": "customer-number"},
    {"id": "topic", "type": "select", "key": "topic", "label": "Topic", "prefill": "topic",
     "options": [{"value": "project", "label": "New project"},
                 {"value": "support", "label": "Support"},
                 {"value": "other", "label": "Something else"}]},
    {"id": "message", "type": "textarea", "key": "message", "label": "Your message",
     "required": true, "max_length": 2000,
     "messages": {"required": "Please tell us what it is about."}},
    {"id": "privacy", "type": "checkbox", "key": "privacy", "label": "I accept the privacy policy",
     "required": true}]}],
  "thanks": {"mode": "message", "title": "Thanks, {name}!",
             "text": "We will get back to you at {email}."}}},

{"key": "appointment", "name": "Appointment", "theme": "", "def": {
  "settings": {"layout": "steps", "texts": {"submit": "Request appointment"}},
  "steps": [{"id": "a1", "title": "Book a first meeting", "fields": [
    {"id": "day", "type": "custom", "custom": "calendar-sheet", "value_type": "text", "key": "day",
     "label": "Which day suits you?", "required": true,
     "config": {"weekends": false, "days_ahead": 2}, "help": "We need two days to prepare."},
    {"id": "alt", "type": "custom", "custom": "weekdays", "value_type": "list",
     "key": "other_days", "label": "Other days that would work", "config": {"weekend": false}},
    {"id": "aname", "type": "text", "key": "name", "label": "Your name", "required": true},
    {"id": "aemail", "type": "email", "key": "email", "label": "Your email", "required": true}]}],
  "thanks": {"mode": "message", "title": "Thanks, {name}!",
             "text": "We will confirm {day} by email."}}},

{"key": "lead-seo", "name": "Lead SEO", "theme": "Bakery warm", "def": {
  "settings": {"layout": "steps", "partial": true, "resume_device": true, "resume_link": true,
               "texts": {}},
  "steps": [
   {"id": "project", "title": "About your project",
    "jumps": [
     {"if": {"rules": [{"field": "budget", "op": "lt", "value": 1000},
                       {"field": "interests", "op": "contains", "value": "social"}]},
      "to": "end:guide"},
     {"if": {"rules": [{"field": "budget", "op": "lt", "value": 1000}]}, "to": "end:small"}],
    "fields": [
     {"id": "client", "type": "radio", "key": "client_type", "label": "You are …",
      "display": "tiles", "required": true,
      "options": [{"value": "private", "label": "a private person"},
                  {"value": "business", "label": "a company"}]},
     {"id": "company", "type": "text", "key": "company", "label": "Company name",
      "required": true,
      "show_if": {"rules": [{"field": "client", "op": "eq", "value": "business"}]}},
     {"id": "employees", "type": "number", "key": "employees",
      "label": "How many people work at your company?", "min": 1, "max": 250, "step": 1,
      "show_if": {"rules": [{"field": "client", "op": "eq", "value": "business"}]}},
     {"id": "budget", "type": "number", "key": "budget", "label": "Your monthly budget (EUR)",
      "required": true, "min": 500, "max": 100000, "step": 100, "placeholder": "5000",
      "display": "input"},
     {"id": "interests", "type": "checkboxes", "key": "interests",
      "label": "What are you interested in?", "display": "tiles", "required": true,
      "options": [{"value": "seo", "label": "SEO"}, {"value": "ads", "label": "Google Ads"},
                  {"value": "content", "label": "Content"},
                  {"value": "social", "label": "Social media"}]},
     {"id": "website", "type": "url", "key": "website", "label": "Your website",
      "placeholder": "https://", "help": "So we can take a first look."},
     {"id": "campaign", "type": "hidden", "key": "kampagne", "default": "herbst"}]},
   {"id": "contact", "name": "Contact", "title": "How can we reach you?",
    "texts": {"next": "Almost done"},
    "fields": [
     {"id": "lname", "type": "text", "key": "name", "label": "Your name", "required": true,
      "min_length": 2},
     {"id": "lemail", "type": "email", "key": "email", "label": "Your email", "required": true},
     {"id": "zip", "type": "text", "key": "adresse.plz", "label": "ZIP code",
      "pattern": "[0-9]{5}", "messages": {"pattern": "Please enter five digits."}},
     {"id": "city", "type": "text", "key": "adresse.ort", "label": "City"},
     {"id": "channel", "type": "radio", "key": "channel", "label": "Preferred contact method",
      "default": "email",
      "options": [{"value": "email", "label": "Email"}, {"value": "phone", "label": "Phone"}]},
     {"id": "phone", "type": "tel", "key": "phone", "label": "Your phone number",
      "required": true,
      "show_if": {"rules": [{"field": "channel", "op": "eq", "value": "phone"}]}}]},
   {"id": "details", "title": "A few details",
    "fields": [
     {"id": "start", "type": "date", "key": "start", "label": "When would you like to start?",
      "min_date": "2026-01-01", "max_date": "2027-12-31"},
     {"id": "rating", "type": "rating", "key": "rating",
      "label": "How happy are you with your current agency?", "display": "scale",
      "min": 0, "max": 10},
     {"id": "brief", "type": "file", "key": "angebot", "label": "Briefing (PDF)",
      "accept": ".pdf", "max_size_mb": 10},
     {"id": "news", "type": "yesno", "key": "newsletter", "label": "Subscribe to our newsletter?",
      "messages": {"yes": "Yes, please", "no": "No, thanks"}}]}],
  "thanks": {"mode": "message", "title": "Thank you, {name}!",
             "text": "We will prepare an offer for {interests} and contact you by {channel}."},
  "ends": [
   {"id": "guide", "name": "Social media guide", "mode": "redirect",
    "url": "@file:social-media-guide.pdf", "discard": true},
   {"id": "small", "name": "Small budget", "mode": "message",
    "title": "Thanks for your interest!",
    "text": "For budgets under 1,000 EUR we will send you our starter package for {interests}."}]}},

{"key": "workshop", "name": "Workshop registration", "theme": "", "def": {
  "settings": {"layout": "steps", "max_submissions": 4, "show_remaining": true,
               "texts": {"submit": "Register",
                         "limit_reached": "All 4 places are taken – registration is closed. Write to us to join the waiting list."}},
  "steps": [{"id": "w1", "title": "SEO workshop on 20 November", "fields": [
    {"id": "wname", "type": "text", "key": "name", "label": "Your name", "required": true},
    {"id": "wemail", "type": "email", "key": "email", "label": "Your email", "required": true},
    {"id": "wdiet", "type": "radio", "key": "lunch", "label": "Lunch",
     "options": [{"value": "regular", "label": "Regular"},
                 {"value": "vegetarian", "label": "Vegetarian"},
                 {"value": "vegan", "label": "Vegan"}]}]}],
  "thanks": {"mode": "message", "title": "See you there, {name}!",
             "text": "Your place is booked. We will send the details to {email}."}}},

{"key": "quick-poll", "name": "Quick poll", "theme": "Night", "def": {
  "settings": {"layout": "single", "texts": {"submit": "Done"}},
  "steps": [
   {"id": "q0", "name": "Intro", "fields": [
     {"id": "intro", "type": "html",
      "html": "<h2>Three quick questions</h2><p>It takes less than a minute.</p>"}]},
   {"id": "q1", "name": "Source", "fields": [
     {"id": "found", "type": "radio", "key": "found_us", "label": "How did you find us?",
      "display": "tiles", "required": true,
      "options": [{"value": "search", "label": "Search engine", "image": "poll-search.png"},
                  {"value": "friend", "label": "A friend", "image": "poll-friend.png"},
                  {"value": "social", "label": "Social media", "image": "poll-social.png"},
                  {"value": "other", "label": "Other", "image": "poll-other.png"}]}]},
   {"id": "q2", "name": "NPS", "fields": [
     {"id": "nps_note", "type": "html", "html": "<p>0 means not at all, 10 absolutely.</p>"},
     {"id": "nps", "type": "rating", "key": "recommend", "label": "Would you recommend us?",
      "display": "scale", "min": 0, "max": 10, "required": true}]},
   {"id": "q3", "name": "Website rating", "fields": [
     {"id": "stars", "type": "rating", "key": "stars", "label": "How do you like our website?",
      "display": "stars", "max": 5}]},
   {"id": "q4", "name": "Remarks", "fields": [
     {"id": "remark", "type": "textarea", "key": "remark",
      "label": "Anything else you want to tell us?"}]}],
  "thanks": {"mode": "redirect", "url": "https://www.example.com/thank-you?from={found_us}"}}},

{"key": "dinner-order", "name": "Dinner order", "theme": "Bakery warm", "def": {
  "settings": {"layout": "steps", "usage": "poll", "texts": {"submit": "Send vote and order"}},
  "steps": [{"id": "d1", "title": "Your pre-order", "fields": [
    {"id": "dintro", "type": "html",
     "html": "<p>The restaurant asks for our orders in advance. You can change your order later with your personal link.</p>"},
    {"id": "menu", "type": "radio", "key": "menu", "label": "Main course", "required": true,
     "display": "tiles",
     "options": [{"value": "pasta", "label": "Pasta al ragù"},
                 {"value": "fish", "label": "Grilled sea bass"},
                 {"value": "veggie", "label": "Risotto with mushrooms"}]},
    {"id": "dessert", "type": "yesno", "key": "dessert", "label": "Dessert (tiramisù)?"},
    {"id": "wishes", "type": "textarea", "key": "wishes", "label": "Allergies or wishes",
     "max_length": 500}]}],
  "thanks": {"mode": "message"}}},

{"key": "application", "name": "Application documents", "theme": "", "def": {
  "settings": {"layout": "steps", "usage": "poll", "texts": {"submit": "Send application"}},
  "steps": [{"id": "ap1", "title": "Your documents", "fields": [
    {"id": "cv", "type": "file", "key": "cv", "label": "CV (PDF)", "required": true,
     "accept": ".pdf", "max_size_mb": 10},
    {"id": "portfolio", "type": "url", "key": "portfolio",
     "label": "Link to your portfolio or code profile (optional)"},
    {"id": "phone", "type": "tel", "key": "phone", "label": "Phone number for the call",
     "required": true}]}],
  "thanks": {"mode": "message"}}}
])--";

// Returns a reference, so what a caller writes lands in the definition itself. The definition must
// already hold a settings object: operator[] would add a missing key as null, which is no object.
bj::object& settingsOf(bj::object& def) { return def["settings"].as_object(); }

// Works like settingsOf. Assigning to the result replaces the whole thanks page, while writing one
// key keeps the others; seedFormList does both.
bj::object& thanksOf(bj::object& def) { return def["thanks"].as_object(); }

// Turns an id from an API answer into the text a path needs, whether it came as a number or as a
// string: 42 and "42" give the same result. The text is empty when v is no object, the key is
// missing or the value has another type, such as null or a fraction.
std::string idText(const bj::value& v, std::string_view key) {
  const bj::value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  if (m == nullptr) return "";
  if (m->is_int64()) return std::to_string(m->as_int64());
  // Boost.JSON's parser uses the unsigned kind for whole numbers too large for int64, so both
  // kinds are handled.
  if (m->is_uint64()) return std::to_string(m->as_uint64());
  return m->is_string() ? std::string(m->as_string()) : "";
}

}  // namespace

// Builds the full text table of a form in two passes, first the English texts and then the
// overrides on top. For "contact", submit becomes "Send message" and the rest stays English; the
// empty overrides of "lead-seo" leave the English texts as they are. A key that English lacks is
// simply added.
bj::object texts(const TextTable& english, const bj::object& overrides) {
  bj::object out;
  for (const auto& [key, text] : english) {
    // The example forms leave the text of a custom field that fails to load
    // to the engine's default.
    if (key == "custom_error") continue;
    out[key] = text;
  }
  // This pass has to come second, or the English text would win over the override. It has no
  // filter, so an override for custom_error would be kept.
  for (const auto& [key, text] : overrides) out[key] = text;
  return out;
}

// Parses the table anew on each call and returns forms that own their definitions, so seedForms
// can edit them freely. JSON gives the data; later changes to a definition cannot be written there
// and are attached afterwards as functions. Those are assigned by position, so the order of kForms
// matters: index 0 must be "contact" and index 2 "lead-seo".
std::vector<seedForm> seedFormList(const TextTable& english) {
  std::vector<seedForm> out;
  bj::value table = readTable(kForms);
  for (bj::value& entry : table.as_array()) {
    bj::object& e = entry.as_object();
    seedForm f;
    f.key = textOf(e, "key");
    f.name = textOf(e, "name");
    f.theme = textOf(e, "theme");
    // Takes the definition out of the parsed table instead of copying the whole tree. From here on
    // f.def is the one to use; the entry in e is a leftover.
    f.def = std::move(e["def"].as_object());
    // Fetched after the move, so the reference points into f.def and not into the table.
    bj::object& settings = settingsOf(f.def);
    // The short overrides are read first and then replaced by the merged table, so the draft
    // carries the English wording itself instead of just the differences.
    settings["texts"] = texts(english, settings["texts"].as_object());
    // Leaves "quick-poll" as a draft; the other six forms are published.
    f.publish = f.key != "quick-poll";
    out.push_back(std::move(f));
  }
  // The second version of "contact": a Saturday notice and new thanks.
  out[0].versions.emplace_back([](bj::object& def) {
    // Finds the intro text by position, as the first field of the first step. A field put before
    // it in kForms would receive the new html instead.
    def["steps"].as_array()[0].as_object()["fields"].as_array()[0].as_object()["html"] =
        "<p>New: we now answer questions on Saturdays, too.</p>";
    // Replaces the whole object, so mode has to be given again although it does not change.
    thanksOf(def) = {{"mode", "message"},
                     {"title", "Message received, {name}!"},
                     {"text", "We will answer within one working day – also on Saturdays."}};
  });
  // "lead-seo" moves on after its first version and stays changed.
  out[2].afterPublish = [](bj::object& def) {
    // Changes one key, so mode and title stay. The new text no longer uses {channel}, which makes
    // the draft easy to tell from the published version.
    thanksOf(def)["text"] =
        "We will prepare an offer for {interests} and contact you within two working days.";
  };
  return out;
}

// Creates the missing forms and takes them through their life on the server: create with a draft,
// publish unless the form stays a draft, save and publish again for later versions, and last an
// optional save without publishing. A form whose key is already listed is left untouched, even if
// its content differs from kForms. Themes and files have to be seeded before, because names in the
// definitions are turned into their ids here. Reported problems end the run with a seedError, and
// the forms after that one are not created.
void seedForms(Client& c, const NameIDs& themes, const NameIDs& files, const TextTable& english) {
  // Read once before the loop. The keys in kForms are distinct, so forms made here need not be
  // added to it.
  const auto have = listed(c, "/forms", "key");
  int made = 0;
  // The returned list lives until the loop ends, so the loop may change the definitions in place,
  // and later steps build on what f.def holds by then.
  for (seedForm& f : seedFormList(english)) {
    if (have.contains(f.key)) continue;
    // A form without a theme name gets no theme setting, while a name that themes lacks gets 0.
    // With "Night" under id 7, the setting becomes 7.
    if (!f.theme.empty()) {
      const auto t = themes.find(f.theme);
      settingsOf(f.def)["theme"] = t == themes.end() ? 0 : t->second;
    }
    // Has to run before the request below copies f.def, or the server would get file names and
    // @file: links in place of ids and download addresses.
    useImages(f.def, files, c.base());

    // Name and key stand beside the draft and are not part of the definition, which is why the
    // later saves can send the draft alone.
    const bj::value create{{"name", f.name}, {"key", f.key}, {"draft", f.def}};
    bj::value form;
    c.Do("POST", "/forms", &create, &form);
    // The answer can carry a list of problems although the form was created. The example forms are
    // expected to have none, so a list with entries stops the run; a missing or empty list passes.
    const bj::value* problems = form.as_object().if_contains("problems");
    if (problems != nullptr && problems->is_array() && !problems->as_array().empty()) {
      // Puts the list into the message as JSON, so the error shows both the form's key and what
      // the server objected to.
      throw seedError(
          fmt::format("form {}: unexpected problems {}", f.key, bj::serialize(*problems)));
    }
    // Later calls address the form by the id from the create answer and not by its key: id 12
    // gives /forms/12.
    const std::string path = "/forms/" + idText(form, "id");
    // Comes before the later versions, so the first version of "contact" is made from the
    // definition as it stands in kForms.
    if (f.publish) {
      // The stamp comes from the create answer and so belongs to the draft just created.
      const bj::value stamp{{"base_updated_at", form.at("draft_updated_at")}};
      c.Do("POST", path + "/publish", &stamp, nullptr);
    }
    // Changes build on one another: each gets f.def as the one before left it. "contact" has one
    // change and ends with two published versions; the other forms have none and skip the loop.
    for (const DefChange& change : f.versions) {
      change(f.def);
      // Built after the change because it copies f.def; made earlier, it would still hold the old
      // definition.
      const bj::value draft{{"draft", f.def}};
      // The save must come before the publish, which has no body and so cannot bring the changed
      // draft along itself.
      c.Do("PUT", path, &draft, nullptr);
      // Goes without a stamp: the answer to the save is not read, and the stamp from the create
      // answer belongs to the draft before it.
      c.Do("POST", path + "/publish", nullptr, nullptr);
    }
    // Saves without publishing, so the draft runs ahead of the live version. It has to stay the
    // last step, as a publish after it would bring the two together again. This concerns
    // "lead-seo", the one form with such a change.
    if (f.afterPublish) {
      f.afterPublish(f.def);
      const bj::value draft{{"draft", f.def}};
      c.Do("PUT", path, &draft, nullptr);
    }
    ++made;
  }
  // The 7 is the number of entries in kForms and has to change with it. With 2 forms created, the
  // line reports 5 existing.
  c.logf(fmt::format("  forms        {} created, {} existing\n", made, 7 - made));
}

}  // namespace velmora::seed
