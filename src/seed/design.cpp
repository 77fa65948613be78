/*
 * Puts the example fonts, field types, themes and flow nodes on the instance, leaving alone what
 * it already lists under the same family, key or name. Field types and nodes are plain tables that
 * go through `createMissing`. Fonts have their own loop because they are multipart uploads, and
 * themes because their image names must become ids first. The tables are parsed on first use and
 * shared as constants afterwards. `seedThemes` takes the image ids by name and returns the theme
 * ids in the same form.
 */
#include "seed/design.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "http/formdata.hpp"
#include "json/parse.hpp"
#include "seed/elements.hpp"

namespace velmora::seed {

namespace bj = boost::json;

namespace {

// Must equal both the family the server reports for the uploaded files and the name after
// "custom:" in the "Bakery warm" theme; a change here needs the same change there.
constexpr std::string_view kFontFamily = "Atkinson Hyperlegible";

const bj::array& fieldTypes() {
  static const bj::array table = [] {
    bj::value v = readTable(R"--({"list": [
      {"key": "weekdays", "name": "Weekdays", "icon": "fcheckboxes", "tag": "vl-weekdays",
       "value_type": "list", "source": "editor",
       "params": [{"name": "weekend", "label": "Offer Saturday and Sunday", "type": "checkbox",
                   "default": false}]},
      {"key": "calendar-sheet", "name": "Calendar sheet", "icon": "fcalendar",
       "tag": "vl-calendar-sheet", "value_type": "text", "source": "upload",
       "file_name": "calendar-sheet.js",
       "params": [{"name": "weekends", "label": "Weekends can be chosen", "type": "checkbox",
                   "default": false},
                  {"name": "days_ahead", "label": "Earliest day (days from today)",
                   "type": "number", "default": 1, "help": "0 = today"}]}
    ]})--");
    bj::array list = v.as_object()["list"].as_array();
    // The scripts are joined by position: entry 0 is "weekdays", entry 1 "calendar-sheet".
    // Reordering the table means changing these indexes, or each type gets the other's script.
    list[0].as_object()["code"] = kWeekdaysScript;
    list[1].as_object()["code"] = kCalendarSheetScript;
    return list;
  }();
  return table;
}

// The script's returned array follows the order of "outputs", so its first place is "hot". Budget
// gives at most 50 points, a business 30 and interests 20, which keeps the score within 100. A
// business with a budget of 3000 and two interests gets 30 + 30 + 20 = 80 and, at the default
// threshold of 50, goes to "hot". A budget that is missing or no number counts as 0.
const bj::array& nodes() {
  static const bj::array table = readTable(R"--([{
    "key": "lead-score", "name": "Lead score", "color": "#4ade80", "outputs": ["hot", "cold"],
    "description": "Scores a Lead SEO submission (budget, company, interests) and sends it to “hot” or “cold”.",
    "params": [
      {"name": "threshold", "label": "Hot from score", "type": "number", "default": 50,
       "help": "0–100"},
      {"name": "note", "label": "Note for the team", "type": "text",
       "default": "Lead from {{ msg.payload.form.key }}"}
    ],
    "code": "const d = (msg.payload && msg.payload.data) || {};\nlet score = Math.min(50, Math.round((Number(d.budget) || 0) / 100));\nif (d.client_type === \"business\") score += 30;\nscore += Math.min(20, 10 * (Array.isArray(d.interests) ? d.interests.length : 0));\nmsg.score = score;\nmsg.note = config.note;\nreturn score >= Number(config.threshold) ? [msg, null] : [null, msg];\n"
  }])--")
                                     .as_array();
  return table;
}

// "page_image" and "bg_image" hold file names here, which `seedThemes` swaps for ids before
// sending. The names must therefore match the keys of the image map it is given.
const bj::array& themes() {
  static const bj::array table = readTable(R"--([
    {"name": "Bakery warm", "settings": {"accent": "#b45309", "text": "#2b1d0e",
      "muted": "#6b5a45", "bg": "#fffbf3", "input_bg": "#ffffff", "border": "#e7d8c3",
      "page_bg": "#f3e9d8", "font": "custom:Atkinson Hyperlegible", "radius": 14,
      "button": "pill", "shadow": "soft", "transition": "slide"}},
    {"name": "Night", "settings": {"accent": "#a78bfa", "text": "#e8e6f2", "muted": "#a6a3b8",
      "bg": "#1c1b26", "input_bg": "#262433", "border": "#3b3950", "error": "#f87171",
      "page_bg": "#121119", "font": "geometric", "radius": 6, "gap": 24, "button": "outline",
      "button_full": true, "shadow": "strong", "transition": "fade"},
     "css": ".vl-step-title { letter-spacing: -.01em; }\n.vl-label { font-weight: 500; }\n"},
    {"name": "Landscape", "settings": {"accent": "#0f766e", "page_bg": "#1f2a44", "radius": 16,
      "shadow": "strong", "transition": "fade", "page_image": "bg-landscape.png",
      "page_overlay": "#0b1020", "page_overlay_opacity": 35, "bg_image": "bg-paper.png",
      "bg_overlay": "#ffffff", "bg_overlay_opacity": 80}}
  ])--")
                                     .as_array();
  return table;
}

}  // namespace

void seedFonts(Client& c, std::span<const FontFile> fonts) {
  // The test is by family, not by file: once the family is listed, no file is sent.
  if (listed(c, "/fonts", "family").contains(kFontFamily)) {
    c.logf(fmt::format("  fonts        0 uploaded, {} exists\n", kFontFamily));
    return;
  }
  // A sorted copy, as the span is read-only; the upload order then depends on the names alone.
  std::vector<FontFile> files(fonts.begin(), fonts.end());
  std::sort(files.begin(), files.end(),
            [](const FontFile& a, const FontFile& b) { return a.name < b.name; });
  int uploaded = 0;
  for (const FontFile& f : files) {
    http::FormDataWriter form;
    form.file("file", f.name, "application/octet-stream", f.data);
    // The type names the boundary between the parts, so it has to come from the same writer as the
    // body.
    const std::string type = form.contentType();
    const http::Recorded res = c.send("POST", "/fonts", type, form.finish());
    // `send` does not throw on an error status, so the check is made here, and even another
    // success status such as 200 stops the step.
    if (res.status != 201) {
      throw seedError(fmt::format("upload font {}: {} {}", f.name, res.status, res.body),
                      res.status);
    }
    boost::system::error_code ec;
    // An answer without a text "family" gives "", which fails the comparison below. That error
    // carries status 0, since the upload itself was answered with 201.
    const std::string family = textOf(json::parse(res.body, ec), "family");
    if (family != kFontFamily) {
      throw seedError(
          fmt::format("font {}: family \"{}\", want \"{}\"", f.name, family, kFontFamily));
    }
    ++uploaded;
  }
  c.logf(fmt::format("  fonts        {} uploaded ({})\n", uploaded, kFontFamily));
}

void seedFieldTypes(Client& c) {
  const int made = createMissing(c, "/field-types", "key", fieldTypes());
  // The second number is the rest of the table, not a count of what the instance holds: with two
  // entries and one created it reads 1, however many other field types exist.
  c.logf(fmt::format("  field types  {} created, {} existing\n", made,
                     static_cast<int>(fieldTypes().size()) - made));
}

NameIDs seedThemes(Client& c, const NameIDs& images) {
  bj::value list;
  c.Do("GET", "/themes", nullptr, &list);
  NameIDs ids;
  if (list.is_array()) {
    for (const bj::value& t : list.as_array()) {
      const bj::value* id = t.is_object() ? t.as_object().if_contains("id") : nullptr;
      // Every listed theme enters the map, not just the example ones. One without a numeric id
      // gets 0, and of two with the same name the later one wins.
      ids[textOf(t, "name")] = id != nullptr && id->is_number() ? id->to_number<std::int64_t>() : 0;
    }
  }
  int made = 0;
  for (const bj::value& entry : themes()) {
    const std::string name = textOf(entry, "name");
    // A theme of the same name is kept as it is, even if its settings differ from the table's.
    if (ids.contains(name)) continue;
    // The table is constant and shared, so the ids are written into a copy.
    bj::value theme = entry;
    bj::object& settings = theme.as_object()["settings"].as_object();
    for (const std::string_view key : {"page_image", "bg_image"}) {
      bj::value* image = settings.if_contains(key);
      // A theme without the setting is sent without it. For "Landscape", a map holding only
      // "bg-landscape.png" with id 7 makes "page_image" 7 and "bg_image" 0.
      if (image == nullptr || !image->is_string()) continue;
      const auto it = images.find(std::string_view(image->as_string()));
      // An image the library lacks becomes 0, which the theme takes as none.
      *image = it == images.end() ? 0 : it->second;
    }
    bj::value stored;
    c.Do("POST", "/themes", &theme, &stored);
    // The new id is known only from the answer, so it is added here for the callers that look
    // themes up by name.
    const bj::value* id = stored.is_object() ? stored.as_object().if_contains("id") : nullptr;
    ids[name] = id != nullptr && id->is_number() ? id->to_number<std::int64_t>() : 0;
    ++made;
  }
  c.logf(fmt::format("  themes       {} created, {} existing\n", made,
                     static_cast<int>(themes().size()) - made));
  return ids;
}

void seedNodes(Client& c) {
  const int made = createMissing(c, "/flow-nodes", "key", nodes());
  c.logf(fmt::format("  custom nodes {} created, {} existing\n", made,
                     static_cast<int>(nodes().size()) - made));
}

}  // namespace velmora::seed
