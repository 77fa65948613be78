// The form administration API: list, create, edit, duplicate, publish,
// discard and delete forms and read their published versions, with the small
// rules other areas reuse (forms.hpp). Definitions are read and checked by
// the form engine and stored by the form store; the submissions, statistics
// and public roads of a form live in their own files.
#include "server/forms/forms.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/respond.hpp"
#include "server/server.hpp"
#include "server/stats/stats.hpp"
#include "store/store.hpp"
#include "util/fold.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

// Keys of forms and booking pages: lower-case words joined by single hyphens.
const re2::RE2& formKeyPattern() {
  static const re2::RE2 re{R"(^[a-z0-9]+(-[a-z0-9]+)*$)", re2::RE2::Quiet};
  return re;
}

// Letters that a name loses on its way to a key, applied after lower-casing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kSlugFolding{{
    {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"ß", "ss"}, {"à", "a"}, {"á", "a"}, {"â", "a"},
    {"ã", "a"},  {"å", "a"},  {"ç", "c"},  {"è", "e"},  {"é", "e"}, {"ê", "e"}, {"ë", "e"},
    {"ì", "i"},  {"í", "i"},  {"î", "i"},  {"ï", "i"},  {"ñ", "n"}, {"ò", "o"}, {"ó", "o"},
    {"ô", "o"},  {"õ", "o"},  {"ø", "o"},  {"ù", "u"},  {"ú", "u"}, {"û", "u"}, {"ý", "y"},
    {"ÿ", "y"},  {"œ", "oe"}, {"æ", "ae"},
}};

// Applies kSlugFolding to an already lower-cased name; other characters stay.
std::string slugFold(std::string_view lowerCased) {
  std::string out;
  out.reserve(lowerCased.size());
  for (std::size_t i = 0; i < lowerCased.size();) {
    const auto rest = lowerCased.substr(i);
    const auto pair = std::find_if(kSlugFolding.begin(), kSlugFolding.end(),
                                   [&](const auto& p) { return rest.starts_with(p.first); });
    if (pair != kSlugFolding.end()) {
      out += pair->second;
      i += pair->first.size();
    } else {
      out += lowerCased[i++];
    }
  }
  return out;
}

constexpr std::size_t kMaxKeyBytes = 60;
constexpr std::size_t kMaxSlugLength = 50;
constexpr std::size_t kMaxNameLength = 120;
constexpr std::int64_t kMaxRetentionDays = 3650;

// ---- Request bodies ----

// A draft that is absent or null counts as no draft.
struct createBody {
  std::string Name;
  std::string Key;
  boost::json::value Draft;
  std::string Lang;
};

constexpr auto jsonFields(const createBody*) {
  return std::tuple{json::field("name", &createBody::Name), json::field("key", &createBody::Key),
                    json::field("draft", &createBody::Draft),
                    json::field("lang", &createBody::Lang)};
}

struct updateBody {
  std::optional<std::string> Name;
  std::optional<std::string> Key;
  std::optional<std::int64_t> RetentionDays;
  std::optional<std::int64_t> PartialRetentionDays;
  boost::json::value Draft;
  std::int64_t BaseUpdatedAt = 0;
};

constexpr auto jsonFields(const updateBody*) {
  using json::field;
  return std::tuple{field("name", &updateBody::Name),
                    field("key", &updateBody::Key),
                    field("retention_days", &updateBody::RetentionDays),
                    field("partial_retention_days", &updateBody::PartialRetentionDays),
                    field("draft", &updateBody::Draft),
                    field("base_updated_at", &updateBody::BaseUpdatedAt)};
}

struct duplicateBody {
  std::string Name;
};

constexpr auto jsonFields(const duplicateBody*) {
  return std::tuple{json::field("name", &duplicateBody::Name)};
}

struct publishBody {
  std::int64_t BaseUpdatedAt = 0;
};

constexpr auto jsonFields(const publishBody*) {
  return std::tuple{json::field("base_updated_at", &publishBody::BaseUpdatedAt)};
}

// ---- Answers ----

// One form with its draft and the draft's publish problems.
struct formResponse {
  store::Form form;
  std::vector<forms::Problem> problems;
};

constexpr auto jsonFields(const formResponse*) {
  return std::tuple{json::embed(&formResponse::form),
                    json::field("problems", &formResponse::problems)};
}

// One row of the form list: the form without its draft, and what the list
// shows of the definition.
struct formListItem {
  store::Form form;
  std::int64_t fields = 0;
  bool partial = false;
  std::string usage;
};

constexpr auto jsonFields(const formListItem*) {
  using json::field;
  return std::tuple{json::embed(&formListItem::form), field("fields", &formListItem::fields),
                    field("partial", &formListItem::partial), field("usage", &formListItem::usage)};
}

struct problemsAnswer {
  std::string error;
  std::string code;
  boost::json::object params;
  std::vector<forms::Problem> problems;
};

constexpr auto jsonFields(const problemsAnswer*) {
  // An object made up for this answer rather than a record of the store or
  // an engine: written like a map, its keys in byte order.
  return std::tuple{json::field("code", &problemsAnswer::code),
                    json::field("error", &problemsAnswer::error),
                    json::field("params", &problemsAnswer::params),
                    json::field("problems", &problemsAnswer::problems)};
}

// ---- Helpers ----

// The definition of a stored text, or nothing when the form engine refuses
// it. Only the engine's refusal means "does not parse"; any other failure
// is a failure.
std::optional<forms::Definition> parsed(std::string_view text) {
  try {
    return forms::Parse(text);
  } catch (const apierr::Error&) {
    return std::nullopt;
  }
}

// A draft from a request, read by the form engine and written back in its
// normal form: members the engine does not know are not kept.
std::string normalDraft(const boost::json::value& draft) {
  return json::encode(forms::Parse(json::encode(draft)));
}

void checkRetention(std::int64_t days) {
  if (days < 0 || days > kMaxRetentionDays) {
    throw http::HttpError(400, "form.retentionInvalid",
                          fmt::format("retention must be between 0 and {} days", kMaxRetentionDays),
                          apierr::ParamMap{{"max", kMaxRetentionDays}});
  }
}

// Whether the request has a body: any declared length but 0, and a body of
// unknown length.
bool hasBody(const http::Request& r) { return r.contentLength() != std::uint64_t{0}; }

std::string_view trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- Shared rules ----

bool validFormKey(std::string_view key) {
  return key.size() <= kMaxKeyBytes &&
         re2::RE2::FullMatch(re2::StringPiece(key.data(), key.size()), formKeyPattern());
}

std::string slugify(std::string_view name) {
  const std::string folded = slugFold(util::toLower(name));
  std::string out;
  for (char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  std::string_view slug = trimDashes(out);
  if (slug.size() > kMaxSlugLength) slug = trimDashes(slug.substr(0, kMaxSlugLength));
  return slug.empty() ? "form" : std::string(slug);
}

std::string cleanName(std::string_view name) {
  const std::string_view trimmed = util::trimSpace(name);
  if (trimmed.empty()) throw http::HttpError(400, "form.nameRequired", "name required");
  if (util::runeCount(trimmed) > kMaxNameLength) {
    throw http::HttpError(400, "form.nameTooLong",
                          fmt::format("name is longer than {} characters", kMaxNameLength),
                          apierr::ParamMap{{"max", kMaxNameLength}});
  }
  return std::string(trimmed);
}

void checkFormKey(std::string_view key) {
  if (!validFormKey(key)) {
    throw http::HttpError(400, "form.formKeyInvalid",
                          "key may only contain lowercase letters, digits and dashes",
                          apierr::ParamMap{{"key", key}});
  }
}

void formErr(http::Response& w, const store::ConflictError& e) {
  writeConflict(w, "form.conflict", e.what(), e.UpdatedAt);
}

store::Form Server::formFromPath(http::Request& r) { return Store.GetForm(http::pathID(r, "id")); }

std::string Server::freeFormKey(std::string_view base) {
  std::string candidate(base);
  for (int n = 2; Store.FormKeyExists(candidate); ++n) {
    const std::string suffix = fmt::format("-{}", n);
    std::string_view cut = util::prefixRunes(base, kMaxKeyBytes - suffix.size());
    while (!cut.empty() && cut.back() == '-') cut.remove_suffix(1);
    candidate = std::string(cut) + suffix;
  }
  return candidate;
}

void Server::respondForm(http::Response& w, int status, const store::Form& f) {
  formResponse out{f, {}};
  if (const auto def = parsed(f.Draft.text)) out.problems = problems(*def);
  http::writeJSON(w, status, out);
}

// ---- Handlers ----

void Server::listForms(http::Response& w, http::Request& r) {
  const principal* p = principalFrom(r);
  // Tokens made for embedding forms do not see the forms that live only
  // inside date findings and bookings.
  const bool embedding = p != nullptr && p->Token && p->Token->Scope == "forms";
  std::vector<formListItem> items;
  for (store::Form& f : Store.ListForms()) {
    formListItem item;
    if (const auto draft = parsed(f.Draft.text)) {
      item.fields = draft->FieldCount();
      item.partial = draft->Settings.Partial;
      item.usage = draft->Settings.Usage;
    }
    if (f.Version > 0) {
      if (const auto latest = parsed(f.LatestDefinition)) item.usage = latest->Settings.Usage;
    }
    if (embedding && item.usage == "poll") continue;
    f.Draft.text.clear();
    f.LatestDefinition.clear();
    item.form = std::move(f);
    items.push_back(std::move(item));
  }
  http::writeJSON(w, 200, items);
}

void Server::createForm(http::Response& w, http::Request& r) {
  createBody body;
  http::decode(w, r, body);
  const std::string name = cleanName(body.Name);
  const std::string draft =
      body.Draft.is_null() ? json::encode(forms::NewIn(body.Lang)) : normalDraft(body.Draft);
  std::string key;
  if (!body.Key.empty()) {
    // A given key is taken as it is, never trimmed or lower-cased.
    checkFormKey(body.Key);
    key = body.Key;
  } else {
    key = freeFormKey(slugify(name));
  }
  respondForm(w, 201, Store.CreateForm(key, name, draft, author(r)));
}

void Server::getForm(http::Response& w, http::Request& r) { respondForm(w, 200, formFromPath(r)); }

void Server::updateForm(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  updateBody body;
  http::decode(w, r, body);
  // Every check comes before the store is touched, in this order.
  store::FormUpdate u;
  if (body.Name) u.Name = cleanName(*body.Name);
  if (body.Key) {
    checkFormKey(*body.Key);
    u.Key = *body.Key;
  }
  if (body.RetentionDays) {
    checkRetention(*body.RetentionDays);
    u.RetentionDays = static_cast<int>(*body.RetentionDays);
  }
  if (body.PartialRetentionDays) {
    checkRetention(*body.PartialRetentionDays);
    u.PartialRetentionDays = static_cast<int>(*body.PartialRetentionDays);
  }
  if (!body.Draft.is_null()) u.Draft = normalDraft(body.Draft);
  u.By = author(r);
  u.BaseUpdatedAt = body.BaseUpdatedAt;
  store::Form f;
  try {
    f = Store.UpdateForm(id, u);
  } catch (const store::ConflictError& e) {
    formErr(w, e);
    return;
  }
  respondForm(w, 200, f);
}

void Server::deleteForm(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  // The ids are read first: once the form is gone, so are its rows.
  const std::vector<std::string> ids = Store.SubmissionIDs(id);
  Store.DeleteForm(id);
  // The id may come back with another form.
  statTargets.dropForm(id);
  removeFiles(ids);
  w.setStatus(204);
}

void Server::duplicateForm(http::Response& w, http::Request& r) {
  const store::Form source = formFromPath(r);
  duplicateBody body;
  if (hasBody(r)) http::decode(w, r, body);
  const std::string name = cleanName(body.Name.empty() ? "Copy of " + source.Name : body.Name);
  // Only the draft is copied: the copy starts unpublished, with the default
  // retention periods and without submissions or statistics.
  respondForm(w, 201,
              Store.CreateForm(freeFormKey(slugify(name)), name, source.Draft.text, author(r)));
}

void Server::publishForm(http::Response& w, http::Request& r) {
  const store::Form f = formFromPath(r);
  publishBody body;
  if (hasBody(r)) http::decode(w, r, body);
  if (body.BaseUpdatedAt != 0 && body.BaseUpdatedAt != f.DraftUpdatedAt) {
    formErr(w, store::ConflictError(f.DraftUpdatedAt));
    return;
  }
  const forms::Definition def = forms::Parse(f.Draft.text);
  std::vector<forms::Problem> found = problems(def);
  if (!found.empty()) {
    const auto count = static_cast<std::int64_t>(found.size());
    http::writeJSON(
        w, 422,
        problemsAnswer{fmt::format("the form has {} problem(s) to fix before publishing", count),
                       "form.hasProblems", boost::json::object{{"count", count}},
                       std::move(found)});
    return;
  }
  const auto nothingToPublish = [] {
    return http::HttpError(409, store::ErrNothingToPublish.Code, store::ErrNothingToPublish.Msg);
  };
  if (!f.Changed) throw nothingToPublish();
  // Published is the draft that was checked: a save since then makes the
  // store refuse the stamp read above, and a publish of the same draft that
  // came first leaves nothing to publish.
  store::Form published;
  try {
    published = Store.PublishForm(f.ID, f.Draft.text, f.DraftUpdatedAt, author(r));
  } catch (const store::ConflictError& e) {
    formErr(w, e);
    return;
  } catch (const apierr::Error& e) {
    if (e.Code != store::ErrNothingToPublish.Code) throw;
    throw nothingToPublish();
  }
  respondForm(w, 200, published);
}

void Server::discardDraft(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  store::Form f;
  try {
    f = Store.DiscardDraft(id, author(r));
  } catch (const apierr::Error& e) {
    if (e.Code != store::ErrNeverPublished.Code) throw;
    throw http::HttpError(409, e.Code, e.Msg);
  }
  respondForm(w, 200, f);
}

void Server::listFormVersions(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  Store.GetForm(id);
  http::writeJSON(w, 200, Store.ListFormVersions(id));
}

void Server::getFormVersion(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  std::int64_t version = 0;
  try {
    version = http::pathID(r, "version");
  } catch (const http::HttpError&) {
    throw http::HttpError(400, "common.invalidID", "invalid version");
  }
  http::writeJSON(w, 200, Store.GetFormVersion(id, version));
}

}  // namespace velmora::server
