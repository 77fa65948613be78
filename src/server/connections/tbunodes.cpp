// The node kinds of the database application: "tbu-record" creates a record
// from column templates and then attaches files to its attachment columns,
// deleting the record again when an attachment fails; "tbu-file" stores
// files in the application's library, optionally in a folder. The shared
// pieces are nodes.cpp, the requests connections.cpp, the columns route
// schema.cpp.
#include <fmt/format.h>

#include "apierr/error.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "server/connections/connections.hpp"
#include "server/connections/nodes.hpp"
#include "server/server.hpp"
#include "workflows/context.hpp"
#include "workflows/errors.hpp"
#include "workflows/placeholders.hpp"
#include "workflows/run.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// Decoding and encoding both go through this one record, so a cached list has the same "columns"
// shape as the product's own answer.
struct tbuColumnList {
  std::vector<tbuColumn> Columns;
};

constexpr auto jsonFields(const tbuColumnList*) {
  return std::tuple{json::field("columns", &tbuColumnList::Columns)};
}

// Permanent takes and returns an exception_ptr, so the error is packed with make_exception_ptr and
// thrown again by rethrow.
[[noreturn]] void permanentError(std::string code, std::string text) {
  std::rethrow_exception(workflows::Permanent(
      std::make_exception_ptr(apierr::Error(std::move(code), std::move(text)))));
}

}  // namespace

// Gets a table's columns through cachedSchema, handing it a key, the server's clock and the fetch
// as a callback. The key starts with the connection's ID, so tables of the same name in two
// connections stay apart. The table name is raw in the key but escaped in the request path.
std::vector<tbuColumn> Server::tbuColumns(const workflows::Context& ctx, const connection& c,
                                          std::string_view table) {
  const std::string path = "/tables/" + workflows::pathEscape(table);
  const bj::value cached = cachedSchema(c.ID + "/" + std::string(table), now(), [&] {
    bj::value v;
    connJSON(ctx, c, "GET", path, nullptr, &v);
    tbuColumnList list;
    try {
      json::decodeValue(v, list);
    } catch (const std::exception&) {
      std::rethrow_exception(workflows::Permanent(std::make_exception_ptr(
          apierr::wrap(c.Name + ": unexpected response: ", std::current_exception()))));
    }
    // Kept as records, so that only the members read here are cached.
    return json::parseFirst(json::encode(list));
  });
  // Needs no handler for a wrong shape: the callback built this value by encoding the same record
  // type.
  tbuColumnList out;
  json::decodeValue(cached, out);
  return std::move(out.Columns);
}

// Posts one file as the form part "file" and returns the product's answer as an object. Both node
// kinds upload through here, differing only in the path.
bj::object Server::tbuUpload(const workflows::Context& ctx, const connection& c,
                             const std::string& path, const fileData& f) {
  const multipartBody form = multipartForm({{"file", "", f}});
  const std::string answer = connRequest(ctx, c, "POST", path, form.body, form.contentType);
  bj::value v;
  try {
    v = json::parseFirst(answer);
  } catch (const std::exception&) {
    unexpectedUpload(c.Name);
  }
  if (!v.is_object()) unexpectedUpload(c.Name);
  return std::move(v.get_object());
}

// Sorts the filled columns into plain values and attachments, creates the record from the values,
// then uploads the files under the new record's path. The files must come second because that path
// contains the record's key.
workflows::OutputLists Server::runTBURecord(workflows::Run& r, const workflows::Node& n,
                                            workflows::Msg& msg) {
  const workflows::Context& ctx = r.Context();
  const connection c = nodeConnection(n, "tabulo");
  const std::string table = n.Str("table");
  const std::vector<tbuColumn> columns = tbuColumns(ctx, c, table);
  const nodeValues vals = newNodeValues(n, msg);

  bj::object data;
  // Attachment columns with files, in the table's order.
  std::vector<std::pair<const tbuColumn*, std::vector<bj::value>>> attachments;
  const tbuColumn* pk = nullptr;
  // pk and attachments point into columns, so that vector must stay unchanged until the uploads
  // are done.
  for (const tbuColumn& col : columns) {
    if (col.PK) pk = &col;
    // A key is written only from an explicit template, never from the payload.
    if (col.PK && !vals.hasTemplate(col.key())) continue;
    std::optional<bj::value> v = vals.get(col.key());
    if (!v) continue;
    if (col.FieldKind == "attachment") {
      std::vector<bj::value> files = fileValues(std::move(v));
      // An attachment column whose value yields no files is left out, so it causes no upload and
      // needs no primary key.
      if (!files.empty()) attachments.emplace_back(&col, std::move(files));
    } else if (col.FieldKind == "physical" || col.FieldKind.empty()) {
      // A column of another kind, such as a computed one, matches neither branch and its value is
      // dropped.
      data[col.key()] = std::move(*v);
    }
  }
  // Attachments don't count here: a node that fills nothing but attachment columns stops before a
  // record is created.
  if (data.empty()) permanentError("flow.noColumns", "fill at least one column");

  const std::string tablePath = "/tables/" + workflows::pathEscape(table);
  const bj::value body(std::move(data));
  bj::value record = bj::object();
  connJSON(ctx, c, "POST", tablePath + "/records", &body, &record);
  if (!record.is_object()) {
    std::rethrow_exception(workflows::Permanent(std::make_exception_ptr(
        std::runtime_error(c.Name + ": unexpected response: not an object"))));
  }

  if (!attachments.empty()) {
    if (pk == nullptr) {
      permanentError("flow.noPrimaryKey",
                     "the table has no primary key – files cannot be attached");
    }
    bj::object& rec = record.get_object();
    // The key is read from the product's answer, since data holds it just when a template set it.
    const std::string key = plainID(rec.if_contains(pk->key()));
    const std::string recordPath = tablePath + "/records/" + workflows::pathEscape(key);
    for (const auto& [col, files] : attachments) {
      bj::array answers;
      try {
        // Building the file is inside the try as well, so a file that can't be had also leads to
        // undo. The rethrow keeps the original error and its kind.
        for (const bj::value& f : files) {
          answers.push_back(tbuUpload(ctx, c,
                                      recordPath + "/attachments/" + workflows::pathEscape(col->ID),
                                      fileFrom(ctx, f, msg)));
        }
      } catch (...) {
        undo(r, n, c, "record " + key, recordPath);
        throw;
      }
      // The column in the outgoing record now holds the upload answers, in the order of its files.
      rec[col->key()] = std::move(answers);
    }
  }
  msg.as_object()["payload"] = std::move(record);
  return {{std::move(msg)}};
}

// Uploads each file first and puts it in the folder with a second request, which needs the id from
// the upload's answer.
workflows::OutputLists Server::runTBUFile(workflows::Run& r, const workflows::Node& n,
                                          workflows::Msg& msg) {
  const workflows::Context& ctx = r.Context();
  const connection c = nodeConnection(n, "tabulo");
  const std::string folder = n.Str("folder");
  bj::array stored;
  for (const bj::value& v : fileValues(workflows::templateValue(n.Str("file"), msg))) {
    bj::object file = tbuUpload(ctx, c, "/attachment-files", fileFrom(ctx, v, msg));
    if (!folder.empty()) {
      const bj::value body(bj::object{{"folder_id", folder}});
      connJSON(
          ctx, c, "PATCH",
          "/attachment-files/" + workflows::pathEscape(plainID(file.if_contains("id"))) + "/folder",
          &body, nullptr);
      // The upload's answer dates from before the move, so the folder is added to it by hand.
      file["folder_id"] = folder;
    }
    stored.push_back(std::move(file));
  }
  msg.as_object()["payload"] = storedFiles(std::move(stored));
  return {{std::move(msg)}};
}

}  // namespace velmora::server
