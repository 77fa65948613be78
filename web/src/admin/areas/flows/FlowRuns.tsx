// The run log of one workflow, whose runs open with what their stored record
// keeps: the facts of the run and its logs (the path a run took is shown only
// by the test run in the graph editor, which draws it on the canvas).
import { useState } from "react";
import { useSession } from "../../context";
import { useLoad } from "../../useLoad";
import { Button, Dialog, ErrorNotice, Notice, Spinner } from "../../components/ui";
import { Table } from "../../components/Table";
import { Ago } from "../../components/Ago";
import { LogList, type LogEntry } from "../../components/LogList";
import { durationText, nodesPassed, statusClass, triggerText, type FlowRun } from "./flows";
import "./Workflows.css";

export function RunsSection({ flowID }: { flowID: number }) {
  const { api } = useSession();
  const { data: runs, error } = useLoad(() => api.get<FlowRun[]>(`/flows/${flowID}/runs`), [api, flowID]);
  const [open, setOpen] = useState<FlowRun | null>(null);
  return (
    <section className="card" aria-labelledby="wf-runs">
      <h2 id="wf-runs">Runs</h2>
      <ErrorNotice error={error} />
      <Table
        label="Run log"
        items={runs}
        rowKey={(r) => r.id}
        placeholders={2}
        empty="No runs yet. They appear here once a submission starts the workflow or you test it."
        columns={[
          {
            key: "status",
            header: "Status",
            cell: (r) => (
              <>
                <span className={statusClass(r.status)}>{r.status}</span>
                {r.error && <span className="cell-sub wf-error-line">{r.error}</span>}
              </>
            ),
          },
          {
            key: "trigger",
            header: "Trigger",
            cell: (r) => (
              <>
                {triggerText(r.trigger)}
                {r.attempt > 0 && <span className="cell-sub">Attempt {r.attempt + 1}</span>}
              </>
            ),
          },
          { key: "started", header: "Started", cell: (r) => <Ago ms={r.started_at} /> },
          { key: "duration", header: "Duration", className: "num", cell: (r) => durationText(r.duration_ms) },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (r) => (
              <Button kind="ghost" onClick={() => setOpen(r)} aria-label={`Open run ${r.id}`}>
                Open
              </Button>
            ),
          },
        ]}
      />
      {runs !== null && runs.length >= 100 && <p className="muted wf-note">The newest 100 runs are shown.</p>}
      {open && <RunDialog flowID={flowID} run={open} onClose={() => setOpen(null)} />}
    </section>
  );
}

function RunDialog({ flowID, run, onClose }: { flowID: number; run: FlowRun; onClose: () => void }) {
  const { api } = useSession();
  const { data, error } = useLoad(() => api.get<FlowRun>(`/flows/${flowID}/runs/${run.id}`), [api, flowID, run.id]);
  const logs = data?.logs ?? [];
  return (
    <Dialog title={`Run ${run.id}`} onClose={onClose} wide>
      <div className="dialog-body stack">
        <ErrorNotice error={error} />
        <RunFacts run={data ?? run} />
        {data === null && error === null ? (
          <Spinner />
        ) : (
          <>
            <p className="muted wf-note">
              A run’s record keeps its logs, not the path it took: the nodes below are those that wrote to the log,
              in the order they first did. Others may have run without writing anything.
            </p>
            <h3>Nodes that wrote to the log</h3>
            <PassedList logs={logs} />
            <h3>Logs</h3>
            <LogList logs={logs} />
          </>
        )}
      </div>
      <div className="dialog-foot">
        <Button onClick={onClose} data-autofocus>
          Close
        </Button>
      </div>
    </Dialog>
  );
}

function RunFacts({ run }: { run: FlowRun }) {
  return (
    <>
      <dl className="facts wf-facts">
        <dt>Status</dt>
        <dd>
          <span className={statusClass(run.status)}>{run.status}</span>
        </dd>
        <dt>Trigger</dt>
        <dd>{triggerText(run.trigger)}</dd>
        <dt>Started</dt>
        <dd>
          <Ago ms={run.started_at} />
        </dd>
        <dt>Duration</dt>
        <dd>{durationText(run.duration_ms)}</dd>
        {run.submission_id && (
          <>
            <dt>Submission</dt>
            <dd>
              <code>{run.submission_id}</code>
            </dd>
          </>
        )}
      </dl>
      {run.error && (
        <Notice kind="error">
          <code className="wf-pre">{run.error}</code>
        </Notice>
      )}
    </>
  );
}

/** The nodes a stored run's logs name, in the order they first wrote. */
function PassedList({ logs }: { logs: LogEntry[] }) {
  const passed = nodesPassed(logs);
  if (passed.length === 0) return <p className="muted">No node of this run wrote to its log.</p>;
  return (
    <ol className="wf-passed">
      {passed.map((p) => (
        <li key={p.node}>
          {p.label}
          {p.errors > 0 && <span className="wf-status wf-status-error">error</span>}
        </li>
      ))}
    </ol>
  );
}
