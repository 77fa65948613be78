// The public form road's two main endpoints: the published form with its
// start token (`publicForm`) and the submission (`submit`), which checks a
// multipart body against spam and abuse, the submission limit and the form
// engine's rules, places its files, and stores it together with the start
// jobs of its workflows, then counts it. Uploads are uploads.cpp; tokens and
// limits protect.cpp; partial saves branch off to their own file. The hosted
// form page and the embed script, the two files of the web tree that carry
// the road to visitors, are served at the end.
#include "server/submissions/public.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "assets/tree.hpp"
#include "forms/definition.hpp"
#include "forms/submit.hpp"
#include "http/multipart.hpp"
#include "http/respond.hpp"
#include "http/server.hpp"
#include "http/static.hpp"
#include "json/parse.hpp"
#include "server/limiter.hpp"
#include "server/server.hpp"
#include "server/submissions/protect.hpp"
#include "server/submissions/submissions.hpp"
#include "server/submissions/uploads.hpp"
#include "server/workflows/engine.hpp"
#include "store/stats.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/ascii.hpp"
#include "util/crypto.hpp"
#include "util/html.hpp"
#include "util/log.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"
#include "workflows/placeholders.hpp"

namespace velmora::server {
namespace {

constexpr std::uint64_t kMaxSubmitBody = 100 * 1024 * 1024;
constexpr std::size_t kMaxSubmitJSON = 4 * 1024 * 1024;
constexpr std::size_t kMaxPageBytes = 2000;
constexpr std::size_t kMaxUTMChars = 200;
constexpr std::size_t kMaxRejectLogBody = 4096;
constexpr std::string_view kSubmitRoute = "POST /api/v1/public/forms/{key}/submissions";

// ---- Answers ----

// The public form object; members in byte order, as a map is written.
struct PublicFormAnswer {
  forms::Definition definition;
  boost::json::value fieldTypes;
  std::string key;
  boost::json::value limit;
  boost::json::value live;
  std::string name;
  std::string started;
  boost::json::value theme;
  int version = 0;
};

constexpr auto jsonFields(const PublicFormAnswer*) {
  using json::field;
  return std::tuple{field("definition", &PublicFormAnswer::definition),
                    field("field_types", &PublicFormAnswer::fieldTypes),
                    field("key", &PublicFormAnswer::key),
                    field("limit", &PublicFormAnswer::limit),
                    field("live", &PublicFormAnswer::live),
                    field("name", &PublicFormAnswer::name),
                    field("started", &PublicFormAnswer::started),
                    field("theme", &PublicFormAnswer::theme),
                    field("version", &PublicFormAnswer::version)};
}

http::HttpError unavailable() {
  return http::HttpError(404, "submission.formUnavailable", "this form is not available");
}

http::HttpError invalidBody(std::string msg) {
  return http::HttpError(400, "submission.invalidBody", std::move(msg));
}

std::optional<forms::Definition> parsedOrNone(std::string_view text) {
  try {
    return forms::Parse(text);
  } catch (const apierr::Error&) {
    return std::nullopt;
  }
}

}  // namespace

boost::json::value readPartJSON(http::MultipartReader& mr, std::size_t limit) {
  json::StreamParser parser;
  boost::system::error_code ec;
  std::size_t total = 0;
  char buf[16384];
  while (!parser.done() && total < limit) {
    const std::size_t n = mr.read(buf, std::min(sizeof buf, limit - total));
    if (n == 0) break;
    total += n;
    parser.write_some(buf, n, ec);
    if (ec) throw json::DecodeError(ec.message());
  }
  if (!parser.done()) {
    parser.finish(ec);
    if (ec) throw json::DecodeError(ec.message());
  }
  return parser.release();
}

namespace {

// The submission part: decoded, and the rest of the part read and dropped.
submitBody readSubmitBody(http::MultipartReader& mr) {
  submitBody body;
  try {
    json::decodeValue(readPartJSON(mr, kMaxSubmitJSON), body);
    mr.discard();
  } catch (const std::exception&) {
    // Malformed JSON, a value of the wrong kind, a body that breaks off or
    // passes its limit: all the same to the visitor.
    throw invalidBody("invalid submission JSON");
  }
  return body;
}

// The coded answer of a start token that does not pass.
http::HttpError startRefused(const StartError* e) {
  if (e == &errTooFast) return http::HttpError(400, "submission.tooFast", "submitted too fast");
  if (e == &errStartExpired) {
    return http::HttpError(400, "submission.startExpired",
                           "the form was open too long – please load it again");
  }
  return http::HttpError(400, "submission.startInvalid", "the form has to be loaded again");
}

http::HttpError tooMany() {
  return http::HttpError(429, "submission.tooMany",
                         "too many submissions – please try again later");
}

// Logs an answer of status 400 or more once, with the field errors it
// names, when the submission ends.
void rejectLog(const http::Response& w, std::string_view key) {
  if (w.status() < 400) return;
  std::string code, fields;
  boost::system::error_code ec;
  // Error answers are written whole; only their beginning is looked at.
  const boost::json::value v = json::parse(w.body().substr(0, kMaxRejectLogBody), ec);
  if (!ec && v.is_object()) {
    const auto& o = v.get_object();
    if (const auto* c = o.if_contains("code"); c && c->is_string()) code = c->get_string();
    if (const auto* errs = o.if_contains("errors"); errs && errs->is_array()) {
      for (const auto& e : errs->get_array()) {
        if (!e.is_object()) continue;
        const auto* field = e.get_object().if_contains("field");
        const auto* c = e.get_object().if_contains("code");
        if (!fields.empty()) fields += ' ';
        if (field && field->is_string()) fields += field->get_string();
        fields += ':';
        if (c && c->is_string()) fields += c->get_string();
      }
    }
  }
  util::logf("submission rejected: form={} status={} code={} {}", key, w.status(), code, fields);
}

}  // namespace

// ---- Cleaning rules ----

std::map<std::string, std::string, std::less<>> cleanUTM(
    const std::map<std::string, std::string, std::less<>>& utm) {
  static constexpr std::string_view kKeys[] = {"source", "medium", "campaign", "term", "content"};
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [k, v] : utm) {
    std::string_view key = k;
    if (key.starts_with("utm_")) key.remove_prefix(4);
    if (v.empty() || std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      continue;
    }
    out[std::string(key)] = std::string(util::prefixRunes(v, kMaxUTMChars));
  }
  return out;
}

boost::json::value cleanPage(std::string_view page) {
  if (page.size() > kMaxPageBytes) return nullptr;
  const auto u = boost::urls::parse_uri(util::trimSpace(page));
  if (!u) return nullptr;
  std::string scheme(u->scheme());
  for (char& c : scheme) c = util::lowerASCII(c);
  if ((scheme != "http" && scheme != "https") || !u->has_authority() || u->encoded_host().empty()) {
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> utm;
  for (const auto& p : u->params()) {
    if (p.key.starts_with("utm_")) utm.emplace_back(p.key, p.has_value ? p.value : "");
  }
  std::stable_sort(utm.begin(), utm.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out =
      scheme + "://" + std::string(u->encoded_host_and_port()) + std::string(u->encoded_path());
  for (std::size_t i = 0; i < utm.size(); ++i) {
    out += i == 0 ? '?' : '&';
    out += workflows::queryEscape(utm[i].first);
    out += '=';
    out += workflows::queryEscape(utm[i].second);
  }
  return boost::json::value(out);
}

forms::Definition withoutStepNames(forms::Definition def) {
  for (forms::Step& s : def.Steps) s.Name.clear();
  return def;
}

// ---- Per-form locks ----

FormLocks::Guard FormLocks::lock(std::int64_t formID) {
  Entry* e;
  {
    std::lock_guard g(mu_);
    auto& slot = byForm_[formID];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    e = slot.get();
  }
  e->mu.lock();
  return Guard(this, formID);
}

void FormLocks::Guard::release() {
  if (owner_ == nullptr) return;
  std::lock_guard g(owner_->mu_);
  const auto it = owner_->byForm_.find(formID_);
  it->second->mu.unlock();
  if (--it->second->users == 0) owner_->byForm_.erase(it);
  owner_ = nullptr;
}

std::size_t FormLocks::size() {
  std::lock_guard g(mu_);
  return byForm_.size();
}

// ---- The published form ----

ServedForm Server::publishedForm(std::string_view key, int version) {
  ServedForm out;
  try {
    out.form = Store.PublicFormByKey(key);
  } catch (const std::exception& e) {
    // A form that cannot be read is not available, whatever the reason; a
    // failure other than a missing form is still worth a line.
    if (!apierr::hasCode(e, store::ErrNotFound.Code)) util::logf("public form: {}", e.what());
    throw unavailable();
  }
  if (out.form.Version == 0) throw unavailable();
  // The latest version decides whether the form is public at all and what
  // its submission limit is; one that does not read decides nothing.
  std::optional<forms::Definition> latest = parsedOrNone(out.form.LatestDefinition);
  if (latest && latest->Settings.PollOnly()) throw unavailable();
  out.limit = latest ? latest->Settings.MaxSubmissions : 0;
  out.version = version > 0 && version <= out.form.Version ? version : out.form.Version;
  if (out.version == out.form.Version && latest) {
    out.def = std::move(*latest);
  } else {
    out.def = forms::Parse(Store.GetFormVersion(out.form.ID, out.version).Definition.text);
  }
  return out;
}

boost::json::value Server::limitInfo(const store::Form& f, const forms::Definition& def) {
  const std::int64_t max = def.Settings.MaxSubmissions;
  if (max <= 0) return nullptr;
  std::int64_t n = 0;
  try {
    n = Store.CountComplete(f.ID);
  } catch (const std::exception& e) {
    util::logf("public form: {}", e.what());
  }
  return boost::json::object{
      {"max", max}, {"remaining", std::max<std::int64_t>(max - n, 0)}, {"full", n >= max}};
}

void Server::limitFull(const store::Form& f, std::int64_t limit) {
  try {
    if (Store.CountComplete(f.ID) < limit) return;
  } catch (const std::exception& e) {
    // A form whose submissions cannot be counted is treated as full.
    util::logf("submit: {}", e.what());
  }
  apierr::ParamMap params;
  params["max"] = limit;
  throw http::HttpError(409, "submission.full",
                        "all places are taken – this form accepts no more submissions",
                        std::move(params));
}

// ---- Handlers ----

void Server::publicForm(http::Response& w, http::Request& r) {
  const std::string key(r.pathValue("key"));
  ServedForm sf = publishedForm(key, 0);
  const auto at = now();
  if (submits.allow("view|" + limitIP(r) + "|" + key, at, 3 * cfg.SubmitLimit)) {
    count(sf.form.ID, "view", "",
          store::CleanDims(sf.version, r.queryValue("d"), r.queryValue("s"), r.queryValue("us"),
                           r.queryValue("uc")));
  }
  PublicFormAnswer a;
  a.key = sf.form.Key;
  a.name = sf.form.Name;
  a.version = sf.version;
  a.started = startToken(key, at);
  a.live = liveTriggers(key);
  a.theme = themeFor(r, sf.def.Settings.Theme);
  a.fieldTypes = publicFieldTypes(r, sf.def);
  a.limit = limitInfo(sf.form, sf.def);
  a.definition = withoutStepNames(std::move(sf.def));
  http::writeJSON(w, 200, a);
}

void Server::submit(http::Response& w, http::Request& r) {
  // The road runs inside a dispatch boundary of its own, so that every
  // refusal, thrown or written, is a finished answer when it is logged.
  http::serveGuarded([this](http::Response& w, http::Request& r) { receiveSubmission(w, r); }, w, r,
                     kSubmitRoute);
  rejectLog(w, r.pathValue("key"));
}

void Server::receiveSubmission(http::Response& w, http::Request& r) {
  const std::string key(r.pathValue("key"));
  r.limitBody(kMaxSubmitBody);

  // A body too large to have been read ahead is only read for a form that
  // takes submissions, from a client within its rate limit: a stranger
  // cannot make the server wait for bytes that were never going to count.
  std::optional<ServedForm> latest;
  if (!r.contentLength() || *r.contentLength() > http::kReadAhead) {
    latest = publishedForm(key, 0);
    if (submits.full(limitIP(r) + "|" + key, now(), cfg.SubmitLimit)) throw tooMany();
  }

  // 1. The body and its first part.
  const auto boundary = http::formDataBoundary(r.headers().get("Content-Type"));
  if (!boundary) throw invalidBody("expected multipart/form-data");
  http::MultipartReader mr(r, *boundary);
  bool first = false;
  try {
    first = mr.next() && mr.part().formData && mr.part().name == "submission";
  } catch (const http::MultipartError&) {
  } catch (const http::BodyReadError&) {
  }
  if (!first) throw invalidBody("the part \"submission\" has to come first");
  const submitBody body = readSubmitBody(mr);

  // 2. A filled honeypot gets a pretended success and nothing else.
  if (!body.Website.empty()) {
    http::writeJSON(w, 201, boost::json::object{{"ok", true}});
    return;
  }

  // 3. Start token, form, continuation, rate limit.
  if (const StartError* e = checkStart(key, body.Started);
      e != nullptr && !(e == &errTooFast && body.Partial)) {
    throw startRefused(e);
  }
  ServedForm sf = latest && (body.Version <= 0 || body.Version >= latest->form.Version)
                      ? std::move(*latest)
                      : publishedForm(key, body.Version);
  std::optional<store::Submission> continued;
  if (!body.ID.empty() && util::constantTimeEqual(subToken(body.ID), body.Token)) {
    continued = Store.FindSubmission(body.ID);
    if (continued && continued->FormID != sf.form.ID) continued.reset();
  }
  const auto at = now();
  const bool admitted = continued ? submits.allow("sub|" + continued->ID, at, 3 * cfg.SubmitLimit)
                                  : submits.allow(limitIP(r) + "|" + key, at, cfg.SubmitLimit);
  if (!admitted) throw tooMany();
  if (continued && continued->Status == "complete") {
    http::writeJSON(w, 201, boost::json::object{{"ok", true}, {"id", continued->ID}});
    return;
  }

  // 4. The submission limit; partial saves go their own way from here.
  const std::int64_t limit = sf.limit;
  if (limit >= 1) limitFull(sf.form, limit);
  boost::json::object utm;
  for (auto& [k, v] : cleanUTM(body.UTM)) utm[k] = v;
  boost::json::object meta{
      {"hidden", boost::json::object()}, {"utm", std::move(utm)}, {"page", cleanPage(body.Page)}};
  if (body.Partial) {
    savePartial(w, sf, std::move(continued), body, std::move(meta));
    return;
  }

  // 5. Files, then the form engine's verdict.
  std::optional<uploads> up;
  try {
    up.emplace(receiveFiles(mr, sf.def, limitIP(r)));
  } catch (const AnswersRefused& e) {
    http::writeJSON(w, 422, e.answer);
    return;
  }
  forms::Result res = sf.def.EvaluateUpTo(body.Answers, up->files, body.Hidden, -1);
  if (!res.Errors.empty()) {
    InvalidAnswer a;
    a.error = fmt::format("{} answer(s) need attention", res.Errors.size());
    a.errors = std::move(res.Errors);
    http::writeJSON(w, 422, a);
    return;
  }
  if (res.Discard) {
    if (continued) {
      try {
        removeFiles(Store.DeleteSubmissions(sf.form.ID, {continued->ID}, "discarded", ""));
      } catch (const std::exception& e) {
        util::logf("discard partial submission: {}", e.what());
      }
    }
    http::writeJSON(w, 201,
                    boost::json::object{{"ok", true}, {"end", res.End}, {"discarded", true}});
    return;
  }

  // 6. The last place: from the second test until stored and counted.
  std::optional<FormLocks::Guard> lastPlace;
  if (limit >= 1) {
    lastPlace.emplace(publicRoad.limitMu.lock(sf.form.ID));
    limitFull(sf.form, limit);
  }
  store::Submission sub;
  if (continued) {
    sub = std::move(*continued);
    sub.Files.clear();
  } else {
    sub.ID = store::NewID("s_");
    sub.FormID = sf.form.ID;
  }
  sub.Version = sf.version;
  sub.Status = "complete";
  placeFiles(sub, sf.def, res, *up);
  meta["hidden"] = std::move(res.Hidden);
  meta["end"] = res.End.empty() ? boost::json::value(nullptr) : boost::json::value(res.End);
  sub.Data.text = json::encode(res.Data);
  sub.Meta.text = json::encode(meta);
  // 7. Stored with the jobs of its workflows, counted, answered.
  storeSubmission(sub, continued.has_value(), key, "submission");
  count(sf.form.ID, "complete", "",
        store::CleanDims(sf.version, body.Ctx.d, body.Ctx.s, body.Ctx.us, body.Ctx.uc));
  lastPlace.reset();
  http::writeJSON(w, 201, boost::json::object{{"ok", true}, {"id", sub.ID}});
}

void Server::storeSubmission(store::Submission& sub, bool continued, std::string_view formKey,
                             std::string_view topic,
                             std::function<void(boost::json::object&)> amend) {
  // The start jobs are written in the submission's own transaction: a stored
  // submission always has its jobs, and a job never names a submission that
  // was not stored. The starts are matched before it begins.
  const std::vector<flowStart> starts = flowStartsFor(topic, formKey);
  try {
    store::Tx tx(Store);
    if (continued) {
      Store.UpdateSubmission(tx, sub);
    } else {
      Store.CreateSubmission(tx, sub);
    }
    if (!starts.empty()) {
      boost::json::object payload = payloadAt(flowBase(nullptr), formKey, sub);
      if (amend) amend(payload);
      triggerFlows(tx, starts, topic, payload);
    }
    tx.commit();
  } catch (...) {
    // The files moved for it would stay behind with no rows.
    removePlaced(sub);
    throw;
  }
  wakeFlows();
}

// ---- The hosted page and the embed script ----
//
// Both are files of the web tree, delivered as they are: everything that
// belongs to one form is fetched by the browser through the public API, so
// every key gets the same page and the page itself reports a form that is not
// available.

void Server::hostedPage(http::Response& w, http::Request& r) {
  const assets::File* page = cfg.AdminFS ? cfg.AdminFS->findFile("form.html") : nullptr;
  if (page == nullptr) return http::plainNotFound(w, r);
  // A published form's name goes into the title and a heading before the
  // script runs, so tabs, bookmarks and screen readers name the form at once.
  // Any other key gets the page as built, which reports the form unavailable.
  std::string body(page->data);
  std::string name;
  try {
    name = publishedForm(r.pathValue("key"), 0).form.Name;
  } catch (const std::exception& e) {
    // The page still serves: the script reports what the API says.
    if (!apierr::hasCode(e, "submission.formUnavailable")) util::logf("form page: {}", e.what());
  }
  if (!name.empty()) {
    const std::string safe = util::htmlEscape(name);
    const auto open = body.find("<title>");
    const auto close = open == std::string::npos ? open : body.find("</title>", open);
    if (close != std::string::npos) body.replace(open + 7, close - open - 7, safe);
    const auto main = body.find("<main");
    if (main != std::string::npos) {
      body.insert(main, "<header class=\"vl-page-head\"><h1>" + safe + "</h1></header>\n");
    }
  }
  auto& h = w.headers();
  h.set("Cache-Control", "no-store");
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("X-Frame-Options", "SAMEORIGIN");
  w.setStatus(200);
  w.write(body);
}

void Server::embedScript(http::Response& w, http::Request& r) {
  const assets::File* script = cfg.AdminFS ? cfg.AdminFS->findFile("embed.js") : nullptr;
  if (script == nullptr) return http::plainNotFound(w, r);
  auto& h = w.headers();
  h.set("Cache-Control", "public, max-age=300");
  h.set("Access-Control-Allow-Origin", "*");
  h.set("X-Content-Type-Options", "nosniff");
  // The build stored the script compressed too; no request compresses it.
  http::serveFile(w, r, "embed.js", {script->data, script->gzip, script->brotli});
}

}  // namespace velmora::server
