// Submissions as they leave the server and as they go: the payload with its
// absolute file addresses, and the clean-up of what deleted submissions leave
// outside their rows.
#include "server/submissions.hpp"

#include <filesystem>
#include <system_error>

#include "json/parse.hpp"
#include "server/server.hpp"
#include "store/values.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace velmora::server {
namespace {

constexpr std::string_view kFilePrefix = "/api/v1/submissions/";

// Stored JSON read as a reader that knows only doubles reads it; null when
// it is not JSON.
boost::json::value readStored(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = json::parse(text, ec);
  if (ec) return nullptr;
  json::integersToDoubles(v);
  return v;
}

}  // namespace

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
