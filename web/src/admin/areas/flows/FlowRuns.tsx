// The runs of one workflow: a test run from a chosen start node with an own
// payload or an example one, with the nodes it passed and its logs; and the
// run log, whose runs open with their logs.
import { useId, useState } from "react";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { CodeEditor } from "../../components/CodeEditor";
import { Button, Dialog, ErrorNotice, Form, Notice, SelectField, ListRows, Spinner } from "../../components/ui";
import { startKinds } from "./editor/model";
import { Ago } from "../../components/Ago";
import { LogList, type LogEntry } from "../../components/LogList";
import {
  durationText,
  labelOf,
  nodesPassed,
  readJSONText,
  statusClass,
  triggerText,
  type Flow,
  type FlowRun,
  type TestRunAnswer,
  type TraceEntry,
} from "./flows";
import "./Workflows.css";

// The traces of test runs made on this page, by run id: the run log keeps
// only the logs, so a trace can be shown again only while the page is open.
const traces = new Map<number, TraceEntry[]>();

export function TestRunCard({ flow, labels, onRan }: { flow: Flow; labels: Map<string, string>; onRan: () => void }) {
  const { api } = useSession();
  const starts = (flow.flow?.nodes ?? []).filter((n) => startKinds.has(n.type));
  const [node, setNode] = useState("");
  const [payload, setPayload] = useState("");
  const [result, setResult] = useState<TestRunAnswer | null>(null);
  const [payloadError, setPayloadError] = useState("");
  const { busy, error, run } = useAction();
  const errorId = useId();

  const submit = () => {
    const read = readJSONText(payload);
    if (read.error !== undefined) {
      setPayloadError(`The payload is not JSON: ${read.error}`);
      return;
    }
    setPayloadError("");
    void run(async () => {
      const body: Record<string, unknown> = {};
      if (node !== "") body.node = node;
      if (read.value !== undefined) body.payload = read.value;
      const answer = await api.post<TestRunAnswer>(`/flows/${flow.id}/run`, body);
      traces.set(answer.run.id, answer.trace);
      setResult(answer);
      onRan();
    });
  };

  return (
    <section className="card" aria-labelledby="wf-test">
      <h2 id="wf-test">Test run</h2>
      <p className="muted wf-note">
        A test run is real: it sends its mails and makes its requests. Without a payload it takes the newest matching
        submission, or an empty example.
      </p>
      <Form className="stack" onSubmit={submit}>
        <ErrorNotice error={error} />
        <SelectField
          label="Start node"
          value={node}
          onChange={setNode}
          options={[
            { value: "", label: "The first start node" },
            ...starts.map((n) => ({ value: n.id, label: `${labelOf(labels, n.id)} (${n.id})` })),
          ]}
        />
        <div className="field">
          <span className="wf-field-label" id={`${errorId}-label`}>
            Payload (JSON, optional)
          </span>
          <CodeEditor
            value={payload}
            onChange={(v) => {
              setPayload(v);
              setPayloadError("");
            }}
            language="json"
            label="Payload (JSON, optional)"
            describedBy={payloadError ? errorId : undefined}
            invalid={payloadError !== ""}
            minHeight="6rem"
          />
          {payloadError && (
            <p className="field-error" id={errorId}>
              {payloadError}
            </p>
          )}
        </div>
        <div className="wf-buttons">
          <Button kind="primary" type="submit" busy={busy}>
            Run test
          </Button>
        </div>
      </Form>
      {result && (
        <div className="wf-result" role="status" aria-label="Test result">
          <RunFacts run={result.run} />
          <h3>Nodes passed</h3>
          <TraceList trace={result.trace} labels={labels} />
          <h3>Logs</h3>
          <LogList logs={result.run.logs ?? []} />
        </div>
      )}
    </section>
  );
}

export function RunsSection({ flowID, labels, version }: { flowID: number; labels: Map<string, string>; version: number }) {
  const { api } = useSession();
  const { data: runs, error } = useLoad(() => api.get<FlowRun[]>(`/flows/${flowID}/runs`), [api, flowID, version]);
  const [open, setOpen] = useState<FlowRun | null>(null);
  return (
    <section className="card" aria-labelledby="wf-runs">
      <h2 id="wf-runs">Runs</h2>
      <ErrorNotice error={error} />
      <div className="table-wrap">
        <table className="table">
          <thead>
            <tr>
              <th scope="col">Status</th>
              <th scope="col">Trigger</th>
              <th scope="col">Started</th>
              <th scope="col" className="num">
                Duration
              </th>
              <th scope="col">
                <span className="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            <ListRows items={runs} cells={5} empty="No runs yet. They appear here once a submission starts the workflow or you test it.">
              {(r) => (
                <tr key={r.id}>
                  <td>
                    <span className={statusClass(r.status)}>{r.status}</span>
                    {r.error && <span className="cell-sub wf-error-line">{r.error}</span>}
                  </td>
                  <td>
                    {triggerText(r.trigger)}
                    {r.attempt > 0 && <span className="cell-sub">Attempt {r.attempt + 1}</span>}
                  </td>
                  <td>
                    <Ago ms={r.started_at} />
                  </td>
                  <td className="num">{durationText(r.duration_ms)}</td>
                  <td className="cell-actions">
                    <Button kind="ghost" onClick={() => setOpen(r)} aria-label={`Open run ${r.id}`}>
                      Open
                    </Button>
                  </td>
                </tr>
              )}
            </ListRows>
          </tbody>
        </table>
      </div>
      {runs !== null && runs.length >= 100 && <p className="muted wf-note">The newest 100 runs are shown.</p>}
      {open && <RunDialog flowID={flowID} run={open} labels={labels} onClose={() => setOpen(null)} />}
    </section>
  );
}

function RunDialog({
  flowID,
  run,
  labels,
  onClose,
}: {
  flowID: number;
  run: FlowRun;
  labels: Map<string, string>;
  onClose: () => void;
}) {
  const { api } = useSession();
  const { data, error } = useLoad(() => api.get<FlowRun>(`/flows/${flowID}/runs/${run.id}`), [api, flowID, run.id]);
  const trace = traces.get(run.id);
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
            <h3>Nodes passed</h3>
            {trace ? <TraceList trace={trace} labels={labels} /> : <PassedList logs={logs} />}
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

/** The nodes a run passed, with what went in and what came out of each output. */
function TraceList({ trace, labels }: { trace: TraceEntry[]; labels: Map<string, string> }) {
  if (trace.length === 0) return <p className="muted">The run passed no node.</p>;
  return (
    <ol className="wf-trace">
      {trace.map((t, i) => (
        <li key={i} className={t.error ? "wf-trace-step is-error" : "wf-trace-step"}>
          <div className="wf-trace-head">
            <span className="wf-trace-node">{labelOf(labels, t.node)}</span>
            <span className="muted">{durationText(t.ms)}</span>
          </div>
          {t.error ? (
            <p className="wf-trace-error">
              Error: <code className="wf-pre">{t.error}</code>
            </p>
          ) : (
            (t.out ?? []).map((o, k) => (
              <div key={k} className="wf-trace-out">
                <span className="muted">{(t.out ?? []).length > 1 ? `Output ${k + 1}` : "Output"}</span>
                <code className="wf-pre">{o === "" ? "(nothing)" : o}</code>
              </div>
            ))
          )}
        </li>
      ))}
    </ol>
  );
}

/** The nodes a stored run's logs name; the trace itself is not kept. */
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
