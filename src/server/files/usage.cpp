// Which library files forms and themes use, computed afresh on every call,
// and the cleanup of the files nobody uses under /api/v1/images/cleanup.
// A usage that cannot be read is an error, never "nobody": the delete and
// the cleanup must not remove a file only because its users were unreadable.
#include <algorithm>

#include <re2/re2.h>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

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

// Collects the option images of a definition while it is parsed, without
// building the document: every definition is read on every usage, and most
// of its bytes are texts that need no copy. Only the path steps[].fields[].
// options[].image counts; a value of another type there is skipped.
class optionImages {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::set<std::int64_t> ids;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return enter(true); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return leave(); }
  bool on_object_begin(boost::system::error_code&) { return enter(false); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return leave(); }
  bool on_string_part(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) {
    key_ = partial_;
    key_.append(s.data(), s.size());
    partial_.clear();
    return true;
  }
  bool on_number_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, boost::system::error_code&) {
    return number(bj::value(i));
  }
  bool on_uint64(std::uint64_t u, bj::string_view, boost::system::error_code&) {
    return number(bj::value(u));
  }
  bool on_double(double d, bj::string_view, boost::system::error_code&) {
    return number(bj::value(d));
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_comment(bj::string_view, boost::system::error_code&) { return true; }

 private:
  // The containers from the root to an option: object, "steps" array,
  // step, "fields" array, field, "options" array, option.
  static constexpr std::size_t kOptionDepth = 7;

  struct frame {
    bool array;
    bool onPath;
  };

  bool enter(bool array) {
    const std::size_t depth = frames_.size();
    bool onPath = false;
    if (depth == 0) {
      onPath = !array;
    } else if (depth < kOptionDepth && frames_.back().onPath) {
      static constexpr std::string_view kNames[] = {"steps", "fields", "options"};
      onPath = depth % 2 == 1 ? array && !frames_.back().array && key_ == kNames[depth / 2]
                              : !array && frames_.back().array;
    }
    frames_.push_back(frame{array, onPath});
    return true;
  }

  bool leave() {
    frames_.pop_back();
    return true;
  }

  bool number(const bj::value& v) {
    if (frames_.size() == kOptionDepth && frames_.back().onPath && !frames_.back().array &&
        key_ == "image") {
      if (const auto id = positiveID(v)) ids.insert(*id);
    }
    return true;
  }

  std::vector<frame> frames_;
  std::string key_, partial_;
};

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
    bj::basic_parser<optionImages> parser{bj::parse_options{}};
    boost::system::error_code ec;
    parser.write_some(false, definition.data(), definition.size(), ec);
    // Text that is not JSON gives no option images, also none read before
    // the fault.
    if (!ec && parser.done()) ids.merge(parser.handler().ids);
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
