// The node kinds of the content-management product: "cms-item" creates an
// entry of a collection, uploading the files of its image and file fields
// first and removing them again when the entry cannot be made; "cms-file"
// stores files in the product's file manager. The shared pieces are
// nodes.cpp, the requests connections.cpp.
#include <fmt/format.h>

#include "apierr/error.hpp"
#include "json/decode.hpp"
#include "server/connections/connections.hpp"
#include "server/connections/nodes.hpp"
#include "server/server.hpp"
#include "util/quote.hpp"
#include "workflows/context.hpp"
#include "workflows/errors.hpp"
#include "workflows/placeholders.hpp"
#include "workflows/run.hpp"

namespace velmora::server {

namespace bj = boost::json;

// The whole schema is cached under the bare connection id, so `cmsSchema` runs only when no entry
// younger than `kSchemaLife` exists. The list is copied out of the schema, and a missing or
// mistyped "collections" member throws here.
bj::array Server::cmsCollections(const workflows::Context& ctx, const connection& c) {
  const bj::value schema = cachedSchema(c.ID, now(), [&] { return cmsSchema(ctx, c); });
  return schema.at("collections").as_array();
}

bj::object Server::cmsUpload(const workflows::Context& ctx, const connection& c, const fileData& f,
                             std::int64_t folder, bool isPrivate) {
  std::vector<formPart> parts;
  // Zero is what `cfgNumber` gives for an absent setting, so zero and negative numbers leave the
  // part out and name no folder.
  if (folder > 0) parts.push_back({"folder_id", std::to_string(folder), std::nullopt});
  if (isPrivate) parts.push_back({"private", "1", std::nullopt});
  parts.push_back({"file", "", f});
  const multipartBody form = multipartForm(parts);
  const std::string answer = connRequest(ctx, c, "POST", "/files", form.body, form.contentType);
  bj::value v;
  // An answer that is not JSON ends in the same permanent error as one of the wrong shape, so the
  // parser's own exception does not reach the run.
  try {
    v = json::parseFirst(answer);
  } catch (const std::exception&) {
    unexpectedUpload(c.Name);
  }
  if (!v.is_array() || v.get_array().empty() || !v.get_array()[0].is_object()) {
    unexpectedUpload(c.Name);
  }
  // One element that is not an object rejects the whole answer, although only the first element is
  // returned.
  for (const bj::value& e : v.get_array()) {
    if (!e.is_object()) unexpectedUpload(c.Name);
  }
  return v.get_array()[0].get_object();
}

workflows::OutputLists Server::runCMSItem(workflows::Run& r, const workflows::Node& n,
                                          workflows::Msg& msg) {
  const workflows::Context& ctx = r.Context();
  const connection c = nodeConnection(n, "pagewell");
  const std::string slug = n.Str("collection");
  const bj::array collections = cmsCollections(ctx, c);
  const bj::object* coll = nullptr;
  // `coll` points into the local copy `collections`, which must therefore stay unchanged until the
  // fields have been walked. Slugs are compared exactly, with case.
  for (const bj::value& v : collections) {
    const auto* s = v.get_object().if_contains("slug");
    if (s != nullptr && s->is_string() && s->get_string() == slug) {
      coll = &v.get_object();
      break;
    }
  }
  if (coll == nullptr) {
    std::rethrow_exception(workflows::Permanent(std::make_exception_ptr(
        apierr::Error("flow.collectionUnknown",
                      fmt::format("collection {} does not exist in {}", util::quote(slug), c.Name),
                      apierr::ParamMap{{"collection", slug}}))));
  }
  // The values hold a pointer to `msg`, so `msg` may be moved from only after the last `get`.
  const nodeValues vals = newNodeValues(n, msg);
  const std::int64_t folder = cfgNumber(n, "folder");

  // Files this run uploaded, removed again when the entry is not made.
  std::vector<std::string> uploaded;
  const auto undoUploads = [&] {
    for (const std::string& id : uploaded) undo(r, n, c, "uploaded file " + id, "/files/" + id);
  };

  bj::object data;
  // The collection's own fields drive the loop, so a template or payload member that matches no
  // field name is dropped without an error.
  for (const bj::value& fv : coll->at("fields").as_array()) {
    const bj::object& field = fv.get_object();
    const std::string name(field.at("name").as_string());
    std::optional<bj::value> val = vals.get(name);
    // No value leaves the field out of the request, whereas a template that yields nothing gives
    // null, and that null is sent.
    if (!val) continue;
    const std::string_view type = field.at("type").as_string();
    // Null and numbers pass through unchanged, so a number can stand directly as the file's id.
    // Any other value goes to `fileFrom`, which refuses everything but an object.
    if ((type == "image" || type == "file") && !val->is_null() && !val->is_number()) {
      try {
        const bj::object stored = cmsUpload(ctx, c, fileFrom(ctx, *val, msg), folder, false);
        const bj::value* id = stored.if_contains("id");
        if (id == nullptr) unexpectedUpload(c.Name);
        // The id is kept as text for the delete path, while the field receives it in its own JSON
        // type: 42 gives "/files/42" here and the number 42 in `data`.
        uploaded.push_back(plainID(id));
        *val = *id;
      } catch (...) {
        // When the second of two file fields fails, the first file is already stored, so it has to
        // be removed before the error goes on.
        undoUploads();
        throw;
      }
    }
    data[name] = std::move(*val);
  }

  const bj::value body(bj::object{{"data", std::move(data)}, {"published", n.Flag("published")}});
  bj::value entry = bj::object();
  try {
    // `connJSON` leaves `entry` untouched on an empty answer, so the payload is then the empty
    // object set above.
    connJSON(ctx, c, "POST", "/collections/" + slug + "/items", &body, &entry);
    if (!entry.is_object()) {
      std::rethrow_exception(workflows::Permanent(std::make_exception_ptr(
          std::runtime_error(c.Name + ": unexpected response: not an object"))));
    }
  } catch (...) {
    undoUploads();
    throw;
  }
  // Only "payload" is replaced. The message's other members stay, among them "submission", which
  // `fileFrom` needs in later nodes.
  msg.as_object()["payload"] = std::move(entry);
  return {{std::move(msg)}};
}

workflows::OutputLists Server::runCMSFile(workflows::Run& r, const workflows::Node& n,
                                          workflows::Msg& msg) {
  const workflows::Context& ctx = r.Context();
  const connection c = nodeConnection(n, "pagewell");
  const std::int64_t folder = cfgNumber(n, "folder");
  const bool isPrivate = n.Flag("private");
  bj::array stored;
  for (const bj::value& v : fileValues(workflows::templateValue(n.Str("file"), msg))) {
    // Each file is read and sent before the next one is read, so the contents of a long list are
    // not all held at once.
    stored.push_back(cmsUpload(ctx, c, fileFrom(ctx, v, msg), folder, isPrivate));
  }
  // The payload's shape depends on the count: null for no file, the bare object for one, a list of
  // two objects for two.
  msg.as_object()["payload"] = storedFiles(std::move(stored));
  return {{std::move(msg)}};
}

}  // namespace velmora::server
