// Submissions as they leave the server and as they go: the payload with its
// absolute file addresses; the administration of a form's submissions (the
// filtered list, one submission with its files, the download of a file,
// deletion and the deletion log); and the clean-up of what deleted
// submissions leave outside their rows. The CSV export and the inbox read
// the same filter.
#include "server/submissions/submissions.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "http/respond.hpp"
#include "http/static.hpp"
#include "json/parse.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/space.hpp"
#include "util/time.hpp"

namespace velmora::server {
namespace {

constexpr std::string_view kFilePrefix = "/api/v1/submissions/";
constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;
constexpr std::size_t kMaxDeleteIDs = 1000;
constexpr std::int64_t kDeletionsShown = 500;
constexpr std::int64_t kDaySeconds = 86400;

// Stored JSON read as a reader that knows only doubles reads it; null when
// it is not JSON.
boost::json::value readStored(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = json::parse(text, ec);
  if (ec) return nullptr;
  json::integersToDoubles(v);
  return v;
}

// A bound of the filter: a day as its midnight in UTC (for "to" the
// midnight after it), or Unix seconds as given; nothing when it reads as
// neither.
std::optional<std::int64_t> timeBound(std::string_view v, bool end) {
  if (dayShaped(v)) {
    const auto day = calendarDay(v);
    if (!day) return std::nullopt;
    const std::int64_t at = std::chrono::sys_seconds(*day).time_since_epoch().count();
    return end ? at + kDaySeconds : at;
  }
  return util::decimal<std::int64_t>(v, util::PlusSign::Allowed);
}

/// The body of a deletion of many submissions.
struct deleteBody {
  std::vector<std::string> ids;
};

constexpr auto jsonFields(const deleteBody*) {
  return std::tuple{json::field("ids", &deleteBody::ids)};
}

struct submissionPage {
  std::int64_t total = 0;
  int limit = 0;
  int offset = 0;
  std::vector<boost::json::object> items;
};

constexpr auto jsonFields(const submissionPage*) {
  // An object made up for this answer rather than a record of the store or
  // an engine: written like a map, its keys in byte order.
  return std::tuple{
      json::field("items", &submissionPage::items), json::field("limit", &submissionPage::limit),
      json::field("offset", &submissionPage::offset), json::field("total", &submissionPage::total)};
}

struct deletionPage {
  std::int64_t total = 0;
  std::vector<store::Deletion> items;
};

constexpr auto jsonFields(const deletionPage*) {
  // An object made up for this answer rather than a record of the store or
  // an engine: written like a map, its keys in byte order.
  return std::tuple{json::field("items", &deletionPage::items),
                    json::field("total", &deletionPage::total)};
}

http::HttpError notFound() { return http::HttpError(404, "common.notFound", "not found"); }

}  // namespace

// ---- The filter of submission lists ----

store::SubmissionQuery parseQuery(const http::Request& r, std::int64_t formID) {
  store::SubmissionQuery q;
  q.FormID = formID;
  q.Search = std::string(util::trimSpace(r.queryValue("q")));
  q.Status = r.queryValue("status");
  for (const auto& [name, end, bound] :
       {std::tuple{"from", false, &q.From}, std::tuple{"to", true, &q.To}}) {
    const std::string v = r.queryValue(name);
    if (v.empty()) continue;
    const auto at = timeBound(v, end);
    if (!at) {
      throw http::HttpError(400, "submission.invalidFilter", fmt::format("invalid {}", name));
    }
    *bound = *at;
  }
  const auto limit = util::decimal<int>(r.queryValue("limit"), util::PlusSign::Allowed);
  q.Limit = limit && *limit >= 1 && *limit <= kMaxLimit ? *limit : kDefaultLimit;
  const auto offset = util::decimal<int>(r.queryValue("offset"), util::PlusSign::Allowed);
  q.Offset = offset && *offset >= 0 ? *offset : 0;
  return q;
}

// ---- Payload and base addresses ----

void absolutize(boost::json::value& v, std::string_view base) {
  if (auto* o = v.if_object()) {
    for (auto& kv : *o) {
      auto& member = kv.value();
      if (kv.key() == "url" && member.is_string() && member.get_string().starts_with(kFilePrefix)) {
        if (!base.empty()) {
          std::string full(base);
          full.append(member.get_string().data(), member.get_string().size());
          member = std::move(full);
        }
        continue;
      }
      absolutize(member, base);
    }
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) absolutize(e, base);
  }
}

boost::json::object payloadAt(std::string_view base, std::string_view formKey,
                              const store::Submission& s) {
  boost::json::value data = readStored(s.Data.text);
  absolutize(data, base);
  return boost::json::object{
      {"form", boost::json::object{{"key", formKey}, {"version", s.Version}}},
      {"submission",
       boost::json::object{
           {"id", s.ID}, {"status", s.Status}, {"created_at", util::rfc3339UTC(s.CreatedAt)}}},
      {"data", std::move(data)},
      {"meta", readStored(s.Meta.text)},
  };
}

boost::json::object Server::payload(const http::Request& r, std::string_view formKey,
                                    const store::Submission& s) {
  return payloadAt(baseURL(r), formKey, s);
}

// ---- Administration ----

std::pair<store::Submission, store::Form> Server::submissionFromPath(http::Request& r) {
  store::Submission s = Store.GetSubmission(r.pathValue("sid"));
  store::Form f = Store.GetForm(s.FormID);
  return {std::move(s), std::move(f)};
}

void Server::listSubmissions(http::Response& w, http::Request& r) {
  const store::Form form = formFromPath(r);
  const store::SubmissionQuery q = parseQuery(r, form.ID);
  store::SubmissionList list = Store.ListSubmissions(q);
  submissionPage page;
  page.total = list.Total;
  page.limit = q.Limit;
  page.offset = q.Offset;
  page.items.reserve(list.Items.size());
  for (const store::Submission& s : list.Items) page.items.push_back(payload(r, form.Key, s));
  http::writeJSON(w, 200, page);
}

void Server::getSubmission(http::Response& w, http::Request& r) {
  const auto [s, form] = submissionFromPath(r);
  boost::json::object p = payload(r, form.Key, s);
  p["form"].as_object()["id"] = form.ID;
  boost::json::array files;
  const std::string base = baseURL(r) + std::string(kFilePrefix) + s.ID + "/files/";
  for (const store::SubmissionFile& f : s.Files) {
    files.push_back(boost::json::object{{"id", f.ID},
                                        {"key", f.FieldKey},
                                        {"name", f.Name},
                                        {"size", f.Size},
                                        {"type", f.Type},
                                        {"url", base + f.ID}});
  }
  p["files"] = std::move(files);
  http::writeJSON(w, 200, p);
}

void Server::submissionFile(http::Response& w, http::Request& r) {
  const std::string_view sid = r.pathValue("sid");
  const std::string_view fid = r.pathValue("fid");
  // Only ids of the exact shape ever become parts of a path.
  if (!store::ValidID(sid, "s_") || !store::ValidID(fid, "f_")) throw notFound();
  const store::SubmissionFile row = Store.GetSubmissionFile(sid, fid);
  const std::filesystem::path path =
      std::filesystem::path(cfg.DataDir) / "files" / std::string(sid) / std::string(fid);
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) throw notFound();
  file->seekg(0, std::ios::end);
  const std::streamoff size = file->tellg();
  if (size < 0) throw notFound();
  file->seekg(0);
  // Uploaded bytes are never shown as what they claim to be: the browser
  // saves them, and a page among them could run nothing if opened.
  http::setUploadDisposition(w, row.Name);
  w.headers().set("Content-Security-Policy", "sandbox");
  http::serveStream(w, r, "application/octet-stream", std::move(file),
                    static_cast<std::uint64_t>(size));
}

void Server::deleteSubmission(http::Response& w, http::Request& r) {
  const auto [s, form] = submissionFromPath(r);
  removeFiles(Store.DeleteSubmissions(form.ID, {s.ID}, "manual", author(r)));
  w.setStatus(204);
}

void Server::deleteSubmissions(http::Response& w, http::Request& r) {
  const store::Form form = formFromPath(r);
  deleteBody body;
  http::decode(w, r, body);
  if (body.ids.size() > kMaxDeleteIDs) {
    http::writeCode(w, 400, "submission.tooManyIDs", "at most 1000 submissions at once", "max",
                    kMaxDeleteIDs);
    return;
  }
  const std::vector<std::string> deleted =
      Store.DeleteSubmissions(form.ID, body.ids, "manual", author(r));
  removeFiles(deleted);
  http::writeJSON(w, 200, boost::json::object{{"deleted", deleted.size()}});
}

void Server::listDeletions(http::Response& w, http::Request& r) {
  const store::Form form = formFromPath(r);
  store::DeletionList list = Store.ListDeletions(form.ID, kDeletionsShown);
  http::writeJSON(w, 200, deletionPage{list.Total, std::move(list.Items)});
}

// ---- Clean-up of deleted submissions ----

void Server::removeFiles(const std::vector<std::string>& ids) {
  try {
    Store.DeleteFlowDataFor(ids);
  } catch (const std::exception& e) {
    util::logf("remove workflow data of deleted submissions: {}", e.what());
  }
  const std::filesystem::path files = std::filesystem::path(cfg.DataDir) / "files";
  for (const std::string& id : ids) {
    // Only the exact shape of a submission id ever becomes a path, so
    // nothing outside the upload folders can be named.
    if (!store::ValidID(id, "s_")) continue;
    std::error_code ec;
    std::filesystem::remove_all(files / id, ec);
    if (ec) util::logf("remove files of {}: {}", id, ec.message());
  }
}

}  // namespace velmora::server
