// The answers of an attached form, kept as one complete submission per vote
// or booking: the public form object, a participant's own stored answers,
// the reading of a public body with files, and the saving of new or replaced
// answers with the files kept, received and dropped. Which form may be
// attached, and the deletion of such submissions, are in state.cpp.
#include "server/polls/attached.hpp"

#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "forms/submit.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "server/submissions/public.hpp"
#include "server/submissions/uploads.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;

const forms::Field* fieldWithID(const forms::Definition& def, std::string_view id) {
  for (const forms::Step& s : def.Steps) {
    for (const forms::Field& f : s.Fields) {
      if (f.ID == id) return &f;
    }
  }
  return nullptr;
}

// The key under which the files of the current field `f` were stored with
// the definition of an older version: a key renamed since then still finds
// them.
std::string storedKey(const forms::Definition& then, const forms::Field& f) {
  const forms::Field* old = fieldWithID(then, f.ID);
  return old != nullptr ? old->Key : f.Key;
}

// The definition of a stored submission's own version; the current one when
// that version cannot be had.
forms::Definition versionDef(store::Store& st, const pollForm& pf, int version) {
  try {
    if (auto v = st.FindFormVersion(pf.f.ID, version)) return forms::Parse(v->Definition.text);
  } catch (const std::exception&) {
    // The current definition stands in.
  }
  return pf.d;
}

http::HttpError invalidBody(std::string msg) {
  return http::HttpError(400, "submission.invalidBody", std::move(msg));
}

}  // namespace

std::unique_ptr<http::MultipartReader> readJSONWithFiles(http::Response& w, http::Request& r,
                                                         std::string_view partName,
                                                         boost::json::value& out) {
  const auto boundary = http::formDataBoundary(r.headers().get("Content-Type"));
  if (!boundary) {
    const std::string_view type = r.headers().get("Content-Type");
    if (util::equalFoldASCII(util::trimSpace(type.substr(0, type.find(';'))),
                             "multipart/form-data")) {
      // The type is right but the reader cannot start without a boundary.
      throw invalidBody("expected multipart/form-data");
    }
    decodePublic(w, r, out, kMaxPublicJSON);
    return nullptr;
  }
  r.limitBody(kMaxFilesBody);
  auto mr = std::make_unique<http::MultipartReader>(r, *boundary);
  bool first = false;
  try {
    first = mr->next() && mr->part().formData && mr->part().name == partName;
  } catch (const http::MultipartError&) {
  } catch (const http::BodyReadError&) {
  }
  if (!first)
    throw invalidBody(fmt::format("the part {} has to come first", util::quote(partName)));
  try {
    out = readPartJSON(*mr, kMaxFilesJSON);
    mr->discard();
  } catch (const std::exception& e) {
    // Unreadable JSON, or the body broke off or passed its limit inside the
    // JSON part.
    apierr::ParamMap params;
    params["error"] = e.what();
    throw http::HttpError(400, "common.invalidJSON", "invalid JSON", std::move(params));
  }
  return mr;
}

pollPublicForm Server::publicPollForm(const http::Request& r, const pollForm& pf) {
  pollPublicForm out;
  out.key = pf.f.Key;
  out.version = pf.version;
  // The custom types are those of the stored definition: a copy made for
  // the page must not decide what the page may load.
  out.fieldTypes = publicFieldTypes(r, pf.d);
  out.live = liveTriggers(pf.f.Key);
  out.definition = withoutStepNames(pf.d);
  return out;
}

std::optional<boost::json::object> Server::ownFormAnswers(const pollForm& pf,
                                                          std::string_view submissionID) {
  if (!store::ValidID(submissionID, "s_")) return std::nullopt;
  std::optional<store::Submission> s;
  try {
    s = Store.FindSubmission(submissionID);
  } catch (const std::exception& e) {
    util::logf("poll: own answers of {}: {}", submissionID, e.what());
    return std::nullopt;
  }
  if (!s || s->FormID != pf.f.ID) return std::nullopt;
  const forms::Definition then = versionDef(Store, pf, s->Version);
  boost::json::object data;
  try {
    if (auto v = json::parseFirst(s->Data.text); v.is_object()) data = std::move(v.as_object());
  } catch (const std::exception&) {
    // Unreadable data count as no answers.
  }
  boost::json::object files;
  for (const forms::Step& step : pf.d.Steps) {
    for (const forms::Field& f : step.Fields) {
      if (f.Type != "file") continue;
      const std::string key = storedKey(then, f);
      for (const store::SubmissionFile& sf : s->Files) {
        if (sf.FieldKey != key) continue;
        files[f.ID] = boost::json::object{{"name", sf.Name}, {"size", sf.Size}, {"type", sf.Type}};
      }
    }
  }
  boost::json::object answers;
  for (auto& [id, v] : then.AnswersOf(data)) answers[id] = v;
  return boost::json::object{{"answers", std::move(answers)},
                             {"files", std::move(files)},
                             {"version", s->Version},
                             {"outdated", s->Version < pf.version}};
}

std::optional<store::Submission> Server::saveVoteForm(http::Response& w, http::Request& r,
                                                      const store::Poll& p, const pollForm& pf,
                                                      const store::PollVote& v,
                                                      const store::Submission* existing,
                                                      const voteForm* body,
                                                      http::MultipartReader* mr) {
  boost::json::object meta{{"id", p.ID}, {"name", p.Name}, {"vote", v.ID}};
  return saveAttachedForm(w, r, pf, "poll", std::move(meta), existing, body, mr);
}

std::optional<store::Submission> Server::saveAttachedForm(
    http::Response& w, http::Request& r, const pollForm& pf, std::string_view metaKey,
    boost::json::value metaValue, const store::Submission* existing, const voteForm* body,
    http::MultipartReader* mr) {
  // 1. The files, into a temporary folder that goes with `up` however this
  // ends; the upload place is given back once the body has been read.
  std::optional<uploads> received;
  if (mr != nullptr) {
    try {
      received.emplace(receiveFiles(*mr, pf.d, limitIP(r)));
    } catch (const AnswersRefused& e) {
      http::writeJSON(w, 422, e.answer);
      return std::nullopt;
    }
  } else {
    received.emplace();
  }
  uploads& up = *received;
  static const voteForm none;
  const voteForm& in = body != nullptr ? *body : none;
  forms::FileMap files = up.files;

  // 2. Stored files the participant keeps, under the field's current key.
  std::map<std::string, store::SubmissionFile, std::less<>> kept;
  if (existing != nullptr) {
    const forms::Definition then = versionDef(Store, pf, existing->Version);
    for (const std::string& id : in.Keep) {
      const forms::Field* f = fieldWithID(pf.d, id);
      if (f == nullptr || f->Type != "file" || up.files.contains(id)) continue;
      const std::string key = storedKey(then, *f);
      for (const store::SubmissionFile& sf : existing->Files) {
        if (sf.FieldKey != key) continue;
        store::SubmissionFile k = sf;
        k.FieldKey = f->Key;
        kept[id] = std::move(k);
        files[id] = forms::FileInfo{sf.Name, sf.Size, sf.Type};
      }
    }
  }

  // 3. The whole form with its ending.
  forms::Result res = pf.d.EvaluateUpTo(in.Answers, files, {}, -1);
  if (!res.Errors.empty()) {
    InvalidAnswer a;
    a.error = fmt::format("{} answer(s) need attention", res.Errors.size());
    a.errors = std::move(res.Errors);
    http::writeJSON(w, 422, a);
    return std::nullopt;
  }

  store::Submission sub;
  if (existing != nullptr) {
    sub = *existing;
  } else {
    sub.ID = store::NewID("s_");
    sub.FormID = pf.f.ID;
    sub.Status = "complete";
  }
  sub.Version = pf.version;
  sub.Files.clear();
  std::vector<std::string> keptIDs;
  for (const std::string& id : res.Files) {
    const auto k = kept.find(id);
    if (k == kept.end()) continue;
    sub.Files.push_back(k->second);
    keptIDs.push_back(k->second.ID);
    setFileURL(res.Data, k->second.FieldKey,
               "/api/v1/submissions/" + sub.ID + "/files/" + k->second.ID);
  }
  // The new files are placed as a record of their own, so that removing
  // them after a failure can never touch the kept files that lie in the
  // same folder.
  store::Submission placed;
  placed.ID = sub.ID;
  placeFiles(placed, pf.d, res, up);
  sub.Files.insert(sub.Files.end(), placed.Files.begin(), placed.Files.end());

  boost::json::object meta{
      {"page", nullptr},
      {"end", res.End.empty() ? boost::json::value(nullptr) : boost::json::value(res.End)},
      {"hidden", std::move(res.Hidden)},
      {"utm", boost::json::object()}};
  meta[metaKey] = std::move(metaValue);
  sub.Data.text = json::encode(res.Data);
  sub.Meta.text = json::encode(meta);

  if (existing == nullptr) {
    try {
      Store.CreateSubmission(sub);
    } catch (...) {
      removePlaced(placed);
      throw;
    }
    return sub;
  }
  std::vector<std::string> removed;
  try {
    // The kept files were read before; a save of the same answers in
    // between may have removed one with its file, which then fails this save
    // instead of coming back as a row without a file.
    removed = Store.ReplaceSubmission(sub, keptIDs);
  } catch (...) {
    // The old rows stay, and with them the old files; the new ones have no
    // row and would lie there until the submission is deleted.
    removePlaced(placed);
    throw;
  }
  store::Submission gone;
  gone.ID = sub.ID;
  for (std::string& id : removed) gone.Files.emplace_back().ID = std::move(id);
  removePlaced(gone);
  return sub;
}

}  // namespace velmora::server
