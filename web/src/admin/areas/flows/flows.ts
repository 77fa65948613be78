// The records of the workflow screens as the server answers them, and the
// small pure steps the screens take with them: durations in words, the labels
// of a graph's nodes, the rows of a run's trace, the JSON a person types.
import type { LogEntry } from "../../components/LogList";

/** A workflow as listed; the list leaves the graph out. */
export interface FlowItem {
  id: number;
  name: string;
  description: string;
  enabled: boolean;
  created_at: number;
  /** The change stamp, Unix milliseconds. */
  updated_at: number;
  updated_by: string;
  failed_24h: number;
  dead_jobs: number;
}

/** One graph node as the page needs it. */
export interface GraphNode {
  id: string;
  type: string;
  name?: string;
}

export interface Graph {
  nodes: GraphNode[] | null;
  wires: unknown[] | null;
}

/** One workflow with its graph. */
export interface Flow extends FlowItem {
  flow?: Graph;
}

/** One run of the run log; times in Unix milliseconds. The list leaves the logs out. */
export interface FlowRun {
  id: number;
  flow_id: number;
  job_id?: string;
  trigger: string;
  submission_id?: string;
  status: string;
  error?: string;
  attempt: number;
  logs?: LogEntry[];
  started_at: number;
  duration_ms: number;
}

/** A waiting or dead job of the queue; its message is never shown. */
export interface FlowJob {
  id: string;
  flow_id: number;
  node: string;
  attempt: number;
  next_at: number;
  created_at: number;
  last_error: string;
  dead: boolean;
  dead_at: number;
}

export interface StoreEntry {
  key: string;
  value: unknown;
}

/** A duration in words: milliseconds below a second, then seconds, then minutes. */
export function durationText(ms: number): string {
  if (ms < 1000) return `${Math.max(0, Math.floor(ms))} ms`;
  if (ms < 60000) {
    const s = ms / 1000;
    return `${s < 10 ? s.toFixed(1) : Math.floor(s)} s`;
  }
  const mins = Math.floor(ms / 60000);
  const secs = Math.floor((ms % 60000) / 1000);
  return secs === 0 ? `${mins} min` : `${mins} min ${secs} s`;
}

/** What started a run, in words. */
export function triggerText(trigger: string): string {
  const known: Record<string, string> = {
    test: "Test",
    submission: "Submission",
    partial: "Partial save",
    abandoned: "Abandoned",
    filling: "While filling",
    "submission-changed": "Submission changed",
  };
  return known[trigger] ?? trigger;
}

/** The badge colour of a run's status. */
export function statusClass(status: string): string {
  if (status === "ok") return "wf-status wf-status-ok";
  if (status === "error" || status === "dead") return "wf-status wf-status-error";
  return "wf-status wf-status-wait";
}

/** The labels of a graph's nodes by id: the node's name, else its kind. */
export function nodeLabels(graph: Graph | undefined): Map<string, string> {
  const labels = new Map<string, string>();
  for (const n of graph?.nodes ?? []) labels.set(n.id, n.name?.trim() || n.type);
  return labels;
}

/** A node's label for the screens: from the graph, else its id. */
export function labelOf(labels: Map<string, string>, id: string): string {
  return labels.get(id) ?? id;
}

/** The nodes a run's log names, in the order they first appear: the nodes it passed. */
export function nodesPassed(logs: LogEntry[]): { node: string; label: string; errors: number }[] {
  const out: { node: string; label: string; errors: number }[] = [];
  for (const l of logs) {
    if (l.node === "") continue;
    let n = out.find((x) => x.node === l.node);
    if (!n) {
      n = { node: l.node, label: l.label || l.node, errors: 0 };
      out.push(n);
    }
    if (l.level === "error") n.errors++;
  }
  return out;
}

/** A stored value as a short line of JSON. */
export function valueText(v: unknown, max = 200): string {
  const s = JSON.stringify(v) ?? "null";
  return s.length > max ? s.slice(0, max - 1) + "…" : s;
}

/** The state of a job in words. */
export function jobState(job: FlowJob, nowMs = Date.now()): string {
  if (job.dead) return "Dead";
  if (job.next_at <= nowMs) return job.attempt > 0 ? "Retrying now" : "Due now";
  return job.attempt > 0 ? `Retry ${job.attempt} waiting` : "Waiting";
}
