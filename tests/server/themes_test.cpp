// The one check of theme settings: colours, ranges, images, fonts and words
// in their order, and the keeping rule of the cleaned object. Then the theme
// routes through the whole front: the body and its refusals, the change
// stamp, who uses a theme and the delete it blocks, and the theme a public
// form page receives.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "apierr/error.hpp"
#include "auth_fixture.hpp"
#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "json/writer.hpp"
#include "server/themes/themes.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using boost::json::value;
using testing::Answer;
using testing::ServerFixture;

// Checks cleanThemeSettings directly against a table, then drives the theme routes with HTTP calls
// and compares both the answers and the rows left in the store. Requests go out as the admin that
// SetUp creates, while the helpers theme and form write straight to the store, past the routes'
// checks, to build states such as a published version that differs from its draft. A font must be
// uploaded before a request may name its family, because the routes look the family up. The later
// tests follow a theme from its users, through the delete they block, to the public form page.
TEST(CleanThemeSettings, Table) {
  // The lookup takes the family as typed: "DEJA VU SANS" is refused below although its lower-case
  // form is in this set. Folding the case before the lookup would break that row.
  const std::set<std::string, std::less<>> families = {"Deja Vu Sans", "deja vu sans"};
  // Image 7 exists and 8 does not, so the row with both must blame bg_image alone. Id 0 is not in
  // the set either, yet it is dropped as "no image" instead of being refused.
  const std::set<std::int64_t> images = {7};
  // The first character of `want` selects the kind of check. An empty wantParams means the row
  // makes no claim about the parameters of the refusal.
  struct Case {
    std::string in;
    std::string want;  // the cleaned text, or the code of the refusal
    std::string wantParams = "";
  };
  // A short colour is trimmed, lower-cased and has each digit doubled, so " #ABC " becomes
  // "#aabbcc", while the four digits of "#abcd" are refused. Zero is a real setting for radius and
  // bg_overlay_opacity and is kept; an image of 0, a false flag and an empty string are left out.
  // Ranges include both ends: font_size takes 12 and 24 but not 11 or 25.
  const Case cases[] = {
      {R"({"accent":" #ABC "})", R"({"accent":"#aabbcc"})"},
      {R"({"accent":"#1E40AF","page_bg":"#fff"})", R"({"accent":"#1e40af","page_bg":"#ffffff"})"},
      {R"({"accent":"blue"})", "theme.colorInvalid", R"({"key":"accent","value":"blue"})"},
      {R"({"bg_overlay":"#abcd"})", "theme.colorInvalid",
       R"({"key":"bg_overlay","value":"#abcd"})"},
      {R"({"radius":0,"page_image":0,"button_full":false,"font":""})", R"({"radius":0})"},
      {"null", "{}"},
      {"", "{}"},
      {R"({"unknown":1,"accent":""})", "{}"},
      {R"({"font_size":12})", R"({"font_size":12})"},
      {R"({"font_size":24})", R"({"font_size":24})"},
      {R"({"font_size":11})", "theme.valueOutOfRange", R"({"key":"font_size","min":12,"max":24})"},
      {R"({"font_size":25})", "theme.valueOutOfRange", R"({"key":"font_size","min":12,"max":24})"},
      {R"({"max_width":1200})", R"({"max_width":1200})"},
      {R"({"max_width":1201})", "theme.valueOutOfRange",
       R"({"key":"max_width","min":320,"max":1200})"},
      {R"({"page_image":7,"bg_image":8})", "theme.imageUnknown", R"({"key":"bg_image"})"},
      {R"({"font":"custom:"})", "theme.fontUnknown", R"({"family":""})"},
      {R"({"font":"custom:Deja Vu Sans"})", R"({"font":"custom:Deja Vu Sans"})"},
      {R"({"font":"custom:DEJA VU SANS"})", "theme.fontUnknown", R"({"family":"DEJA VU SANS"})"},
      {R"({"font":"Serif"})", "theme.optionInvalid", R"({"key":"font","value":"Serif"})"},
      {R"({"shadow":"huge"})", "theme.optionInvalid", R"({"key":"shadow","value":"huge"})"},
      {R"("blue")", "theme.settingsInvalid"},
      {R"({"radius":"big"})", "theme.settingsInvalid"},
      // Every key in the table's order, whatever the order given.
      {R"({"transition":"fade","button_full":true,"button":"pill","gap":8,"font":"mono",)"
       R"("bg_overlay_opacity":0,"bg_image":7,"page_overlay":"#000","accent":"#000"})",
       R"({"accent":"#000000","page_overlay":"#000000","bg_image":7,"bg_overlay_opacity":0,)"
       R"("font":"mono","gap":8,"button":"pill","button_full":true,"transition":"fade"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.want.starts_with("{")) {
      // Compared as text, not as parsed JSON, so the order of the keys and the spacing count as
      // well.
      EXPECT_EQ(cleanThemeSettings(c.in, families, images), c.want);
      continue;
    }
    // A plain try block instead of EXPECT_THROW, because the code and the parameters of the caught
    // error are checked too.
    try {
      const std::string got = cleanThemeSettings(c.in, families, images);
      // Reached only when nothing was thrown; the accepted text goes into the message so that the
      // failing row explains itself.
      ADD_FAILURE() << "taken as " << got;
    } catch (const apierr::Error& e) {
      EXPECT_EQ(e.Code, c.want);
      if (!c.wantParams.empty()) {
        // Must hold before the dereference below. A failed ASSERT leaves the whole test, so the
        // remaining rows would not run.
        ASSERT_TRUE(e.Params.has_value());
        // Both sides are JSON values here, so the order of the keys in the parameters does not
        // matter, unlike in the cleaned text above.
        EXPECT_EQ(boost::json::value(*e.Params), boost::json::parse(c.wantParams));
      }
    }
  }
}

class ThemesAPI : public ServerFixture {
 protected:
  // The base has to be set up first, since setup() already talks to the server. Its result is the
  // admin session that browser() turns into request headers.
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup("admin", "password1");
  }

  // Sends a request with the admin's session. `extra` is appended after the browser headers; the
  // tests use it to set the Host from which font addresses are built.
  Answer as(const std::string& method, const std::string& target, const std::string& body = "",
            testing::Headers extra = {}) {
    testing::Headers h = browser(admin);
    h.insert(h.end(), extra.begin(), extra.end());
    return call(method, target, body, h);
  }
  Answer create(const object& body) { return as("POST", "/api/v1/themes", serialize(body)); }
  static std::string path(std::int64_t id) { return "/api/v1/themes/" + std::to_string(id); }

  // Uploads the regular DejaVu Sans, which names the family "Deja Vu Sans".
  void uploadFont() {
    // Needs the DejaVu font installed at this path. Binary mode keeps the bytes unchanged.
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    // A failed ASSERT in a helper ends just the helper. The calling test runs on and then fails at
    // its own checks.
    ASSERT_TRUE(in);
    // The braces stand for the end iterator and also keep this line from being read as a function
    // declaration.
    const std::string data(std::istreambuf_iterator<char>(in), {});
    const std::string b = "themeBoundary";
    // A multipart body with a single part: an empty line ends the part's headers, and the closing
    // boundary carries two extra dashes. The boundary must equal the one in the Content-Type
    // header below.
    const std::string body =
        "--" + b +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"DejaVuSans.ttf\"\r\n"
        "Content-Type: font/ttf\r\n\r\n" +
        data + "\r\n--" + b + "--\r\n";
    testing::Headers h = browser(admin);
    h.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
    ASSERT_EQ(call("POST", "/api/v1/fonts", body, h).status, 201);
  }

  // A theme straight in the store.
  std::int64_t theme(const std::string& name, const std::string& settings = "{}") {
    store::Theme t;
    t.Name = name;
    t.Settings.text = settings;
    // CreateTheme writes the new id back into `t`, which is where the return value comes from.
    st->CreateTheme(t);
    return t.ID;
  }

  // The definition of a new English form, changed just in its theme; an id of 0 means that the
  // form uses none.
  static std::string definition(std::int64_t themeID) {
    forms::Definition d = forms::NewIn("en");
    d.Settings.Theme = themeID;
    return json::encode(d);
  }
  // A form whose draft names `draft`; published first with `published`
  // when that is not negative.
  store::Form form(const std::string& key, std::int64_t draft, std::int64_t published = -1) {
    // With a published theme the form starts out naming that one, and the draft moves to its own
    // theme afterwards. So form("later", 0, old) is published with `old` and ends with a draft
    // that names no theme.
    store::Form f =
        st->CreateForm(key, "Form " + key, definition(published < 0 ? draft : published), "admin");
    if (published >= 0) {
      // Publishing takes the stamp of the draft just created, so it has to come before the update
      // below.
      st->PublishForm(f.ID, definition(published), f.DraftUpdatedAt, "admin");
      store::FormUpdate u;
      u.Draft = definition(draft);
      u.By = "admin";
      // Takes over the updated row, so that the caller holds the current DraftUpdatedAt and can
      // publish once more with it.
      f = st->UpdateForm(f.ID, u);
    }
    return f;
  }

  std::string admin;
};

// A null or empty list makes at() throw, which fails the test that asked for the address.
std::string firstFontURL(const value& fonts) {
  return std::string(fonts.at(0).at("url").as_string());
}

// The upload comes first because create refuses a custom family that no uploaded font provides.
TEST_F(ThemesAPI, CreateReadAndTheFontsOfATheme) {
  uploadFont();
  const Answer made =
      create(object{{"name", "Brand"},
                    {"settings", object{{"accent", " #ABC "}, {"font", "custom:Deja Vu Sans"}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  const object& t = made.json.as_object();
  EXPECT_EQ(t.at("settings"), (object{{"accent", "#aabbcc"}, {"font", "custom:Deja Vu Sans"}}));
  EXPECT_EQ(t.at("css"), "");
  // Create answers the bare theme.
  EXPECT_FALSE(t.contains("forms"));
  EXPECT_FALSE(t.contains("fonts"));

  // The Host given here comes back in the font address, with plain http since no forwarded
  // protocol is sent.
  const Answer got = as("GET", path(t.at("id").as_int64()), "", {{"Host", "admin.test"}});
  ASSERT_EQ(got.status, 200) << got.body;
  // An empty array says that the users were read and there are none; null is kept for users that
  // could not be read.
  EXPECT_EQ(got.json.at("forms"), boost::json::array());
  const value& fonts = got.json.at("fonts");
  ASSERT_EQ(fonts.as_array().size(), 1u);
  EXPECT_EQ(fonts.at(0).at("family"), "Deja Vu Sans");
  EXPECT_TRUE(firstFontURL(fonts).starts_with("http://admin.test/fonts/"));
  EXPECT_TRUE(firstFontURL(fonts).ends_with(".ttf"));

  const std::int64_t plain = theme("Plain", R"({"font":"system"})");
  const Answer list = as("GET", "/api/v1/themes", "", {{"Host", "admin.test"}});
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.as_array().size(), 2u);
  // Name order: Brand, then Plain.
  EXPECT_EQ(list.json.at(1).at("id"), plain);
  // A theme with a built-in font has null here, not an empty array.
  EXPECT_EQ(list.json.at(1).at("fonts"), nullptr);
  EXPECT_EQ(list.json.at(1).at("forms"), boost::json::array());
  // Equal only because both requests carry the same Host.
  EXPECT_EQ(list.json.at(0).at("fonts"), fonts);
}

TEST_F(ThemesAPI, RefusalsOfTheBody) {
  const std::int64_t id = theme("Kept", R"({"accent":"#000000"})");
  struct Case {
    std::string name;
    std::string method, target;
    object body;
    std::string code;
    std::string params = "";
  };
  // One byte over the limit: 64 * 1024 = 65536. The refusal gives the limit as 64, in units of
  // 1024 bytes.
  const std::string big(65537, 'a');
  // An update may leave the name out, as the CSS row does, but a name that is sent must not be
  // blank. The last row breaks two rules at once and so fixes which one answers.
  const Case cases[] = {
      {"no name", "POST", "/api/v1/themes", object{{"css", "a{}"}}, "form.nameRequired"},
      {"blank name", "PUT", path(id), object{{"name", "  "}}, "form.nameRequired"},
      {"long name", "POST", "/api/v1/themes", object{{"name", std::string(121, 'x')}},
       "form.nameTooLong", R"({"max":120})"},
      {"unknown family", "POST", "/api/v1/themes",
       object{{"name", "F"}, {"settings", object{{"font", "custom:Nope"}}}}, "theme.fontUnknown"},
      {"css too large", "PUT", path(id), object{{"css", big}}, "theme.cssTooLarge",
       R"({"max":64})"},
      {"name checked before settings", "PUT", path(id),
       object{{"name", ""}, {"settings", object{{"accent", "blue"}}}}, "form.nameRequired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = as(c.method, c.target, serialize(c.body));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), c.code);
    if (!c.params.empty()) {
      EXPECT_EQ(a.json.at("params"), boost::json::parse(c.params));
    }
  }
  // Still the one theme from the store: no refused POST left a row behind.
  EXPECT_EQ(as("GET", "/api/v1/themes").json.as_array().size(), 1u);
  const store::Theme kept = st->GetTheme(id);
  EXPECT_EQ(kept.Name, "Kept");
  EXPECT_EQ(kept.Settings.text, R"({"accent":"#000000"})");
  EXPECT_EQ(kept.CSS, "");

  // The limit itself passes, stored as given.
  const std::string limit = " " + std::string(65534, 'a') + " ";
  // 1 + 65534 + 1 = 65536 bytes, exactly the limit. The blanks at both ends show that CSS is not
  // trimmed, though names are.
  ASSERT_EQ(as("PUT", path(id), serialize(object{{"css", limit}})).status, 200);
  EXPECT_EQ(st->GetTheme(id).CSS, limit);
}

// An update touches just the keys present in the body. A key that is absent keeps its stored
// value, while settings sent as null are emptied.
TEST_F(ThemesAPI, UpdateKeepsWhatIsNotSentAndNullResetsSettings) {
  const std::int64_t id = theme("T", R"({"accent":"#000000"})");
  ASSERT_EQ(as("PUT", path(id), serialize(object{{"css", "p{}"}})).status, 200);
  const Answer renamed = as("PUT", path(id), serialize(object{{"name", " New "}}));
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json.at("name"), "New");
  EXPECT_EQ(renamed.json.at("settings"), (object{{"accent", "#000000"}}));
  EXPECT_EQ(renamed.json.at("css"), "p{}");
  EXPECT_FALSE(renamed.json.as_object().contains("forms"));

  const Answer reset = as("PUT", path(id), R"({"settings":null})");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.json.at("settings"), object());
  EXPECT_EQ(as("PUT", path(999), R"({"css":""})").status, 404);
}

// A save may name the stamp it started from, and is refused when the theme has changed since.
// Saves without base_updated_at, as in the tests above, skip this comparison.
TEST_F(ThemesAPI, StaleBaseStampIsAConflict) {
  const Answer made = create(object{{"name", "T"}});
  const std::int64_t id = made.json.at("id").as_int64();
  const std::int64_t first = made.json.at("updated_at").as_int64();
  // The clock stands still: both saves fall into one millisecond.
  const Answer a =
      as("PUT", path(id), serialize(object{{"css", "a{}"}, {"base_updated_at", first}}));
  ASSERT_EQ(a.status, 200);
  const std::int64_t second = a.json.at("updated_at").as_int64();
  // The stamp has to grow even when the clock does not. With equal stamps the stale save below
  // would look current and overwrite this one.
  EXPECT_EQ(second, first + 1);

  const Answer stale =
      as("PUT", path(id), serialize(object{{"css", "b{}"}, {"base_updated_at", first}}));
  EXPECT_EQ(stale.status, 409);
  // The conflict hands back the current stamp, so a client learns which state it has to start from
  // next.
  EXPECT_EQ(stale.json, (object{{"error", "the form was changed in the meantime"},
                                {"code", "theme.conflict"},
                                {"conflict", true},
                                {"updated_at", second}}));
  EXPECT_EQ(st->GetTheme(id).CSS, "a{}");
}

TEST_F(ThemesAPI, DeleteIsRefusedWhileUsed) {
  const std::int64_t drafted = theme("Drafted");
  const std::int64_t old = theme("Old");
  const std::int64_t polled = theme("Polled");
  const std::int64_t booked = theme("Booked");
  // Never published: a draft alone is enough to block the delete.
  form("news", drafted);
  // Published with "Old", the draft moved on: no older version counts.
  form("later", 0, old);
  // Created after "later" but expected before it, so the names are sorted and do not follow the
  // order of creation.
  form("again", 0, old);
  store::Poll p;
  p.Name = "Dinner";
  p.TimeZone = "UTC";
  p.Settings.text = R"({"theme":)" + std::to_string(polled) + "}";
  st->CreatePoll(p);
  // Written as raw SQL; what matters is the theme id inside the settings JSON, the same place
  // where a poll keeps it.
  st->exec(
      "INSERT INTO booking_pages (key, name, timezone, types, settings, created_at, updated_at) "
      "VALUES ('consult', 'Consulting', 'UTC', '[]', ?, 1, 1)",
      R"({"theme":)" + std::to_string(booked) + "}");

  struct Case {
    std::int64_t id;
    std::string names;
  };
  const Case used[] = {{drafted, "Form news"},
                       {old, "Form again, Form later"},
                       {polled, "Dinner"},
                       {booked, "Consulting"}};
  for (const Case& c : used) {
    SCOPED_TRACE(c.names);
    const Answer a = as("DELETE", path(c.id));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), "theme.inUse");
    EXPECT_EQ(a.json.at("error"), value("still used by: " + c.names));
    // Polls and booking pages are also reported under the key "forms", as one string joined with
    // commas.
    EXPECT_EQ(a.json.at("params"), (object{{"forms", c.names}}));
  }
  const Answer got = as("GET", path(old));
  EXPECT_EQ(got.json.at("forms"), (boost::json::array{"Form again", "Form later"}));

  // Only an older version names it: free to go.
  const std::int64_t gone = theme("Gone");
  store::Form f = form("past", 0, gone);
  // The second publish names no theme, so `gone` remains in the first version alone. It needs the
  // draft stamp that form() brought back from its update.
  st->PublishForm(f.ID, definition(0), f.DraftUpdatedAt, "admin");
  EXPECT_EQ(as("DELETE", path(gone)).status, 204);
  EXPECT_EQ(as("DELETE", path(gone)).status, 404);
}

TEST_F(ThemesAPI, UnreadableUsersFailTheDeleteButNotTheList) {
  const std::int64_t id = theme("Polled");
  store::Poll p;
  p.Name = "Dinner";
  p.TimeZone = "UTC";
  p.Settings.text = R"({"theme":)" + std::to_string(id) + "}";
  st->CreatePoll(p);
  // Makes each read of the polls fail while the theme and its row stay intact.
  st->exec("ALTER TABLE polls RENAME TO polls_away");

  // Who uses the theme cannot be established, so the delete must fail and keep the row instead of
  // assuming that it is unused.
  const Answer del = as("DELETE", path(id));
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(del.code(), "common.internalError");
  EXPECT_EQ(st->GetTheme(id).Name, "Polled");
  // The list shows what it can read.
  const Answer list = as("GET", "/api/v1/themes");
  ASSERT_EQ(list.status, 200) << list.body;
  // The forms could still be read and none uses the theme, hence an empty array although the polls
  // are unreadable.
  EXPECT_EQ(list.json.at(0).at("forms"), boost::json::array());

  st->exec("ALTER TABLE forms RENAME TO forms_away");
  // With the forms unreadable too, nothing is known about the users and the value turns null; the
  // themes themselves are still listed.
  EXPECT_EQ(as("GET", "/api/v1/themes").json.at(0).at("forms"), nullptr);
  EXPECT_EQ(as("GET", path(id)).json.at("forms"), nullptr);
}

TEST_F(ThemesAPI, PublicFormPageReceivesTheTheme) {
  uploadFont();
  const std::int64_t id = theme("Brand", R"({"accent":"#112233","font":"custom:Deja Vu Sans"})");
  // The theme() helper sets just name and settings, so the CSS is added directly.
  st->exec("UPDATE themes SET css = 'p { color: red }' WHERE id = ?", id);
  const store::Form f = form("contact", id, id);
  ASSERT_GT(f.Version, 0);

  const Answer page = call("GET", "/api/v1/public/forms/contact", "",
                           {{"Host", "forms.example"}, {"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(page.status, 200) << page.body;
  const value& t = page.json.at("theme");
  EXPECT_EQ(t.at("id"), id);
  EXPECT_EQ(t.at("settings"), (object{{"accent", "#112233"}, {"font", "custom:Deja Vu Sans"}}));
  EXPECT_EQ(t.at("css"), "p { color: red }");
  EXPECT_TRUE(firstFontURL(t.at("fonts")).starts_with("https://forms.example/fonts/"));

  http::Request r;
  r.headers().set("Host", "x");
  EXPECT_EQ(srv->themeFor(r, 0), nullptr);
  // The store's delete does not ask who uses the theme, so the published form is left naming an id
  // that no longer exists. The page then gets a null theme.
  st->DeleteTheme(id);
  EXPECT_EQ(srv->themeFor(r, id), nullptr);
  EXPECT_EQ(call("GET", "/api/v1/public/forms/contact").json.at("theme"), nullptr);
}

}  // namespace
}  // namespace velmora::server
