// The scripts of field types as browsers load them: the stored ones under
// /fields/<key>.js and the editor's unsaved previews, which live in memory
// for ten minutes under a random token. Both routes are public.
#include <algorithm>

#include <fmt/format.h>

#include "forms/definition.hpp"
#include "http/static.hpp"
#include "server/fieldtypes/fieldtypes.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace velmora::server {
namespace {

constexpr std::size_t kMaxPreviews = 50;
constexpr auto kPreviewLife = std::chrono::seconds(600);
constexpr std::string_view kScriptEnding = ".js";

struct previewBody {
  std::string code;
};

constexpr auto jsonFields(const previewBody*) {
  return std::tuple{json::field("code", &previewBody::code)};
}

struct previewAnswer {
  std::string url;
};

constexpr auto jsonFields(const previewAnswer*) {
  return std::tuple{json::field("url", &previewAnswer::url)};
}

// The headers every served script carries, also inside other sites' pages.
void fieldScriptHeaders(http::Response& w) {
  w.headers().set("Access-Control-Allow-Origin", "*");
  w.headers().set("Content-Type", "text/javascript; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
}

// The name without its ".js" ending, or nothing without one.
std::optional<std::string_view> scriptStem(std::string_view file) {
  if (!file.ends_with(kScriptEnding)) return std::nullopt;
  return file.substr(0, file.size() - kScriptEnding.size());
}

}  // namespace

std::string fieldPreviewStore::add(std::string code, Clock::time_point now) {
  const std::string token = util::hexLower(util::randomBytes(16));
  const std::lock_guard lock(mu_);
  std::erase_if(previews_, [&](const auto& p) { return p.second.expires < now; });
  while (previews_.size() >= kMaxPreviews) {
    const auto earliest = std::min_element(
        previews_.begin(), previews_.end(),
        [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    previews_.erase(earliest);
  }
  previews_[token] = fieldPreview{std::move(code), now + kPreviewLife};
  return token;
}

std::optional<std::string> fieldPreviewStore::get(const std::string& token, Clock::time_point now) {
  const std::lock_guard lock(mu_);
  const auto found = previews_.find(token);
  if (found == previews_.end() || found->second.expires < now) return std::nullopt;
  return found->second.code;
}

void Server::previewFieldType(http::Response& w, http::Request& r) {
  previewBody body;
  decodeLarge(w, r, body);
  if (body.code.size() > kMaxFieldCode) {
    throw http::HttpError(413, "fieldType.codeTooLarge",
                          fmt::format("the code is larger than {} MB", kMaxFieldCode >> 20),
                          apierr::ParamMap{{"max", kMaxFieldCode >> 20}});
  }
  const std::string token = fieldPreviews.add(std::move(body.code), now());
  http::writeJSON(w, 200, previewAnswer{"/fields/preview/" + token + ".js"});
}

void Server::serveFieldType(http::Response& w, http::Request& r) {
  const auto key = scriptStem(r.pathValue("file"));
  // A name outside the key pattern never reaches the database.
  if (!key || !forms::matchesPattern(forms::customTypePattern, *key)) {
    http::plainNotFound(w, r);
    return;
  }
  store::FieldType t;
  try {
    t = Store.GetFieldTypeByKey(*key);
  } catch (const std::exception&) {
    http::plainNotFound(w, r);
    return;
  }
  fieldScriptHeaders(w);
  // Every save changes the stamp and so the address pages use: the current
  // one may be kept for good, any other only briefly.
  w.headers().set("Cache-Control", r.queryValue("v") == std::to_string(t.UpdatedAt)
                                       ? "public, max-age=31536000, immutable"
                                       : "public, max-age=60");
  w.setStatus(200);
  w.bodyBuffer() = std::move(t.Code);
}

void Server::serveFieldPreview(http::Response& w, http::Request& r) {
  const auto token = scriptStem(r.pathValue("file"));
  std::optional<std::string> code;
  if (token) code = fieldPreviews.get(std::string(*token), now());
  if (!code) {
    http::plainNotFound(w, r);
    return;
  }
  fieldScriptHeaders(w);
  w.headers().set("Cache-Control", "no-store");
  w.setStatus(200);
  w.bodyBuffer() = std::move(*code);
}

}  // namespace velmora::server
