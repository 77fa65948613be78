// The records of the workflow store: a stored workflow with its two computed
// counts, a job of the workflow queue and a row of the run log. The
// operations are methods of `Store` (store.hpp), defined in flows.cpp. Graphs
// and messages are JSON text that the store keeps as it is given.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace velmora::store {

/// One stored workflow.
struct Flow {
  std::int64_t ID = 0;
  std::string Name;
  std::string Description;
  bool Enabled = false;
  /// The workflow graph as stored (JSON name "flow"; a member cannot share
  /// its record's name).
  json::Raw Graph;
  /// Unix seconds.
  std::int64_t CreatedAt = 0;
  /// The change stamp, Unix milliseconds.
  std::int64_t UpdatedAt = 0;
  std::string UpdatedBy;
  /// Runs of the last 24 hours whose status is exactly "error".
  int Failed24h = 0;
  /// Jobs that are dead.
  int DeadJobs = 0;
};

constexpr auto jsonFields(const Flow*) {
  using json::field;
  return std::tuple{field("id", &Flow::ID),
                    field("name", &Flow::Name),
                    field("description", &Flow::Description),
                    field("enabled", &Flow::Enabled),
                    field("flow", &Flow::Graph, json::omitEmpty),
                    field("created_at", &Flow::CreatedAt),
                    field("updated_at", &Flow::UpdatedAt),
                    field("updated_by", &Flow::UpdatedBy),
                    field("failed_24h", &Flow::Failed24h),
                    field("dead_jobs", &Flow::DeadJobs)};
}

/// One stored job of the workflow queue; times in Unix milliseconds.
struct FlowJob {
  std::string ID;
  std::int64_t FlowID = 0;
  std::string Node;
  json::Raw Msg;
  int Attempt = 0;
  std::int64_t NextAt = 0;
  std::int64_t CreatedAt = 0;
  std::string LastError;
  bool Dead = false;
  std::int64_t DeadAt = 0;
};

constexpr auto jsonFields(const FlowJob*) {
  using json::field;
  return std::tuple{field("id", &FlowJob::ID),
                    field("flow_id", &FlowJob::FlowID),
                    field("node", &FlowJob::Node),
                    field("msg", &FlowJob::Msg, json::omitEmpty),
                    field("attempt", &FlowJob::Attempt),
                    field("next_at", &FlowJob::NextAt),
                    field("created_at", &FlowJob::CreatedAt),
                    field("last_error", &FlowJob::LastError),
                    field("dead", &FlowJob::Dead),
                    field("dead_at", &FlowJob::DeadAt)};
}

/// One row of the run log; times in Unix milliseconds.
struct FlowRun {
  std::int64_t ID = 0;
  std::int64_t FlowID = 0;
  std::string JobID;
  std::string Trigger;
  std::string SubmissionID;
  /// "ok", "error", "retry" or "dead".
  std::string Status;
  std::string Error;
  int Attempt = 0;
  /// The run's log entries as a JSON list; "" reads as "[]".
  json::Raw Logs;
  std::int64_t StartedAt = 0;
  std::int64_t DurationMS = 0;
};

constexpr auto jsonFields(const FlowRun*) {
  using json::field;
  return std::tuple{field("id", &FlowRun::ID),
                    field("flow_id", &FlowRun::FlowID),
                    field("job_id", &FlowRun::JobID, json::omitEmpty),
                    field("trigger", &FlowRun::Trigger),
                    field("submission_id", &FlowRun::SubmissionID, json::omitEmpty),
                    field("status", &FlowRun::Status),
                    field("error", &FlowRun::Error, json::omitEmpty),
                    field("attempt", &FlowRun::Attempt),
                    field("logs", &FlowRun::Logs, json::omitEmpty),
                    field("started_at", &FlowRun::StartedAt),
                    field("duration_ms", &FlowRun::DurationMS)};
}

}  // namespace velmora::store
