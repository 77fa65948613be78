// The record of a custom workflow node definition as the store and the API
// hand it around. The operations are methods of `Store` (store.hpp), defined
// in flownodes.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace velmora::store {

/// One custom node definition.
struct FlowNode {
  std::int64_t ID = 0;
  /// The key workflows name it by; never changed after creation.
  std::string Key;
  std::string Name;
  std::string Description;
  std::string Color;
  /// Always 1; not stored.
  std::int64_t Inputs = 1;
  std::vector<std::string> Outputs;
  /// The JSON list of parameter descriptions, "[]" when there are none. Kept
  /// as text: the keys of each description go in the order of its normal
  /// form, which a map would sort.
  json::Raw Params{"[]"};
  std::string Code;
  /// Unix seconds.
  std::int64_t CreatedAt = 0;
  /// The change stamp, Unix milliseconds.
  std::int64_t UpdatedAt = 0;
};

constexpr auto jsonFields(const FlowNode*) {
  using json::field;
  return std::tuple{field("id", &FlowNode::ID),
                    field("key", &FlowNode::Key),
                    field("name", &FlowNode::Name),
                    field("description", &FlowNode::Description),
                    field("color", &FlowNode::Color),
                    field("inputs", &FlowNode::Inputs),
                    field("outputs", &FlowNode::Outputs),
                    field("params", &FlowNode::Params),
                    field("code", &FlowNode::Code),
                    field("created_at", &FlowNode::CreatedAt),
                    field("updated_at", &FlowNode::UpdatedAt)};
}

}  // namespace velmora::store
