// The ten example workflows. They name the example forms by key, their
// answer keys, field ids and step ids, and the custom node "lead-score".
#include <set>
#include <string>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "json/parse.hpp"
#include "seed/design.hpp"

namespace velmora::seed {

namespace bj = boost::json;

namespace {

// The flows as JSON, read by workflows(). In the raw string a \n stays two characters until the
// JSON parser turns it into a line break, so scripts and mail texts keep JSON escaping. Node ids
// need to be distinct only within one flow: start occurs in all of them. Wires join nodes by these
// ids and count outputs from 0, so renaming a node means changing its wires too. Forms are named
// by key (contact, lead-seo, application), and a key renamed in the form definitions has to be
// renamed here as well.
const char* const kWorkflows = R"--([
{"name": "Notify team", "description": "Email to the team for every contact request.",
 "flow": {"nodes": [
   {"id": "start", "type": "submission", "name": "", "x": 80, "y": 120, "config": {"form": "contact"}},
   {"id": "mail", "type": "mail", "name": "", "x": 380, "y": 120, "config": {
     "to": "team@example.com",
     "subject": "New contact request from {{ msg.payload.data.name }}",
     "body": "{{ msg.payload.data.name }} <{{ msg.payload.data.email }}> wrote:\n\n{{ msg.payload.data.message }}",
     "replyTo": "{{ msg.payload.data.email }}", "html": false}}],
  "wires": [{"from": "start", "out": 0, "to": "mail"}]}},

{"name": "Lead to CRM", "description": "Maps Lead SEO submissions to a CRM contact and sorts them by budget.",
 "flow": {"nodes": [
   {"id": "start", "type": "submission", "name": "", "x": 60, "y": 160, "config": {"form": "lead-seo"}},
   {"id": "map", "type": "function", "name": "", "x": 320, "y": 160, "config": {"outputs": 1,
     "code": "const d = msg.payload.data || {};\nconst utm = (msg.payload.meta && msg.payload.meta.utm) || {};\nmsg.payload = {\n  email: d.email,\n  name: d.name,\n  company: d.company,\n  budget: d.budget,\n  tags: d.interests,\n  source: utm.source || \"direct\",\n};\nstore.set(\"leads\", (Number(store.get(\"leads\")) || 0) + 1);\nreturn msg;\n"}},
   {"id": "budget", "type": "switch", "name": "", "x": 580, "y": 160, "config": {
     "property": "payload.budget", "all": false,
     "rules": [{"op": "gte", "value": "3000"}, {"op": "else", "value": ""}]}},
   {"id": "big", "type": "debug", "name": "", "x": 840, "y": 100, "config": {"property": "payload"}},
   {"id": "small", "type": "debug", "name": "", "x": 840, "y": 220, "config": {"property": "payload"}}],
  "wires": [{"from": "start", "out": 0, "to": "map"}, {"from": "map", "out": 0, "to": "budget"},
            {"from": "budget", "out": 0, "to": "big"}, {"from": "budget", "out": 1, "to": "small"}]}},

{"name": "Follow up abandoned", "description": "Partial Lead SEO submissions without change for 30 minutes.",
 "flow": {"nodes": [
   {"id": "start", "type": "abandoned", "name": "", "x": 80, "y": 120, "config": {"form": "lead-seo", "minutes": 30}},
   {"id": "log", "type": "debug", "name": "", "x": 380, "y": 120, "config": {"property": "payload.data"}}],
  "wires": [{"from": "start", "out": 0, "to": "log"}]}},

{"name": "ZIP lookup", "description": "While filling Lead SEO: fills in the city for a ZIP code.",
 "flow": {"nodes": [
   {"id": "start", "type": "filling", "name": "", "x": 60, "y": 140, "config": {
     "form": "lead-seo", "on": "field", "field": "zip", "timeout": 3}},
   {"id": "lookup", "type": "function", "name": "", "x": 320, "y": 140, "config": {"outputs": 1,
     "code": "const cities = {\n  \"10115\": \"Berlin\",\n  \"20095\": \"Hamburg\",\n  \"50667\": \"Köln\",\n  \"60311\": \"Frankfurt am Main\",\n  \"80331\": \"München\",\n};\nconst data = msg.payload.data || {};\nconst zip = String((data.adresse && data.adresse.plz) || \"\").trim();\nmsg.payload = { city: cities[zip] || null };\nreturn msg;\n"}},
   {"id": "answer", "type": "form-answer", "name": "", "x": 580, "y": 140, "config": {
     "values": {"adresse.ort": "{{ msg.payload.city }}"}}}],
  "wires": [{"from": "start", "out": 0, "to": "lookup"}, {"from": "lookup", "out": 0, "to": "answer"}]}},

{"name": "Company email", "description": "While filling Lead SEO: companies must not use a freemail address.",
 "flow": {"nodes": [
   {"id": "start", "type": "filling", "name": "", "x": 60, "y": 140, "config": {
     "form": "lead-seo", "on": "step", "step": "contact", "timeout": 3}},
   {"id": "check", "type": "function", "name": "", "x": 320, "y": 140, "config": {"outputs": 2,
     "code": "const freemail = [\"gmail.com\", \"yahoo.com\", \"outlook.com\", \"hotmail.com\", \"gmx.de\"];\nconst d = msg.payload.data || {};\nconst domain = String(d.email || \"\").split(\"@\").pop().toLowerCase();\nif (d.client_type === \"business\" && freemail.includes(domain)) return [msg, null];\nreturn [null, msg];\n"}},
   {"id": "answer", "type": "form-answer", "name": "", "x": 580, "y": 100, "config": {
     "errors": {"email": "Please use the email address of {{ msg.payload.data.company }}."}}}],
  "wires": [{"from": "start", "out": 0, "to": "check"}, {"from": "check", "out": 0, "to": "answer"}]}},

{"name": "Interview phone check", "description": "While filling the application of the interview poll: the phone number needs a country code.",
 "flow": {"nodes": [
   {"id": "start", "type": "filling", "name": "", "x": 60, "y": 140, "config": {
     "form": "application", "on": "field", "field": "phone", "timeout": 3}},
   {"id": "check", "type": "function", "name": "", "x": 320, "y": 140, "config": {"outputs": 2,
     "code": "const d = msg.payload.data || {};\nconst phone = String(d.phone || \"\").trim();\nif (phone !== \"\" && !phone.startsWith(\"+\")) return [msg, null];\nreturn [null, msg];\n"}},
   {"id": "answer", "type": "form-answer", "name": "", "x": 580, "y": 100, "config": {
     "errors": {"phone": "Please include the country code, e.g. +44 20 7946 0958."}}}],
  "wires": [{"from": "start", "out": 0, "to": "check"}, {"from": "check", "out": 0, "to": "answer"}]}},

{"name": "Lead routing", "description": "Scores Lead SEO submissions with the custom node “Lead score”.",
 "flow": {"nodes": [
   {"id": "start", "type": "submission", "name": "", "x": 60, "y": 160, "config": {"form": "lead-seo"}},
   {"id": "score", "type": "custom", "name": "", "x": 320, "y": 160, "config": {
     "node": "lead-score", "params": {"threshold": 60, "note": "Call within a day: {{ msg.payload.data.name }}"},
     "inputs": 1, "outputs": 2}},
   {"id": "hot", "type": "debug", "name": "", "x": 580, "y": 100, "config": {"property": "note"}},
   {"id": "cold", "type": "debug", "name": "", "x": 580, "y": 220, "config": {"property": "score"}}],
  "wires": [{"from": "start", "out": 0, "to": "score"}, {"from": "score", "out": 0, "to": "hot"},
            {"from": "score", "out": 1, "to": "cold"}]}},

{"name": "Track steps", "description": "Every completed step of Lead SEO (partial saved).",
 "flow": {"nodes": [
   {"id": "start", "type": "partial", "name": "", "x": 80, "y": 120, "config": {"form": "lead-seo"}},
   {"id": "log", "type": "debug", "name": "", "x": 380, "y": 120, "config": {"property": "payload.submission"}}],
  "wires": [{"from": "start", "out": 0, "to": "log"}]}},

{"name": "Poll date fixed – email", "description": "Date finding: when a date is fixed, every participant with an email address gets it with a calendar link.",
 "flow": {"nodes": [
   {"id": "start", "type": "poll-fixed", "name": "", "x": 60, "y": 140, "config": {"poll": ""}},
   {"id": "hasmail", "type": "function", "name": "", "x": 300, "y": 140, "config": {"outputs": 1,
     "code": "const vote = msg.payload.vote || {};\nif (!vote.email) return null;\nreturn msg;\n"}},
   {"id": "mail", "type": "mail", "name": "", "x": 540, "y": 140, "config": {
     "to": "{{ msg.payload.vote.email }}", "subject": "Date fixed: {{ msg.payload.poll.name }}",
     "replyTo": "", "html": false,
     "body": "Hello {{ msg.payload.vote.name }},\n\nthe date for \"{{ msg.payload.poll.name }}\" is fixed: {{ msg.payload.poll.final.date }} {{ msg.payload.poll.final.start }}.\n\nAdd it to your calendar: {{ msg.payload.vote.ics_url }}\nChange your answers: {{ msg.payload.vote.edit_url }}\n"}}],
  "wires": [{"from": "start", "out": 0, "to": "hasmail"}, {"from": "hasmail", "out": 0, "to": "mail"}]}},

{"name": "Booking to CRM", "description": "Appointment bookings: every new booking as a CRM activity – the place to connect another system.",
 "flow": {"nodes": [
   {"id": "start", "type": "booking-created", "name": "", "x": 60, "y": 140, "config": {"page": ""}},
   {"id": "map", "type": "function", "name": "", "x": 320, "y": 140, "config": {"outputs": 1,
     "code": "const b = msg.payload.booking || {};\nlet activity = b.type_name + \" on \" + b.date;\nif (b.start) activity += \" \" + b.start;\nmsg.payload = {\n  contact: { name: b.name, email: b.email },\n  activity,\n  page: (msg.payload.page || {}).name,\n  booked_by: msg.payload.by,\n};\nreturn msg;\n"}},
   {"id": "log", "type": "debug", "name": "", "x": 580, "y": 140, "config": {"property": "payload"}}],
  "wires": [{"from": "start", "out": 0, "to": "map"}, {"from": "map", "out": 0, "to": "log"}]}}
])--";

// Gives the parsed table, with the enabled flag added to each entry. The caller gets a reference
// to one constant array that lives until the program ends, so it may call this repeatedly without
// parsing again and may keep the reference. seedWorkflows relies on that: it asks once for the
// entries to create and once more for their number, and both calls see the same array.
const bj::array& workflows() {
  // A local static is set up on the first call, not at program start, so a mistake in the JSON
  // text shows up inside the seeding step, where an exception can still be caught. C++ runs this
  // setup once even when several threads arrive together. If the lambda throws, the table counts
  // as not set up and the next call tries again.
  static const bj::array table = [] {
    // The list is a separate, changeable array; the table becomes constant only once the lambda
    // has returned it. as_array throws when the text holds anything but an array at its top level,
    // so the outer brackets of kWorkflows have to stay.
    bj::array list = readTable(kWorkflows).as_array();
    // The flag goes beside name, description and flow, not into the flow itself. Assigning through
    // [] adds the member or replaces one already there, so writing "enabled": false into an entry
    // of the text has no effect; an example that is to start switched off needs an exception in
    // this loop. The loop variable has to be a reference, or the flag would land on a copy and be
    // lost. An entry that is no object makes as_object throw.
    for (bj::value& w : list) w.as_object()["enabled"] = true;
    return list;
  }();
  return table;
}

}  // namespace

// Creates the example workflows that are not there yet and reports the result. Nothing is caught
// here, so a failure while creating them goes on to the caller and the summary line is not
// written.
void seedWorkflows(Client& c) {
  // The name member is handed over as the key of an entry, so names in the table have to stay
  // distinct. The returned number covers just the workflows made in this run, which is what the
  // summary below builds on.
  const int made = createMissing(c, "/flows", "name", workflows());
  // The existing ones are not counted but derived: with ten entries in the table and 3 made, the
  // line reports 3 created and 7 existing; a run that makes none reports 0 and 10. The size is
  // unsigned, so it is cast to int first to keep the subtraction in signed numbers.
  c.logf(fmt::format("  workflows    {} created, {} existing\n", made,
                     static_cast<int>(workflows().size()) - made));
}

}  // namespace velmora::seed
