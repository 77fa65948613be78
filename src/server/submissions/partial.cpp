// Partial saves and resume: the answers of a long form saved after each
// completed step as one submission of status "partial", which the final
// submission later completes in place, and the endpoint that hands such a
// submission back to a visitor who returns. The submission road itself
// (tokens, limits, the final submission) is public.cpp.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "forms/definition.hpp"
#include "forms/submit.hpp"
#include "http/respond.hpp"
#include "json/parse.hpp"
#include "server/limiter.hpp"
#include "server/server.hpp"
#include "server/submissions/protect.hpp"
#include "server/submissions/public.hpp"
#include "server/submissions/submissions.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace {

constexpr std::size_t kMaxResumeBody = 4096;

/// The body of a resume request.
struct resumeBody {
  std::string ID;
  std::string Token;
};

constexpr auto jsonFields(const resumeBody*) {
  using json::field;
  return std::tuple{field("id", &resumeBody::ID), field("token", &resumeBody::Token)};
}

/// What a returning visitor's page gets to continue with.
struct resumeAnswer {
  forms::Answers answers;
  std::string step;
  boost::json::object hidden;
  boost::json::object utm;
};

constexpr auto jsonFields(const resumeAnswer*) {
  using json::field;
  return std::tuple{field("answers", &resumeAnswer::answers), field("step", &resumeAnswer::step),
                    field("hidden", &resumeAnswer::hidden), field("utm", &resumeAnswer::utm)};
}

http::HttpError stepInvalid() {
  return http::HttpError(400, "submission.stepInvalid",
                         "this step is not on the way of the answers");
}

// Every reason not to continue answers alike, so that the answer tells a
// stranger nothing about which submissions exist.
http::HttpError resumeGone() {
  return http::HttpError(404, "submission.resumeGone",
                         "this partial submission can no longer be continued");
}

http::HttpError resumeInvalidJSON(std::string why) {
  apierr::ParamMap params;
  params["error"] = std::move(why);
  return http::HttpError(400, "common.invalidJSON", "invalid JSON", std::move(params));
}

// The resume body: the first JSON value, which must end within the first
// bytes of the body; whatever follows it is not read.
resumeBody readResumeBody(http::Request& r) {
  if (!http::isJSON(r)) {
    throw http::HttpError(415, "common.jsonRequired", "Content-Type must be application/json");
  }
  json::StreamParser parser;
  boost::system::error_code ec;
  std::size_t total = 0;
  char buf[1024];
  try {
    while (!parser.done() && total < kMaxResumeBody) {
      const std::size_t n = r.read(buf, std::min(sizeof buf, kMaxResumeBody - total));
      if (n == 0) break;
      total += n;
      parser.write_some(buf, n, ec);
      if (ec) throw resumeInvalidJSON(ec.message());
    }
  } catch (const http::BodyReadError& e) {
    throw resumeInvalidJSON(e.what());
  }
  if (!parser.done()) {
    parser.finish(ec);
    if (ec) throw resumeInvalidJSON("unexpected end of JSON input");
  }
  resumeBody body;
  try {
    json::decodeValue(parser.release(), body);
  } catch (const json::DecodeError& e) {
    throw resumeInvalidJSON(e.what());
  }
  return body;
}

// The stored JSON text as an object; empty when it is none.
boost::json::object storedObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

}  // namespace

void Server::savePartial(http::Response& w, const ServedForm& sf,
                         std::optional<store::Submission> continued, const submitBody& body,
                         boost::json::object meta) {
  if (!sf.def.Settings.Partial) {
    throw http::HttpError(400, "submission.partialOff",
                          "this form does not save partial submissions");
  }
  if (body.Step < 0) throw stepInvalid();
  // Files never travel with partial saves.
  forms::Result res = sf.def.EvaluateUpTo(body.Answers, {}, body.Hidden, body.Step);
  if (!res.Reached) throw stepInvalid();
  if (!res.Errors.empty()) {
    InvalidAnswer a;
    a.error = fmt::format("{} answer(s) need attention", res.Errors.size());
    a.errors = std::move(res.Errors);
    http::writeJSON(w, 422, a);
    return;
  }
  meta["hidden"] = std::move(res.Hidden);

  const bool isNew = !continued;
  store::Submission sub;
  if (continued) {
    sub = std::move(*continued);
  } else {
    sub.ID = store::NewID("s_");
    sub.FormID = sf.form.ID;
  }
  sub.Files.clear();
  sub.Version = sf.version;
  sub.Status = "partial";
  sub.Data.text = json::encode(res.Data);
  sub.Meta.text = json::encode(meta);
  // A submission completed in the meantime is no longer partial: the update
  // finds no row and the save answers "not found". The "partial" workflows'
  // start jobs are stored with the save, so a stored save always has them.
  storeSubmission(sub, !isNew, sf.form.Key, "partial", [step = body.Step](boost::json::object& p) {
    p["submission"].as_object()["step"] = step;
  });

  const std::string& stepID = sf.def.Steps[static_cast<std::size_t>(body.Step)].ID;
  try {
    Store.SetSubmissionStep(sub.ID, stepID);
  } catch (const std::exception& e) {
    util::logf("partial step: {}", e.what());
  }
  // A visit is counted once, at its first save.
  if (isNew) {
    count(sf.form.ID, "partial", "",
          store::CleanDims(sf.version, body.Ctx.d, body.Ctx.s, body.Ctx.us, body.Ctx.uc));
  }

  http::writeJSON(w, 201,
                  boost::json::object{{"ok", true}, {"id", sub.ID}, {"token", subToken(sub.ID)}});
}

void Server::resume(http::Response& w, http::Request& r) {
  const std::string key(r.pathValue("key"));
  const resumeBody body = readResumeBody(r);
  // The form first: a hit under the key of a form that does not exist would
  // let anyone fill the limiter with keys of their choice.
  const ServedForm latest = publishedForm(key, 0);
  if (!submits.allow("resume|" + limitIP(r) + "|" + key, now(), cfg.SubmitLimit)) {
    throw http::HttpError(429, "submission.tooMany", "too many requests – try again later");
  }
  if (!latest.def.Settings.Resumable()) throw resumeGone();
  if (!store::ValidID(body.ID, "s_")) throw resumeGone();
  if (!util::constantTimeEqual(subToken(body.ID), body.Token)) throw resumeGone();
  const std::optional<store::Submission> found = Store.FindSubmission(body.ID);
  if (!found) throw resumeGone();
  const store::Submission& sub = *found;
  if (sub.FormID != latest.form.ID || sub.Status != "partial") throw resumeGone();

  // The answers are read with the definition they were saved with.
  const ServedForm saved = publishedForm(key, sub.Version);
  resumeAnswer a;
  try {
    a.step = Store.SubmissionStep(sub.ID);
  } catch (const std::exception& e) {
    if (!apierr::hasCode(e, store::ErrNotFound.Code)) util::logf("resume step: {}", e.what());
  }
  const boost::json::object data = storedObject(sub.Data.text);
  const boost::json::object meta = storedObject(sub.Meta.text);
  if (const auto* h = meta.if_contains("hidden"); h && h->is_object()) {
    for (const forms::Step& s : saved.def.Steps) {
      for (const forms::Field& f : s.Fields) {
        if (f.Type != "hidden" || f.Key.empty()) continue;
        const boost::json::value* v = forms::GetPath(h->get_object(), f.Key);
        if (v != nullptr && !v->is_null()) a.hidden[f.Key] = *v;
      }
    }
  }
  if (const auto* u = meta.if_contains("utm"); u && u->is_object()) {
    for (const auto& kv : u->get_object()) {
      if (kv.value().is_string()) a.utm["utm_" + std::string(kv.key())] = kv.value();
    }
  }
  a.answers = saved.def.AnswersOf(data);
  http::writeJSON(w, 200, a);
}

}  // namespace velmora::server
