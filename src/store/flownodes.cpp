// The custom workflow node definitions over the table `flow_nodes`. Output
// labels and parameters are kept as JSON texts; the key is fixed when the row
// is inserted.
#include "store/flownodes.hpp"

#include <sqlite3.h>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "store/store.hpp"

namespace velmora::store {
namespace {

// Reads and writes workflow node definitions as `FlowNode` records. Every read goes through
// scanNode, which turns the two JSON texts back into fields and replaces unusable ones with empty
// lists; every write goes through outputsText and paramsText. Creating and updating also bring the
// caller's record in line with the stored row, but only after the write has succeeded.
constexpr std::string_view kNodeSelect =
    "SELECT id, key, name, description, color, outputs, params, code, created_at, updated_at "
    "FROM flow_nodes ";

// The scan is by position, so its order must match the column list of kNodeSelect. Inputs has no
// column and keeps its default of 1.
FlowNode scanNode(const Row& r) {
  FlowNode n;
  std::string outputs;
  std::string params;
  r.scan(n.ID, n.Key, n.Name, n.Description, n.Color, outputs, params, n.Code, n.CreatedAt,
         n.UpdatedAt);
  // A list that cannot be read counts as no outputs.
  try {
    json::decode(outputs, n.Outputs);
  } catch (const std::exception&) {
    // Drops whatever was decoded before the failure, so no partial list gets out.
    n.Outputs.clear();
  }
  // A text that does not read (or is null) counts as no parameters, so that
  // every answer holds a list.
  boost::system::error_code ec;
  const boost::json::value v = json::parse(params, ec);
  // The stored text itself is kept rather than an encoding of the parsed value, which leaves the
  // order of its keys untouched.
  n.Params.text = !ec && !v.is_null() ? std::move(params) : "[]";
  return n;
}

std::string outputsText(const FlowNode& n) { return json::encode(n.Outputs); }

// Both "" and "null" become "[]", in the row and, through the callers, in the record.
std::string paramsText(const FlowNode& n) {
  return n.Params.text.empty() || n.Params.text == "null" ? "[]" : n.Params.text;
}

}  // namespace

std::vector<FlowNode> Store::ListFlowNodes() {
  std::vector<FlowNode> out;
  for (const Row& r : query(std::string(kNodeSelect) + "ORDER BY name COLLATE NOCASE, id")) {
    out.push_back(scanNode(r));
  }
  return out;
}

std::optional<FlowNode> Store::FindFlowNode(std::int64_t id) {
  const auto row = findRow(std::string(kNodeSelect) + "WHERE id = ?", id);
  if (!row) return std::nullopt;
  return scanNode(*row);
}

FlowNode Store::GetFlowNode(std::int64_t id) { return found(FindFlowNode(id)); }

std::optional<FlowNode> Store::FindFlowNodeByKey(std::string_view key) {
  const auto row = findRow(std::string(kNodeSelect) + "WHERE key = ?", key);
  if (!row) return std::nullopt;
  return scanNode(*row);
}

FlowNode Store::GetFlowNodeByKey(std::string_view key) { return found(FindFlowNodeByKey(key)); }

void Store::CreateFlowNode(FlowNode& n) {
  const std::int64_t ms = nowMS();
  // One clock reading serves both units: 1700000000123 ms gives created_at 1700000000 and
  // updated_at 1700000000123.
  const std::int64_t s = ms / 1000;
  ExecResult r;
  try {
    r = exec(
        "INSERT INTO flow_nodes (key, name, description, color, outputs, params, code, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        n.Key, n.Name, n.Description, n.Color, outputsText(n), paramsText(n), n.Code, s, ms);
  } catch (const std::exception& e) {
    // Only a broken unique constraint means a taken key; other failures pass on unchanged.
    if (sqliteCode(e) == SQLITE_CONSTRAINT_UNIQUE) throw KeyTakenError();
    throw;
  }
  n.ID = r.lastInsertId;
  n.Inputs = 1;
  n.Params.text = paramsText(n);
  n.CreatedAt = s;
  n.UpdatedAt = ms;
}

// The stamp check and the write share one transaction, so no other change can slip in between. The
// key and created_at are not written, whatever the record holds.
void Store::UpdateFlowNode(FlowNode& n, std::int64_t base) {
  Tx tx(*this);
  const std::int64_t stamp =
      stampChange(tx, "SELECT updated_at FROM flow_nodes WHERE id = ?", n.ID, base);
  tx.exec(
      "UPDATE flow_nodes SET name = ?, description = ?, color = ?, outputs = ?, params = ?, "
      "code = ?, updated_at = ? WHERE id = ?",
      n.Name, n.Description, n.Color, outputsText(n), paramsText(n), n.Code, stamp, n.ID);
  tx.commit();
  n.Params.text = paramsText(n);
  n.UpdatedAt = stamp;
}

void Store::DeleteFlowNode(std::int64_t id) {
  affected(exec("DELETE FROM flow_nodes WHERE id = ?", id));
}

}  // namespace velmora::store
