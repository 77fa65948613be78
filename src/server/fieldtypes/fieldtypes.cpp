// The field type API under /api/v1/field-types: the check of a field type,
// its usage by forms, the publish problems of custom fields and the map of
// field types a public page loads. The scripts themselves are served by
// scripts.cpp.
#include "server/fieldtypes/fieldtypes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "forms/definition.hpp"
#include "server/common.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/lazy_re2.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"
#include "workflows/custom.hpp"
#include "workflows/tables.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// Names are measured in characters and tags in bytes, so a name of 80 two-byte letters still fits.
constexpr std::size_t kMaxNameLength = 80;
constexpr std::size_t kMaxTagBytes = 64;

// The names the HTML standard keeps from custom elements.
constexpr std::array<std::string_view, 8> kReservedTags = {
    "annotation-xml", "color-profile",    "font-face",      "font-face-src",
    "font-face-uri",  "font-face-format", "font-face-name", "missing-glyph"};

bool fullMatch(const re2::RE2& re, std::string_view s) {
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// A custom-element name: a lower-case letter first, at least one hyphen, no
// empty part.
const util::LazyRE2 kTagPattern{"^[a-z][a-z0-9]*(-[a-z0-9]+)+$"};
// An empty icon matches too, which makes it the valid way to have none.
const util::LazyRE2 kIconPattern{"^[a-z0-9-]{0,32}$"};
// Parameter names of field types are shorter than those of custom nodes:
// they become setting names in the form editor.
const util::LazyRE2 kParamNamePattern{"^[A-Za-z_][A-Za-z0-9_]{0,39}$"};

// The reserved names need their own check because "font-face", for one, fits the pattern. The last
// test refuses each tag that begins with "vl-form", so "vl-formula" is refused along with
// "vl-form" itself.
bool validTag(std::string_view tag) {
  return tag.size() <= kMaxTagBytes && fullMatch(*kTagPattern, tag) &&
         std::find(kReservedTags.begin(), kReservedTags.end(), tag) == kReservedTags.end() &&
         !tag.starts_with("vl-form");
}

// The shift turns bytes into whole megabytes, rounding down: 2097152 becomes 2. validateFieldType
// throws this error as it is, while readLargeBody turns it into a 413.
apierr::Error codeTooLarge() {
  return apierr::Error("fieldType.codeTooLarge",
                       fmt::format("the code is larger than {} MB", kMaxFieldCode >> 20),
                       bj::object{{"max", kMaxFieldCode >> 20}});
}

// Checks the parameter list and rewrites it in place; the first bad parameter ends the check with
// an error that names it.
void checkParams(store::FieldType& t) {
  // No parameters at all and a JSON null both become an empty list, so later readers find an
  // array.
  if (t.Params.text.empty() || t.Params.text == "null") t.Params.text = "[]";
  std::vector<workflows::Param> params;
  try {
    json::decode(t.Params.text, params);
  } catch (const json::DecodeError& e) {
    throw apierr::Error("flowNode.paramsInvalid", std::string("parameters: ") + e.what(),
                        bj::object{{"error", e.what()}});
  }
  std::set<std::string, std::less<>> seen;
  for (const workflows::Param& p : params) {
    const std::string name = util::quote(p.Name);
    // A name has 1 to 40 characters: "_max" passes, "2nd" and "max-size" don't.
    if (!fullMatch(*kParamNamePattern, p.Name)) {
      throw apierr::Error("flowNode.paramNameInvalid",
                          fmt::format("parameter {}: name of letters, digits and _", name),
                          bj::object{{"name", p.Name}});
    }
    // The comparison is case-sensitive, so "Size" and "size" may stand side by side.
    if (!seen.insert(p.Name).second) {
      throw apierr::Error("flowNode.paramDuplicate", fmt::format("duplicate parameter {}", name),
                          bj::object{{"name", p.Name}});
    }
    if (std::find(workflows::paramTypes.begin(), workflows::paramTypes.end(), p.Type) ==
        workflows::paramTypes.end()) {
      throw apierr::Error("flowNode.paramTypeUnknown",
                          fmt::format("parameter {}: unknown type {}", name, util::quote(p.Type)),
                          bj::object{{"name", p.Name}, {"type", p.Type}});
    }
    if (p.Type == "select" && p.Options.empty()) {
      throw apierr::Error("flowNode.paramOptionsMissing",
                          fmt::format("parameter {}: a selection needs options", name),
                          bj::object{{"name", p.Name}});
    }
  }
  // Stores the decoded list rather than the text received, so the saved form is the encoder's own.
  t.Params.text = json::encode(params);
}

// The definition of a stored text, or nothing when the form engine refuses
// it.
std::optional<forms::Definition> parsed(std::string_view text) {
  // An empty text counts as no definition and isn't given to the parser. Errors other than
  // apierr::Error pass through to the caller.
  if (text.empty()) return std::nullopt;
  try {
    return forms::Parse(text);
  } catch (const apierr::Error&) {
    return std::nullopt;
  }
}

// Calls `f` with each custom field of the definition and its step, in order.
template <class F>
void eachCustomField(const forms::Definition& def, F&& f) {
  for (const forms::Step& step : def.Steps) {
    for (const forms::Field& field : step.Fields) {
      if (field.Type == "custom") f(step, field);
    }
  }
}

// Adds to the caller's set instead of returning one, so the keys of several texts can be merged
// without duplicates. A text that can't be parsed adds nothing.
void addCustomKeys(std::string_view text, std::set<std::string, std::less<>>& keys) {
  if (const auto def = parsed(text)) {
    eachCustomField(*def,
                    [&](const forms::Step&, const forms::Field& f) { keys.insert(f.Custom); });
  }
}

// The texts of every form; none when they cannot be read, so that a failed
// read protects nothing rather than failing the request.
std::vector<store::FormTexts> formTexts(store::Store& st) {
  try {
    return st.FormDefinitions();
  } catch (const std::exception&) {
    return {};
  }
}

// The version in the query comes from UpdatedAt, so a changed type gets a new address and a
// browser doesn't reuse the script it cached under the old one. Key "calendar" with UpdatedAt 1700
// gives "/fields/calendar.js?v=1700".
std::string scriptPath(const store::FieldType& t) {
  return fmt::format("/fields/{}.js?v={}", t.Key, t.UpdatedAt);
}

// The admin object of a field type.
struct fieldTypeAnswer {
  std::int64_t id = 0;
  std::string key, name, icon, tag, valueType;
  json::Raw params;
  std::string code, source, fileName;
  std::int64_t size = 0, createdAt = 0, updatedAt = 0;
  std::string url;
  std::vector<std::string> forms;
};

constexpr auto jsonFields(const fieldTypeAnswer*) {
  using json::field;
  using A = fieldTypeAnswer;
  return std::tuple{field("id", &A::id),
                    field("key", &A::key),
                    field("name", &A::name),
                    field("icon", &A::icon),
                    field("tag", &A::tag),
                    field("value_type", &A::valueType),
                    field("params", &A::params),
                    field("code", &A::code),
                    field("source", &A::source),
                    field("file_name", &A::fileName),
                    field("size", &A::size),
                    field("created_at", &A::createdAt),
                    field("updated_at", &A::updatedAt),
                    field("url", &A::url),
                    field("forms", &A::forms)};
}

// Takes the field type by value and moves its strings into the answer; the form names come from
// the caller, who has to look them up by key before giving the type away.
fieldTypeAnswer fieldTypeJSON(store::FieldType t, std::vector<std::string> forms) {
  fieldTypeAnswer a;
  // The address and the size must be taken first, as Key and Code are moved from further down.
  a.url = scriptPath(t);
  a.size = static_cast<std::int64_t>(t.Code.size());
  a.id = t.ID;
  a.key = std::move(t.Key);
  a.name = std::move(t.Name);
  a.icon = std::move(t.Icon);
  a.tag = std::move(t.Tag);
  a.valueType = std::move(t.ValueType);
  a.params = std::move(t.Params);
  a.code = std::move(t.Code);
  a.source = std::move(t.Source);
  a.fileName = std::move(t.FileName);
  a.createdAt = t.CreatedAt;
  a.updatedAt = t.UpdatedAt;
  a.forms = std::move(forms);
  return a;
}

// Read from the same update body as the field type, but kept apart because it describes the
// version the editor started from. It stays 0 when the body leaves it out.
struct baseBody {
  std::int64_t BaseUpdatedAt = 0;
};

constexpr auto jsonFields(const baseBody*) {
  return std::tuple{json::field("base_updated_at", &baseBody::BaseUpdatedAt)};
}

}  // namespace

// ---- Shared rules ----

void validateFieldType(store::FieldType& t) {
  // Validation also normalises: it trims, fills in defaults and rewrites members of t, so it has
  // to run before the type is stored. The first failing rule throws, which can leave t partly
  // changed.
  t.Name = std::string(util::trimSpace(t.Name));
  if (t.Name.empty() || util::runeCount(t.Name) > kMaxNameLength) {
    throw apierr::Error("common.nameRequired", "name required (max. 80)");
  }
  if (!forms::matchesPattern(forms::customTypePattern, t.Key)) {
    throw apierr::Error(
        "fieldType.keyInvalid",
        fmt::format("key {}: lowercase letters, digits and - (max. 64)", util::quote(t.Key)),
        bj::object{{"key", t.Key}});
  }
  t.Tag = std::string(util::trimSpace(t.Tag));
  // Key "calendar" gets the tag "vl-calendar". The default passes through the same check as a
  // typed tag, so key "form" needs a tag of its own, since "vl-form" is refused.
  if (t.Tag.empty()) t.Tag = "vl-" + t.Key;
  if (!validTag(t.Tag)) {
    throw apierr::Error("fieldType.tagInvalid",
                        fmt::format("tag {}: lowercase letters and digits with at least one - "
                                    "(e.g. vl-calendar)",
                                    util::quote(t.Tag)),
                        bj::object{{"tag", t.Tag}});
  }
  if (!forms::listed(forms::valueTypes, t.ValueType)) {
    throw apierr::Error("fieldType.valueTypeInvalid",
                        fmt::format("unknown value type {}", util::quote(t.ValueType)),
                        bj::object{{"type", t.ValueType}});
  }
  // An unfit icon, such as "Home" with its capital letter, is cleared without an error; the type
  // is still accepted.
  if (!fullMatch(*kIconPattern, t.Icon)) t.Icon.clear();
  // Code written in the editor has no file behind it, so a file name sent along is dropped. An
  // empty source counts as the editor.
  if (t.Source.empty() || t.Source == "editor") {
    t.Source = "editor";
    t.FileName.clear();
  } else if (t.Source == "upload") {
    t.FileName = cleanFileName(t.FileName);
  } else {
    throw apierr::Error("fieldType.sourceInvalid", "source: editor or upload");
  }
  if (t.Code.size() > kMaxFieldCode) throw codeTooLarge();
  checkParams(t);
}

bool defUsesFieldType(std::string_view definition, std::string_view key) {
  std::set<std::string, std::less<>> keys;
  addCustomKeys(definition, keys);
  return keys.contains(key);
}

// Reads a JSON body under the larger limit of field types and reports a body over it as 413 with
// the text of codeTooLarge. The limit is checked twice: on the declared length before reading, and
// after a failed read for a body that declared none.
boost::json::value readLargeBody(http::Response& w, http::Request& r) {
  if (!http::isJSON(r)) {
    throw http::HttpError(415, "common.jsonRequired", "Content-Type must be application/json");
  }
  const auto tooLarge = [] {
    const apierr::Error e = codeTooLarge();
    return http::HttpError(413, e.Code, e.Msg, e.Params, true);
  };
  if (const auto declared = r.contentLength(); declared && *declared > kMaxFieldTypeBody) {
    // The body is left unread, so the connection can't carry another request: its remaining bytes
    // would be taken for the start of the next one.
    w.closeConnection();
    throw tooLarge();
  }
  try {
    return http::readJSONBody(w, r, kMaxFieldTypeBody);
  } catch (const http::HttpError&) {
    // A body cut at the limit is too large, not unreadable.
    if (r.bodyFailed() && r.bodyRead() >= kMaxFieldTypeBody) throw tooLarge();
    // Other failures, such as malformed JSON within the limit, keep their own status.
    throw;
  }
}

// Turns a failed create or update into an answer. Rethrowing the pointer lets the catch clauses
// sort it by type; the general clause must stay last, or it would take the specific errors before
// their own clauses see them.
void fieldTypeStoreErr(http::Response& w, const store::FieldType& t, std::exception_ptr err) {
  try {
    std::rethrow_exception(err);
  } catch (const store::KeyTakenError&) {
    http::writeCode(w, 409, "fieldType.keyTaken",
                    fmt::format("key {} is already taken", util::quote(t.Key)), "key", t.Key);
  } catch (const store::TagTakenError&) {
    http::writeCode(w, 409, "fieldType.tagTaken",
                    fmt::format("tag {} is already used by another field type", util::quote(t.Tag)),
                    "tag", t.Tag);
  } catch (const store::ConflictError& e) {
    // The conflict answer also carries the UpdatedAt from the store's error.
    writeConflict(w, "fieldType.conflict", e.what(), e.UpdatedAt);
  } catch (const std::exception& e) {
    http::storeErr(w, e);
  }
}

// ---- Usage by forms ----

std::vector<std::string> Server::fieldTypeUsage(std::string_view key) {
  std::vector<std::string> names;
  for (const store::FormTexts& f : formTexts(Store)) {
    // Either text is enough to count as use, and a form that names the type in both is still
    // listed once.
    if (defUsesFieldType(f.Draft, key) || defUsesFieldType(f.Latest, key)) names.push_back(f.Name);
  }
  return names;
}

std::vector<forms::Problem> Server::customProblems(const forms::Definition& def) {
  // Remembers each key's lookup for this call, so ten fields of one type cost one read of the
  // store. An empty optional records a type that wasn't found, which keeps the failed lookup from
  // being repeated.
  std::map<std::string, std::optional<std::string>, std::less<>> valueTypes;
  std::vector<forms::Problem> out;
  eachCustomField(def, [&](const forms::Step& step, const forms::Field& f) {
    auto found = valueTypes.find(f.Custom);
    if (found == valueTypes.end()) {
      std::optional<std::string> vt;
      try {
        vt = Store.GetFieldTypeByKey(f.Custom).ValueType;
      } catch (const std::exception&) {
        // A lookup that fails counts as a missing field type.
      }
      found = valueTypes.emplace(f.Custom, std::move(vt)).first;
    }
    forms::Problem p;
    p.Step = step.ID;
    p.Field = f.ID;
    if (!found->second) {
      p.Code = "form.customTypeMissing";
      p.Error = fmt::format("field type {} does not exist (anymore)", util::quote(f.Custom));
      p.Params = bj::object{{"label", f.Label}, {"type", f.Custom}};
    } else if (*found->second != f.ValueType) {
      // The form's field carries its own copy of the value type. A copy of "text" against a stored
      // type that now says otherwise is reported here.
      p.Code = "form.customValueTypeChanged";
      p.Error = "the value type of the field type has changed – add the field again";
      p.Params = bj::object{{"label", f.Label}};
    } else {
      // Leaves the callback for this field alone; the walk goes on with the next one.
      return;
    }
    out.push_back(std::move(p));
  });
  return out;
}

// Builds a map from key to tag, value type and script address for the types the definition uses.
boost::json::value Server::publicFieldTypes(const http::Request& r, const forms::Definition& def) {
  bj::object types;
  std::set<std::string, std::less<>> looked;
  eachCustomField(def, [&](const forms::Step&, const forms::Field& f) {
    // The key is noted before the lookup, so a type that can't be had is also tried just once.
    if (!looked.insert(f.Custom).second) return;
    std::optional<store::FieldType> t;
    try {
      t = Store.GetFieldTypeByKey(f.Custom);
    } catch (const std::exception&) {
      // A type that cannot be had is left out; the page shows the field's
      // load error.
      return;
    }
    types[t->Key] = bj::object{
        {"tag", t->Tag}, {"value_type", t->ValueType}, {"url", baseURL(r) + scriptPath(*t)}};
  });
  // A form without usable custom fields gets a JSON null instead of an empty object.
  if (types.empty()) return nullptr;
  return types;
}

// ---- Handlers ----

void Server::listFieldTypes(http::Response& w, http::Request&) {
  std::vector<store::FieldType> types = Store.ListFieldTypes();
  // One pass over the forms gives the users of every type.
  std::map<std::string, std::vector<std::string>, std::less<>> users;
  for (const store::FormTexts& f : formTexts(Store)) {
    // Draft and latest share one set per form, so a form using a type in both adds its name once.
    // Calling fieldTypeUsage for each type would parse all the forms again every time.
    std::set<std::string, std::less<>> keys;
    addCustomKeys(f.Draft, keys);
    addCustomKeys(f.Latest, keys);
    for (const std::string& k : keys) users[k].push_back(f.Name);
  }
  std::vector<fieldTypeAnswer> out;
  out.reserve(types.size());
  for (store::FieldType& t : types) {
    auto found = users.find(t.Key);
    std::vector<std::string> names;
    // The names can be moved out because a key belongs to one type and is looked up once. The
    // lookup has to come before t is moved on the next line.
    if (found != users.end()) names = std::move(found->second);
    out.push_back(fieldTypeJSON(std::move(t), std::move(names)));
  }
  http::writeJSON(w, 200, out);
}

void Server::getFieldType(http::Response& w, http::Request& r) {
  store::FieldType t = Store.GetFieldType(http::pathID(r, "id"));
  std::vector<std::string> names = fieldTypeUsage(t.Key);
  http::writeJSON(w, 200, fieldTypeJSON(std::move(t), std::move(names)));
}

void Server::createFieldType(http::Response& w, http::Request& r) {
  store::FieldType t;
  // Set before decoding, these defaults hold when the body leaves the members out and give way
  // when it names them.
  t.ValueType = "text";
  t.Source = "editor";
  decodeLarge(w, r, t);
  // An ID sent in the body is discarded.
  t.ID = 0;
  // A blank key is derived from the name, before validation so that the derived key meets the same
  // rules as a typed one.
  if (util::trimSpace(t.Key).empty()) t.Key = workflows::CustomKey(t.Name);
  validateFieldType(t);
  try {
    Store.CreateFieldType(t);
  } catch (const std::exception&) {
    fieldTypeStoreErr(w, t, std::current_exception());
    return;
  }
  // Even a new type can have users, as a form's definition may already name this key.
  std::vector<std::string> names = fieldTypeUsage(t.Key);
  http::writeJSON(w, 201, fieldTypeJSON(std::move(t), std::move(names)));
}

void Server::updateFieldType(http::Response& w, http::Request& r) {
  const store::FieldType stored = Store.GetFieldType(http::pathID(r, "id"));
  const bj::value body = readLargeBody(w, r);
  // The body is decoded over a copy of the stored type, so members it omits keep their present
  // values.
  store::FieldType t = stored;
  baseBody base;
  try {
    json::decodeValue(body, t);
    json::decodeValue(body, base);
  } catch (const json::DecodeError& e) {
    throw http::detail::invalidJSON(e.what());
  }
  // Puts back what a client may not change, whatever the body said. The key in particular is what
  // forms refer to; a new one would cut them off from the type.
  t.ID = stored.ID;
  t.Key = stored.Key;
  t.CreatedAt = stored.CreatedAt;
  validateFieldType(t);
  // A change of the value type needs the usage before the save; the answer
  // then reuses it (the key, which forms name, does not change).
  std::optional<std::vector<std::string>> users;
  // Forms keep a copy of the value type, so changing it under them would make customProblems
  // report each such field. Other changes are allowed while the type is in use.
  if (t.ValueType != stored.ValueType) {
    users = fieldTypeUsage(t.Key);
    if (!users->empty()) {
      const std::string names = joined(*users);
      http::writeCode(w, 409, "fieldType.valueTypeInUse",
                      "the value type cannot change while forms use the field type: " + names,
                      "forms", names);
      return;
    }
  }
  try {
    // The base timestamp goes to the store with the new values; a conflict the store reports
    // becomes a 409 in fieldTypeStoreErr.
    Store.UpdateFieldType(t, base.BaseUpdatedAt);
  } catch (const std::exception&) {
    fieldTypeStoreErr(w, t, std::current_exception());
    return;
  }
  // When the value type changed, users is set and known to be empty here, so the forms aren't read
  // a second time.
  std::vector<std::string> names = users ? std::move(*users) : fieldTypeUsage(t.Key);
  http::writeJSON(w, 200, fieldTypeJSON(std::move(t), std::move(names)));
}

void Server::deleteFieldType(http::Response& w, http::Request& r) {
  const store::FieldType t = Store.GetFieldType(http::pathID(r, "id"));
  const std::vector<std::string> users = fieldTypeUsage(t.Key);
  // Refuses while a draft or latest text still names the key, and lists the forms so that the
  // administrator knows where to remove the field first.
  if (!users.empty()) {
    const std::string names = joined(users);
    http::writeCode(w, 409, "fieldType.inUse", "still used by: " + names, "forms", names);
    return;
  }
  Store.DeleteFieldType(t.ID);
  // Success is answered with 204 and no body.
  w.setStatus(204);
}

}  // namespace velmora::server
