// What a connected product offers: the schema reads of both products and the
// two routes that check a connection and hand its schema to the admin
// application. These always ask the product afresh; caching is for the node
// kinds, not for an administrator checking a connection.
#include <boost/json.hpp>

#include "http/respond.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "server/connections/connections.hpp"
#include "server/connections/nodes.hpp"
#include "server/server.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "workflows/context.hpp"
#include "workflows/placeholders.hpp"

namespace velmora::server {

namespace {

// Records read from the content-management product. Members not listed are
// dropped, so the admin application sees only what the node kinds rely on.
struct cmsField {
  std::string Name;
  std::string Label;
  std::string Type;
  bool Required = false;
};

constexpr auto jsonFields(const cmsField*) {
  return std::tuple{json::field("name", &cmsField::Name), json::field("label", &cmsField::Label),
                    json::field("type", &cmsField::Type),
                    json::field("required", &cmsField::Required)};
}

struct cmsCollection {
  std::int64_t ID = 0;
  std::string Slug;
  std::string Name;
  std::vector<cmsField> Fields;
};

constexpr auto jsonFields(const cmsCollection*) {
  return std::tuple{
      json::field("id", &cmsCollection::ID), json::field("slug", &cmsCollection::Slug),
      json::field("name", &cmsCollection::Name), json::field("fields", &cmsCollection::Fields)};
}

struct cmsFolder {
  std::int64_t ID = 0;
  std::optional<std::int64_t> ParentID;
  std::string Name;
};

constexpr auto jsonFields(const cmsFolder*) {
  return std::tuple{json::field("id", &cmsFolder::ID),
                    json::field("parent_id", &cmsFolder::ParentID),
                    json::field("name", &cmsFolder::Name)};
}

// Records read from the database application.
struct tbuSource {
  std::string ID;
  std::string Name;
};

constexpr auto jsonFields(const tbuSource*) {
  return std::tuple{json::field("id", &tbuSource::ID), json::field("name", &tbuSource::Name)};
}

struct tbuSources {
  std::vector<tbuSource> Datasources;
};

constexpr auto jsonFields(const tbuSources*) {
  return std::tuple{json::field("datasources", &tbuSources::Datasources)};
}

struct tbuListedTable {
  std::string ID;
  std::string SchemaName;
  std::string TableName;
  bool IsJunction = false;
};

constexpr auto jsonFields(const tbuListedTable*) {
  return std::tuple{json::field("id", &tbuListedTable::ID),
                    json::field("schema_name", &tbuListedTable::SchemaName),
                    json::field("table_name", &tbuListedTable::TableName),
                    json::field("is_junction", &tbuListedTable::IsJunction)};
}

struct tbuTables {
  std::vector<tbuListedTable> Tables;
};

constexpr auto jsonFields(const tbuTables*) {
  return std::tuple{json::field("tables", &tbuTables::Tables)};
}

struct tbuTable {
  std::string id;
  std::string name;
  std::string schema;
  std::string source;
  std::string sourceID;
};

constexpr auto jsonFields(const tbuTable*) {
  return std::tuple{json::field("id", &tbuTable::id), json::field("name", &tbuTable::name),
                    json::field("schema", &tbuTable::schema),
                    json::field("source", &tbuTable::source),
                    json::field("source_id", &tbuTable::sourceID)};
}

template <class T>
boost::json::value toValue(const T& v) {
  return json::parseFirst(json::encode(v));
}

// A GET whose answer is read into a record; an answer of another shape is a
// permanent failure, like an answer that is not JSON at all.
template <class T>
T getRecord(Server& s, const workflows::Context& ctx, const connection& c, std::string_view path) {
  boost::json::value v;
  s.connJSON(ctx, c, "GET", path, nullptr, &v);
  T out{};
  try {
    json::decodeValue(v, out);
  } catch (const std::exception&) {
    std::rethrow_exception(workflows::Permanent(std::make_exception_ptr(
        apierr::wrap(c.Name + ": unexpected response: ", std::current_exception()))));
  }
  return out;
}

workflows::Context requestContext() { return workflows::Context{}; }

// The lookup of the test and schema routes: whatever makes it fail (an
// unknown id, a token sealed elsewhere, a damaged list) is answered 404 with
// that error's own body.
std::optional<connection> lookup(Server& s, http::Response& w, std::string_view cid) {
  try {
    return s.connectionByID(cid);
  } catch (const std::exception& e) {
    http::writeError(w, 404, e);
    return std::nullopt;
  }
}

}  // namespace

boost::json::value Server::cmsSchema(const workflows::Context& ctx, const connection& c) {
  const auto collections = getRecord<std::vector<cmsCollection>>(*this, ctx, c, "/collections");
  const auto folders = getRecord<std::vector<cmsFolder>>(*this, ctx, c, "/folders");
  return boost::json::object{{"collections", toValue(collections)},
                             {"folders", toValue(folders)},
                             {"summary", boost::json::object{{"collections", collections.size()},
                                                             {"folders", folders.size()}}}};
}

boost::json::value Server::tbuSchema(const workflows::Context& ctx, const connection& c) {
  const auto sources = getRecord<tbuSources>(*this, ctx, c, "/datasources");
  std::vector<tbuTable> tables;
  for (const auto& src : sources.Datasources) {
    const auto listed = getRecord<tbuTables>(
        *this, ctx, c, "/datasources/" + workflows::pathEscape(src.ID) + "/tables");
    for (const auto& t : listed.Tables) {
      if (t.IsJunction) continue;
      tables.push_back({t.ID, t.TableName, t.SchemaName, src.Name, src.ID});
    }
  }
  // The folders are a convenience of the editor: a product that will not list
  // them still has a usable schema.
  boost::json::value folders = boost::json::array();
  try {
    boost::json::value v;
    connJSON(ctx, c, "GET", "/attachment-folders", nullptr, &v);
    if (v.is_array()) folders = std::move(v);
  } catch (const std::exception& e) {
    util::logf("connection {}: listing folders: {}", util::quote(c.Name), e.what());
  }
  return boost::json::object{
      {"tables", toValue(tables)},
      {"folders", std::move(folders)},
      {"summary",
       boost::json::object{{"sources", sources.Datasources.size()}, {"tables", tables.size()}}}};
}

boost::json::value Server::connSchema(const workflows::Context& ctx, const connection& c) {
  if (c.Type == "tabulo") return tbuSchema(ctx, c);
  if (c.Type == "pagewell") return cmsSchema(ctx, c);
  throw std::runtime_error("unknown connection type");
}

void Server::testConnection(http::Response& w, http::Request& r) {
  const auto c = lookup(*this, w, r.pathValue("cid"));
  if (!c) return;
  boost::json::value schema;
  try {
    schema = connSchema(requestContext(), *c);
  } catch (const std::exception& e) {
    http::writeJSON(w, 200, boost::json::object{{"ok", false}, {"error", e.what()}});
    return;
  }
  boost::json::value summary;
  if (const auto* v = schema.as_object().if_contains("summary")) summary = *v;
  http::writeJSON(w, 200, boost::json::object{{"ok", true}, {"summary", summary}});
}

void Server::connectionTable(http::Response& w, http::Request& r) {
  const auto c = lookup(*this, w, r.pathValue("cid"));
  if (!c) return;
  std::vector<tbuColumn> columns;
  try {
    columns = tbuColumns(requestContext(), *c, r.pathValue("tid"));
  } catch (const std::exception& e) {
    throw http::HttpError(502, "connection.unreachable", e.what(),
                          apierr::ParamMap{{"error", std::string(e.what())}});
  }
  // What the workflow editor may fill: stored and attachment columns, never
  // computed ones.
  boost::json::array out;
  for (const tbuColumn& col : columns) {
    const bool attachment = col.FieldKind == "attachment";
    if (!attachment && col.FieldKind != "physical" && !col.FieldKind.empty()) continue;
    out.push_back(
        boost::json::object{{"id", col.ID},
                            {"name", col.key()},
                            {"type", col.UIType},
                            {"kind", col.FieldKind},
                            {"pk", col.PK},
                            {"required", !col.Nullable && !col.Default && !col.PK && !attachment}});
  }
  http::writeJSON(w, 200, boost::json::object{{"columns", std::move(out)}});
}

void Server::connectionSchema(http::Response& w, http::Request& r) {
  const auto c = lookup(*this, w, r.pathValue("cid"));
  if (!c) return;
  boost::json::value schema;
  try {
    schema = connSchema(requestContext(), *c);
  } catch (const std::exception& e) {
    throw http::HttpError(502, "connection.unreachable", e.what(),
                          apierr::ParamMap{{"error", std::string(e.what())}});
  }
  http::writeJSON(w, 200, schema);
}

}  // namespace velmora::server
