// The pieces both connected products' node kinds use (see nodes.hpp):
// field templates and values, number settings, reading the file a message
// value names, a node's connection, the clean-up after a half-done write,
// the multipart body of an upload and the schema cache.
#include "server/connections/nodes.hpp"

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "apierr/error.hpp"
#include "server/connections/connections.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"
#include "util/space.hpp"
#include "workflows/context.hpp"
#include "workflows/errors.hpp"
#include "workflows/placeholders.hpp"
#include "workflows/run.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kSchemaLife = 60s;
// The limit holds for each `undo` call, so removing three files may take up to 45 seconds in all.
constexpr auto kUndoTime = 15s;

[[noreturn]] void throwPermanent(std::exception_ptr cause) {
  std::rethrow_exception(workflows::Permanent(std::move(cause)));
}

[[noreturn]] void permanentError(std::string code, std::string text) {
  throwPermanent(std::make_exception_ptr(apierr::Error(std::move(code), std::move(text))));
}

// `fileFrom` raises this one error for a value that is not an object, for a file of another
// submission and for an address that is not http(s), so the message does not tell these cases
// apart.
[[noreturn]] void fileMissing() {
  permanentError("flow.fileMissing", "no file in this value – pick a file field of the submission");
}

std::string textMember(const bj::object& o, std::string_view key) {
  // A missing member and one that is not text both give "", so callers need to test only the text.
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// The submission the run started from: the copy of the start payload that
// every message keeps under "submission", whatever later nodes made of
// "payload".
std::string runSubmission(const workflows::Msg& msg) {
  // The first "submission" is the message's member, the second lies inside the start payload
  // copied there. Without an id the result is "", which can never equal an id matched by
  // `ownFile`, since those have 18 characters.
  const bj::value* id = workflows::lookupDotted(msg, ".submission.submission.id");
  return id != nullptr && id->is_string() ? std::string(id->get_string()) : "";
}

std::string readWhole(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are on platforms that would otherwise translate them.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open");
  std::ostringstream out;
  // For an empty file this sets the fail bit of `out`, because nothing was inserted. Only
  // `in.bad()` is tested, so such a file correctly yields an empty string.
  out << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "read");
  return std::move(out).str();
}

// A name or type inside a part header: a quote would end the name early and
// a line break would start a header of the sender's choosing.
std::string headerSafe(std::string_view s, bool dropQuotes) {
  std::string out;
  for (char c : s) {
    // Quotes stay when `dropQuotes` is false, because a media type may hold a quoted parameter.
    // With it set, a name like my"pic".png becomes mypic.png.
    if (c == '\r' || c == '\n' || (dropQuotes && c == '"')) continue;
    out += c;
  }
  return out;
}

}  // namespace

std::int64_t cfgNumber(const workflows::Node& n, std::string_view key) { return n.Num(key, 0); }

std::optional<bj::value> nodeValues::get(std::string_view name) const {
  if (const auto it = fields.find(name); it != fields.end()) {
    // A template wins over the payload even when it yields nothing: the result is then null, not
    // "no value", and the payload is not consulted.
    return workflows::templateValue(it->second, *msg).value_or(nullptr);
  }
  if (payload) {
    if (const auto* v = payload->if_contains(name)) return *v;
  }
  return std::nullopt;
}

nodeValues newNodeValues(const workflows::Node& n, const workflows::Msg& msg) {
  nodeValues out;
  // Only the address is kept, so the message must outlive the result and keep its content as long
  // as `get` is called.
  out.msg = &msg;
  if (const auto* f = n.Config.if_contains("fields"); f != nullptr && f->is_object()) {
    for (const auto& kv : f->get_object()) {
      // A setting that is not text is skipped, so that name can still be served from the payload.
      if (kv.value().is_string()) out.fields[std::string(kv.key())] = kv.value().get_string();
    }
  }
  if (n.Flag("from_payload")) {
    const bj::value* p = msg.is_object() ? msg.get_object().if_contains("payload") : nullptr;
    if (p == nullptr || !p->is_object()) {
      permanentError("flow.payloadNotObject",
                     "msg.payload is not an object – it cannot be taken over field by field");
    }
    // The payload is copied, so later changes to the message do not show in these values.
    out.payload = p->get_object();
  }
  return out;
}

multipartBody multipartForm(const std::vector<formPart>& parts) {
  // Values and file contents are written unescaped, so the boundary must not occur in them; 16
  // random bytes, 32 hex digits, make a chance match practically impossible.
  const std::string boundary = "velmora-" + util::hexLower(util::randomBytes(16));
  std::string body;
  for (const formPart& p : parts) {
    // The line break that must precede a boundary comes from the end of the previous part and does
    // not belong to that part's content.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
            headerSafe(p.name, true) + "\"";
    // When a file is set, the part's `value` is ignored.
    if (p.file) {
      body += "; filename=\"" + headerSafe(p.file->Name, true) + "\"";
      if (!p.file->Type.empty()) body += "\r\nContent-Type: " + headerSafe(p.file->Type, false);
      body += "\r\n\r\n" + p.file->Data + "\r\n";
    } else {
      body += "\r\n\r\n" + p.value + "\r\n";
    }
  }
  // The two extra dashes mark the end of the form; without them the receiver would expect another
  // part.
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

std::string plainID(const bj::value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  // The parser uses the unsigned kind for whole numbers above the signed 64-bit range, such as
  // 9223372036854775808, so both kinds are needed to print large ids exactly.
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  return workflows::ValueString(v);
}

void unexpectedUpload(std::string_view connName) {
  throwPermanent(std::make_exception_ptr(
      std::runtime_error(std::string(connName) + ": unexpected upload response")));
}

std::vector<bj::value> fileValues(std::optional<bj::value> v) {
  if (!v || v->is_null()) return {};
  // Elements are not filtered, so a null inside a list is passed on and fails later in `fileFrom`,
  // while a null in place of the list means no files.
  if (v->is_array()) return {v->get_array().begin(), v->get_array().end()};
  return {std::move(*v)};
}

bj::value storedFiles(bj::array stored) {
  if (stored.empty()) return nullptr;
  if (stored.size() == 1) return std::move(stored[0]);
  return stored;
}

// ---- Pieces that need the server ----

bj::value Server::cachedSchema(const std::string& key, std::chrono::system_clock::time_point at,
                               const std::function<bj::value()>& load) {
  {
    // The lock is released before `load`, which may wait on the network. Two callers can therefore
    // load the same key at once, and the later write stays.
    std::lock_guard lock(conns.schemas.mu);
    const auto it = conns.schemas.entries.find(key);
    if (it != conns.schemas.entries.end() && at - it->second.taken < kSchemaLife) {
      return it->second.schema;
    }
  }
  // If loading throws, the old entry remains in the map but is not served, and the error goes to
  // the caller.
  bj::value fresh = load();
  std::lock_guard lock(conns.schemas.mu);
  // `at` was taken before loading, so the age includes the loading time. An entry is served at 59
  // seconds and loaded again at exactly 60.
  conns.schemas.entries[key] = schemaEntry{at, fresh};
  return fresh;
}

connection Server::nodeConnection(const workflows::Node& n, std::string_view type) {
  connection c;
  try {
    c = connectionByID(n.Str("connection"));
  } catch (...) {
    // Any failure of the lookup becomes permanent, including the 404 for a deleted connection.
    throwPermanent(std::current_exception());
  }
  // Without this check, a node holding the id of the other product's connection would send its
  // requests, token included, to the wrong product.
  if (c.Type != type) permanentError("flow.connectionType", "the connection has the wrong type");
  return c;
}

void Server::undo(workflows::Run& r, const workflows::Node& n, const connection& c,
                  const std::string& what, const std::string& path) {
  // The clean-up also runs when the run's own time is up.
  workflows::CancelContext own(workflows::Context(), workflows::Clock::now() + kUndoTime);
  try {
    connRequest(own.context(), c, "DELETE", path, std::nullopt, "");
  } catch (const std::exception& e) {
    // The failure is logged and not thrown, so the caller can go on to its next removal and then
    // rethrow the error that caused the clean-up.
    r.Log("warn", &n, fmt::format("could not remove {} again: {}", what, e.what()));
    return;
  }
  r.Log("info", &n, fmt::format("removed {} again", what));
}

fileData Server::fileFrom(const workflows::Context& ctx, const bj::value& v,
                          const workflows::Msg& msg) {
  if (!v.is_object()) fileMissing();
  const std::string url = textMember(v.get_object(), "url");
  const std::string name = textMember(v.get_object(), "name");

  // The pattern is tied to the end of the address but not to its start, so any host or prefix
  // matches, while an address with a query after the file id counts as a download. The ids allow
  // neither dots nor slashes, so the path built from them below cannot leave the "files" folder.
  static const std::regex ownFile("/api/v1/submissions/(s_[a-z2-7]{16})/files/(f_[a-z2-7]{16})$");
  std::smatch m;
  if (std::regex_search(url, m, ownFile)) {
    const std::string sid = m[1].str();
    const std::string fid = m[2].str();
    // Only the run's own submission is read from disk: an address naming
    // another submission's file would otherwise hand that file to the
    // product, whatever host the address names.
    if (sid != runSubmission(msg)) fileMissing();
    const std::optional<store::SubmissionFile> row = Store.FindSubmissionFile(sid, fid);
    if (!row) {
      throwPermanent(
          std::make_exception_ptr(apierr::wrap(fmt::format("file of submission {}: ", sid),
                                               std::make_exception_ptr(store::ErrNotFound))));
    }
    // Name and type come from the stored row; the "name" member of the message's value is used
    // only for downloads.
    fileData out{row->Name, row->Type, {}};
    try {
      out.Data = readWhole(std::filesystem::path(cfg.DataDir) / "files" / sid / fid);
    } catch (...) {
      throwPermanent(std::make_exception_ptr(
          apierr::wrap(fmt::format("file {}: ", row->Name), std::current_exception())));
    }
    return out;
  }

  if (!url.starts_with("http://") && !url.starts_with("https://")) fileMissing();
  workflows::FetchResult res;
  try {
    res = flowFetch(ctx, "GET", url, {}, std::nullopt);
  } catch (...) {
    // A permanent failure inside (an answer too large) stays permanent.
    std::rethrow_exception(workflows::Retryable(std::current_exception()));
  }
  // Every status from 400 up is permanent here, 503 included, unlike in `connRequest`.
  if (res.Status >= 400) {
    throwPermanent(std::make_exception_ptr(
        std::runtime_error(fmt::format("download {}: HTTP {}", url, res.Status))));
  }
  fileData out;
  out.Name = name;
  if (out.Name.empty()) {
    std::string_view rest = url;
    while (rest.ends_with('/')) rest.remove_suffix(1);
    // The last path segment becomes the name, so "/a/photo.png/" gives "photo.png". If no slash is
    // left, `rfind` returns npos, adding 1 wraps to 0, and the whole rest is taken.
    out.Name = std::string(rest.substr(rest.rfind('/') + 1));
  }
  // A header can have several values, of which the first counts. Without one the type stays empty,
  // and `multipartForm` then writes no Content-Type line for the part.
  if (const auto it = res.Headers.find("Content-Type"); it != res.Headers.end()) {
    if (!it->second.empty()) out.Type = it->second.front();
  }
  out.Data = std::move(res.Body);
  return out;
}

}  // namespace velmora::server
