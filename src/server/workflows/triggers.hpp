// The trigger index (triggers.cpp): the start nodes of the switched-on
// workflows by start kind and by the form, date finding or booking page they
// name. Form fetches, submissions, partial saves, live calls and the scan for
// abandoned forms read it instead of listing and parsing every workflow. It
// is built from the store and built again once the store's generation of the
// workflows has moved, so a save, switch or delete is seen by the next event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"
#include "workflows/graph.hpp"

namespace velmora::server {

/// Calls `visit` with every node of every workflow of `flows` whose graph
/// parses, in list and graph order; a graph that does not parse is skipped.
void forEachFlowNode(const std::vector<store::Flow>& flows,
                     const std::function<void(const store::Flow&, const workflows::Node&)>& visit);

/// One start node of a switched-on workflow.
struct triggerNode {
  /// The workflow's id, and the same as decimal text (as the queue names it).
  std::int64_t flowID = 0;
  std::string flow;
  workflows::Node node;
};

/// The start nodes of a list of switched-on workflows, read-only once built.
class TriggerIndex {
 public:
  /// Indexes the start nodes of `flows` (switched-on workflows in list
  /// order); a graph that does not parse gives none.
  explicit TriggerIndex(const std::vector<store::Flow>& flows);

  /// The start nodes of `kind` whose form, date finding or page setting is
  /// exactly `key`, in list and graph order.
  std::vector<const triggerNode*> named(std::string_view kind, std::string_view key) const;
  /// The start nodes of `kind` whose setting is `key` or empty (every form),
  /// in list and graph order.
  std::vector<const triggerNode*> matching(std::string_view kind, std::string_view key) const;
  /// Every start node of `kind`, in list and graph order.
  std::vector<const triggerNode*> ofKind(std::string_view kind) const;

 private:
  // Positions in `nodes_` by kind and setting, each list rising.
  using Positions = std::vector<std::size_t>;
  const Positions* positions(std::string_view kind, std::string_view key) const;
  std::vector<const triggerNode*> at(const Positions& p) const;

  std::vector<triggerNode> nodes_;
  std::map<std::string, std::map<std::string, Positions, std::less<>>, std::less<>> byKind_;
};

/// The server's trigger index with the store generation it was built at.
struct TriggerState {
  /// Guards `index` and `generation`; held only to read or swap them.
  std::mutex mu;
  std::shared_ptr<const TriggerIndex> index;
  std::uint64_t generation = 0;
  /// Held while building, so that events after one change build once.
  std::mutex buildMu;
};

}  // namespace velmora::server
