// The mark of a live run in its context: what the run's "form-answer" node
// answers into, and how the workflow engine's binding tells a run that a
// visitor waits for (it gets a shorter time limit) from any other. Kept
// apart from live.hpp so that the binding needs nothing else of live calls.
#pragma once

#include <memory>

namespace velmora::server {

class answerBox;

/// The context value of a live run: its answer box (live.hpp). A run without
/// it has no visitor waiting.
struct answerKey {
  std::shared_ptr<answerBox> box;
};

}  // namespace velmora::server
