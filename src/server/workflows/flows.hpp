// The workflow administration area (flows.cpp, flownodes.cpp, runs.cpp): the answer of workflow
// errors and the bound on test runs, which run inside their request.
#pragma once

#include <atomic>
#include <exception>

#include "http/handler.hpp"

namespace velmora::server {

/// Answers an error of a workflow or custom node change: a stale change
/// stamp 409 "flow.conflict", an engine error 400 with its code and params,
/// another coded error by its code, a database failure 500
/// "common.internalError", anything else 400 "flow.invalid" with its text.
void flowError(http::Response& w, const std::exception_ptr& err);

/// How many test runs of workflows and custom nodes may run at once; each
/// holds its request and a script interpreter for up to 300 s.
inline constexpr int kMaxTestRuns = 4;

/// The test runs under way.
struct FlowTestState {
  std::atomic<int> running{0};
};

/// One place among the test runs, held for the run's length; `acquired` is
/// false when all were taken.
class testRunSlot {
 public:
  explicit testRunSlot(FlowTestState& s) : s_(s) {
    acquired = s_.running.fetch_add(1) < kMaxTestRuns;
  }
  ~testRunSlot() { s_.running.fetch_sub(1); }
  testRunSlot(const testRunSlot&) = delete;
  testRunSlot& operator=(const testRunSlot&) = delete;

  bool acquired = false;

 private:
  FlowTestState& s_;
};

/// Answers 503 "flow.testBusy" when all places of test runs are taken.
void testBusy(http::Response& w);

}  // namespace velmora::server
