// Which library files forms and themes use, computed afresh on every call,
// and the cleanup of the files nobody uses under /api/v1/images/cleanup.
// A usage that cannot be read is an error, never "nobody": the delete and
// the cleanup must not remove a file only because its users were unreadable.
#include <algorithm>

#include <re2/re2.h>
#include <boost/json.hpp>

#include "http/respond.hpp"
#include "server/files/answer.hpp"
#include "server/files/files.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/decimal.hpp"
#include "util/lazy_re2.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

const util::LazyRE2 kAddressPattern{R"(/(?:img|dl)/(\d+))"};

struct cleanupBody {
  std::optional<std::vector<std::int64_t>> ids;
};

constexpr auto jsonFields(const cleanupBody*) {
  return std::tuple{json::field("ids", &cleanupBody::ids)};
}

struct cleanupAnswer {
  std::int64_t deleted = 0;
  std::int64_t size = 0;
};

constexpr auto jsonFields(const cleanupAnswer*) {
  return std::tuple{json::field("deleted", &cleanupAnswer::deleted),
                    json::field("size", &cleanupAnswer::size)};
}

const bj::array* arrayAt(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const bj::value* member = v.as_object().if_contains(key);
  return member != nullptr && member->is_array() ? &member->as_array() : nullptr;
}

// A positive whole number, of any JSON number kind.
std::optional<std::int64_t> positiveID(const bj::value& v) {
  if (v.is_int64() && v.as_int64() > 0) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.as_uint64());
  }
  if (v.is_double()) {
    const double d = v.as_double();
    if (d >= 1 && d < 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

void appendUsers(std::map<std::int64_t, std::vector<std::string>>& users,
                 const std::set<std::int64_t>& ids, const std::string& name) {
  for (const std::int64_t id : ids) users[id].push_back(name);
}

}  // namespace

void textFiles(std::string_view text, std::set<std::int64_t>& ids) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece digits;
  while (re2::RE2::FindAndConsume(&input, *kAddressPattern, &digits)) {
    if (const auto id =
            util::decimal<std::int64_t>(std::string_view(digits.data(), digits.size()))) {
      ids.insert(*id);
    }
  }
}

void defFiles(std::string_view definition, std::set<std::int64_t>& ids) {
  // Only a definition that names "image" can hold an option image; the
  // others need no parse.
  if (definition.find("\"image\"") != std::string_view::npos) {
    boost::system::error_code ec;
    const bj::value def = bj::parse(definition, ec);
    if (!ec) {
      if (const bj::array* steps = arrayAt(def, "steps")) {
        for (const bj::value& step : *steps) {
          const bj::array* fields = arrayAt(step, "fields");
          if (fields == nullptr) continue;
          for (const bj::value& field : *fields) {
            const bj::array* options = arrayAt(field, "options");
            if (options == nullptr) continue;
            for (const bj::value& option : *options) {
              if (!option.is_object()) continue;
              const bj::value* image = option.as_object().if_contains("image");
              if (image == nullptr) continue;
              if (const auto id = positiveID(*image)) ids.insert(*id);
            }
          }
        }
      }
    }
  }
  textFiles(definition, ids);
}

FileUsage Server::fileUsage() {
  FileUsage usage;
  for (const store::FormTexts& f : Store.FormDefinitions()) {
    std::set<std::int64_t> ids;
    defFiles(f.Draft, ids);
    if (!f.Latest.empty()) defFiles(f.Latest, ids);
    appendUsers(usage.forms, ids, f.Name);
  }
  for (const store::Theme& t : Store.ListThemes()) {
    std::set<std::int64_t> ids;
    boost::system::error_code ec;
    const bj::value settings = bj::parse(t.Settings.text, ec);
    if (!ec && settings.is_object()) {
      for (const std::string_view key : {"page_image", "bg_image"}) {
        const bj::value* v = settings.as_object().if_contains(key);
        if (v == nullptr) continue;
        if (const auto id = positiveID(*v)) ids.insert(*id);
      }
    }
    textFiles(t.CSS, ids);
    appendUsers(usage.themes, ids, t.Name);
  }
  return usage;
}

std::vector<store::Image> Server::cleanupCandidates() {
  std::vector<store::Image> images = Store.ListImages();
  const FileUsage usage = fileUsage();
  std::erase_if(images, [&](const store::Image& i) {
    return i.Locked || usage.forms.contains(i.ID) || usage.themes.contains(i.ID);
  });
  return images;
}

void Server::listCleanup(http::Response& w, http::Request& r) {
  const std::string base = baseURL(r);
  std::vector<imageAnswer> out;
  for (const store::Image& i : cleanupCandidates()) out.push_back(imageJSON(base, i, nullptr));
  http::writeJSON(w, 200, out);
}

void Server::cleanupImages(http::Response& w, http::Request& r) {
  cleanupBody body;
  if (const auto declared = r.contentLength(); !declared || *declared != 0) {
    http::decode(w, r, body);
  }
  cleanupAnswer answer;
  for (const store::Image& i : cleanupCandidates()) {
    if (body.ids && std::find(body.ids->begin(), body.ids->end(), i.ID) == body.ids->end()) {
      continue;
    }
    // A file locked since the candidates were read stays, uncounted.
    if (!Store.DeleteImage(i.ID)) continue;
    removeImageFile(i.ID);
    ++answer.deleted;
    answer.size += i.Size;
  }
  http::writeJSON(w, 200, answer);
}

}  // namespace velmora::server
