// The theme API under /api/v1/themes, who uses a theme, and the theme object
// a public page receives.
//
// Usage is computed afresh on every call. The list and the single theme show
// what can be read (`forms` null when the forms cannot); a delete must not
// remove a theme only because its users were unreadable, so there every
// listing that fails fails the delete.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "http/respond.hpp"
#include "json/decode.hpp"
#include "json/record.hpp"
#include "server/booking/booking.hpp"
#include "server/common.hpp"
#include "server/forms/forms.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "server/themes/themes.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxCSSBytes = 64 * 1024;

// The users of every theme by id, in the order of the answer: forms, then
// date findings, then booking pages.
using themeUsers = std::map<std::int64_t, std::vector<std::string>>;

// The theme a stored definition names under settings.theme; 0 for none, for
// a value that is not a whole number and for text that is not JSON.
std::int64_t definitionTheme(std::string_view text, bj::monotonic_resource& mr) {
  if (text.empty()) return 0;
  boost::system::error_code ec;
  const bj::value def = bj::parse(bj::string_view(text.data(), text.size()), ec, &mr);
  if (ec || !def.is_object()) return 0;
  const bj::value* settings = def.as_object().if_contains("settings");
  if (settings == nullptr || !settings->is_object()) return 0;
  const bj::value* theme = settings->as_object().if_contains("theme");
  if (theme == nullptr) return 0;
  if (theme->is_int64()) return theme->as_int64();
  if (theme->is_uint64() && theme->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(theme->as_uint64());
  }
  return 0;
}

void addFormUsers(store::Store& st, themeUsers& users) {
  for (const store::FormTexts& f : st.FormDefinitions()) {
    // Each definition is thrown away after one look; one buffer serves both.
    bj::monotonic_resource mr;
    const std::int64_t draft = definitionTheme(f.Draft, mr);
    const std::int64_t latest = definitionTheme(f.Latest, mr);
    if (draft != 0) users[draft].push_back(f.Name);
    if (latest != 0 && latest != draft) users[latest].push_back(f.Name);
  }
}

void addPollUsers(const std::vector<store::Poll>& polls, themeUsers& users) {
  for (const store::Poll& p : polls) {
    pollSettings s;
    try {
      json::decode(p.Settings.text, s);
    } catch (const json::DecodeError&) {
      continue;
    }
    if (s.Theme != 0) users[s.Theme].push_back(p.Name);
  }
}

void addPageUsers(const std::vector<store::BookingPage>& pages, themeUsers& users) {
  for (const store::BookingPage& p : pages) {
    if (const std::int64_t id = bookingSettingsOf(p).Theme; id != 0) users[id].push_back(p.Name);
  }
}

// What uses which theme. The forms must be readable; date findings and
// booking pages that cannot be listed count as unused unless `strict`.
themeUsers usersOfThemes(store::Store& st, bool strict) {
  themeUsers users;
  addFormUsers(st, users);
  std::vector<store::Poll> polls;
  std::vector<store::BookingPage> pages;
  try {
    polls = st.ListPolls();
  } catch (const std::exception&) {
    if (strict) throw;
  }
  addPollUsers(polls, users);
  try {
    pages = st.ListBookingPages();
  } catch (const std::exception&) {
    if (strict) throw;
  }
  addPageUsers(pages, users);
  return users;
}

// The admin object of a theme.
struct themeAnswer {
  store::Theme theme;
  std::optional<std::vector<std::string>> forms;
  bj::value fonts;
};

constexpr auto jsonFields(const themeAnswer*) {
  using json::field;
  return std::tuple{json::embed(&themeAnswer::theme), field("forms", &themeAnswer::forms),
                    field("fonts", &themeAnswer::fonts)};
}

// The body as read, with whether settings were sent at all.
themeBody readThemeBody(http::Response& w, http::Request& r) {
  const bj::value v = http::readJSONBody(w, r);
  themeBody body;
  try {
    json::decodeValue(v, body);
  } catch (const json::DecodeError& e) {
    throw http::detail::invalidJSON(e.what());
  }
  if (const auto* o = v.if_object()) body.HasSettings = o->contains("settings");
  return body;
}

}  // namespace

// ---- Usage ----

std::vector<std::string> Server::themeUsage(std::int64_t id, bool strict) {
  themeUsers users = usersOfThemes(Store, strict);
  auto found = users.find(id);
  return found == users.end() ? std::vector<std::string>{} : std::move(found->second);
}

std::vector<std::string> Server::pollsUsingTheme(std::int64_t id) {
  themeUsers users;
  try {
    addPollUsers(Store.ListPolls(), users);
  } catch (const std::exception&) {
    return {};
  }
  return std::move(users[id]);
}

// ---- The public theme ----

boost::json::value Server::themeFor(const http::Request& r, std::int64_t themeID) {
  if (themeID == 0) return nullptr;
  std::optional<store::Theme> t;
  try {
    t = Store.GetTheme(themeID);
  } catch (const std::exception&) {
    // A theme that is gone, or cannot be read, leaves the default look.
    return nullptr;
  }
  bj::value fonts = themeFontFiles(r, t->Settings.text);
  bj::value settings = bj::parse(t->Settings.text);
  return bj::object{{"id", t->ID},
                    {"settings", std::move(settings)},
                    {"css", t->CSS},
                    {"fonts", std::move(fonts)}};
}

// ---- Body ----

void Server::applyThemeBody(http::Response&, store::Theme& t, const themeBody& body) {
  if (body.Name) t.Name = cleanName(*body.Name);
  if (body.HasSettings) {
    t.Settings.text = cleanThemeSettings(
        body.Settings.is_null() ? "" : bj::serialize(body.Settings), fontFamilies(), imageIDs());
  }
  if (body.CSS) {
    if (body.CSS->size() > kMaxCSSBytes) {
      throw http::HttpError(400, "theme.cssTooLarge",
                            fmt::format("the CSS is larger than {} KB", kMaxCSSBytes / 1024),
                            apierr::ParamMap{{"max", kMaxCSSBytes / 1024}});
    }
    t.CSS = *body.CSS;
  }
}

// ---- Handlers ----

void Server::listThemes(http::Response& w, http::Request& r) {
  std::vector<store::Theme> themes = Store.ListThemes();
  std::optional<themeUsers> users;
  try {
    users = usersOfThemes(Store, false);
  } catch (const std::exception&) {
    // Unreadable forms leave every theme's users unknown.
  }
  std::vector<themeAnswer> out;
  out.reserve(themes.size());
  for (store::Theme& t : themes) {
    themeAnswer a;
    a.fonts = themeFontFiles(r, t.Settings.text);
    if (users) {
      auto found = users->find(t.ID);
      a.forms = found == users->end() ? std::vector<std::string>{} : std::move(found->second);
    }
    a.theme = std::move(t);
    out.push_back(std::move(a));
  }
  http::writeJSON(w, 200, out);
}

void Server::getTheme(http::Response& w, http::Request& r) {
  themeAnswer a;
  a.theme = Store.GetTheme(http::pathID(r, "id"));
  try {
    a.forms = themeUsage(a.theme.ID);
  } catch (const std::exception&) {
    // Unreadable forms: the users are unknown, the theme is still shown.
  }
  a.fonts = themeFontFiles(r, a.theme.Settings.text);
  http::writeJSON(w, 200, a);
}

void Server::createTheme(http::Response& w, http::Request& r) {
  const themeBody body = readThemeBody(w, r);
  if (!body.Name) throw http::HttpError(400, "form.nameRequired", "name required");
  store::Theme t;
  applyThemeBody(w, t, body);
  Store.CreateTheme(t);
  http::writeJSON(w, 201, t);
}

void Server::updateTheme(http::Response& w, http::Request& r) {
  store::Theme t = Store.GetTheme(http::pathID(r, "id"));
  const themeBody body = readThemeBody(w, r);
  applyThemeBody(w, t, body);
  try {
    Store.UpdateTheme(t, body.BaseUpdatedAt);
  } catch (const store::ConflictError& e) {
    writeConflict(w, "theme.conflict", "the form was changed in the meantime", e.UpdatedAt);
    return;
  }
  http::writeJSON(w, 200, t);
}

void Server::deleteTheme(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  const std::vector<std::string> users = themeUsage(id, true);
  if (!users.empty()) {
    const std::string names = joined(users);
    http::writeCode(w, 409, "theme.inUse", "still used by: " + names, "forms", names);
    return;
  }
  Store.DeleteTheme(id);
  w.setStatus(204);
}

}  // namespace velmora::server
