// What the node kinds of the two connected products share (nodes.cpp):
// the value of a field template, a node's number setting, the field values
// of one node run, a file ready to upload and the multipart body that
// carries it, the column record of the database application, and the schema
// cache. The kinds themselves are cmsnodes.cpp and tbunodes.cpp; the
// requests that reach the products are connections.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/record.hpp"
#include "workflows/graph.hpp"
#include "workflows/values.hpp"

namespace velmora::server {

/// A node setting as a 64-bit integer: a number cut toward zero, a trimmed
/// decimal text (the nearest limit beyond the range), 0 for anything else.
std::int64_t cfgNumber(const workflows::Node& n, std::string_view key);

/// The field values of one node run: the node's text templates by field
/// name, and the message's payload when the node takes it over.
struct nodeValues {
  std::map<std::string, std::string, std::less<>> fields;
  std::optional<boost::json::object> payload;
  const workflows::Msg* msg = nullptr;

  /// Whether the node has a template for the name.
  bool hasTemplate(std::string_view name) const { return fields.contains(name); }
  /// The value of a name: its template's value (null when that gives none),
  /// else the payload's member of that exact name; nothing when neither.
  std::optional<boost::json::value> get(std::string_view name) const;
};

/// The values of the node's settings `fields` and `from_payload`. Throws the
/// permanent "flow.payloadNotObject" when the payload is to be taken over and
/// is not an object.
nodeValues newNodeValues(const workflows::Node& n, const workflows::Msg& msg);

/// A file to upload.
struct fileData {
  std::string Name;
  /// The media type; may be empty.
  std::string Type;
  std::string Data;
};

/// One part of a multipart form body: a field, or a file when `file` is set.
struct formPart {
  std::string name;
  std::string value;
  std::optional<fileData> file;
};

/// A multipart form body with a random boundary, and its content type.
struct multipartBody {
  std::string body;
  std::string contentType;
};

/// The parts in order. A file part names its file with every double quote
/// (and line break) removed, and carries its type when there is one.
multipartBody multipartForm(const std::vector<formPart>& parts);

/// The plain form of an id in an answer: a text as it is, a whole number in
/// decimal digits, anything else as its text form.
std::string plainID(const boost::json::value* v);

/// The file values in a template's value: the elements of a list, none for
/// null or no value, else the value itself.
std::vector<boost::json::value> fileValues(std::optional<boost::json::value> v);

/// What a node that stored files answers: null for none, the one file's
/// object, or the list of them.
boost::json::value storedFiles(boost::json::array stored);

/// Throws the permanent "<connection>: unexpected upload response".
[[noreturn]] void unexpectedUpload(std::string_view connName);

/// A column of a table of the database application.
struct tbuColumn {
  std::string ID;
  std::string Name;
  std::string EffectiveName;
  std::string UIType;
  std::string DBType;
  /// "physical", "attachment", empty, or the kind of a computed column.
  std::string FieldKind;
  bool Nullable = false;
  bool PK = false;
  std::optional<std::string> Default;

  /// The name its value is sent, read back and matched under.
  const std::string& key() const { return EffectiveName.empty() ? Name : EffectiveName; }
};

constexpr auto jsonFields(const tbuColumn*) {
  using json::field;
  return std::tuple{field("id", &tbuColumn::ID),
                    field("name", &tbuColumn::Name),
                    field("effective_name", &tbuColumn::EffectiveName),
                    field("ui_type", &tbuColumn::UIType),
                    field("db_data_type", &tbuColumn::DBType),
                    field("field_kind", &tbuColumn::FieldKind),
                    field("is_nullable", &tbuColumn::Nullable),
                    field("is_primary_key", &tbuColumn::PK),
                    field("default_value", &tbuColumn::Default)};
}

/// One cached schema object and when it was taken.
struct schemaEntry {
  std::chrono::system_clock::time_point taken;
  boost::json::value schema;
};

/// The schemas the node kinds read, by connection id (and "/" and a table id
/// for the columns of a table). Entries are kept for good and loaded again
/// once a minute old; the lock is held only to read or write the map.
struct schemaCache {
  std::mutex mu;
  std::map<std::string, schemaEntry, std::less<>> entries;
};

}  // namespace velmora::server
