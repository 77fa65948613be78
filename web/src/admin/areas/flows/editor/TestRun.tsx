// The test run of the graph on the canvas: a start node, and as its message a
// stored submission, a payload of one's own or the server's example. The run is
// real (mails go out, requests are made); its trace is drawn on the graph by
// the editor, its steps and log are listed here.
import { useEffect, useState } from "react";
import { useSession } from "../../../context";
import { useAction } from "../../../useAction";
import { CodeEditor } from "../../../components/CodeEditor";
import { LogList, type LogEntry } from "../../../components/LogList";
import { Button, ChoiceField, ErrorNotice, SelectField } from "../../../components/ui";
import { durationText } from "../flows";
import { isStart, nodeTitle, type CustomDef, type Graph, type TraceStep } from "./model";
import type { FormRef } from "./Settings";

export interface TestResult {
  run: { id: number; status: string; error?: string; logs?: LogEntry[]; duration_ms: number; submission_id?: string };
  trace: TraceStep[];
}

type Source = "submission" | "payload" | "example";

interface SubmissionItem {
  submission: { id: string; created_at: string; status: string };
  data: Record<string, unknown> | null;
}

function firstAnswer(data: Record<string, unknown> | null): string {
  if (!data) return "";
  for (const v of Object.values(data)) {
    if (typeof v === "string" && v.trim() !== "") return v.length > 40 ? `${v.slice(0, 40)}…` : v;
  }
  return "";
}

export function TestRun({
  flowID,
  graph,
  defs,
  forms,
  result,
  onResult,
}: {
  flowID: number;
  graph: Graph;
  defs: CustomDef[];
  forms: FormRef[];
  result: TestResult | null;
  onResult: (r: TestResult | null, error: unknown) => void;
}) {
  const { api } = useSession();
  const starts = graph.nodes.filter(isStart);
  const [start, setStart] = useState(starts[0]?.id ?? "");
  const [source, setSource] = useState<Source>("submission");
  const [payload, setPayload] = useState('{\n  "data": {}\n}');
  const [subs, setSubs] = useState<SubmissionItem[] | null>(null);
  const [sub, setSub] = useState("");
  const { busy, error, run } = useAction();

  const startNode = starts.find((n) => n.id === start) ?? starts[0];
  const formKey = startNode ? String(startNode.config.form ?? "") : "";
  const form = forms.find((f) => f.key === formKey) ?? (formKey === "" ? forms[0] : undefined);

  useEffect(() => {
    setSubs(null);
    setSub("");
    if (!form) return;
    let live = true;
    const status = startNode?.type === "partial" || startNode?.type === "abandoned" ? "partial" : "complete";
    api.get<{ items: SubmissionItem[] }>(`/forms/${form.id}/submissions?limit=25&status=${status}`).then(
      (p) => {
        if (!live) return;
        setSubs(p.items);
        setSub(p.items[0]?.submission.id ?? "");
      },
      () => live && setSubs([]),
    );
    return () => {
      live = false;
    };
  }, [api, form, startNode?.type]);

  const go = () =>
    void run(async () => {
      const body: Record<string, unknown> = { node: startNode?.id ?? "", flow: graph };
      if (source === "payload") {
        try {
          body.payload = JSON.parse(payload);
        } catch (e) {
          throw new Error(`The payload is no valid JSON: ${e instanceof Error ? e.message : String(e)}`);
        }
      } else if (source === "submission") {
        if (sub === "") throw new Error("Choose a submission, or run with another message.");
        body.submission = sub;
      }
      onResult(null, null);
      try {
        onResult(await api.post<TestResult>(`/flows/${flowID}/run`, body), null);
      } catch (e) {
        onResult(null, e);
        throw e;
      }
    });

  if (starts.length === 0) return <p className="field-hint">Add a start node to test the workflow.</p>;
  const titleOf = (id: string) => {
    const n = graph.nodes.find((x) => x.id === id);
    return n ? nodeTitle(n, defs) : id;
  };

  return (
    <div className="fe-test">
      <p className="field-hint">The test is real: mails are sent, requests made and connected systems written to.</p>
      <SelectField label="Start node" value={startNode?.id ?? ""} onChange={setStart} options={starts.map((n) => ({ value: n.id, label: `${nodeTitle(n, defs)} (${n.id})` }))} />
      <ChoiceField<Source>
        legend="Message"
        value={source}
        onChange={setSource}
        options={[
          { value: "submission", label: "A stored submission", hint: form ? `Of the form ${form.name}.` : "The start node's form has none." },
          { value: "payload", label: "A payload of my own", hint: "JSON, as msg.payload." },
          { value: "example", label: "The example payload", hint: "The newest fitting submission, or an example the server makes." },
        ]}
      />
      {source === "submission" &&
        (subs === null ? (
          <p className="field-hint">Loading submissions…</p>
        ) : (
          <SelectField
            label="Submission"
            value={sub}
            onChange={setSub}
            options={
              subs.length === 0
                ? [{ value: "", label: "No submissions yet" }]
                : subs.map((s) => ({ value: s.submission.id, label: `${s.submission.created_at.replace("T", " ").slice(0, 16)} ${firstAnswer(s.data)}`.trim() }))
            }
          />
        ))}
      {source === "payload" && (
        <div className="field">
          <CodeEditor value={payload} onChange={setPayload} language="json" label="Payload of the test run" minHeight="8rem" />
        </div>
      )}
      <Button kind="primary" busy={busy} onClick={go}>
        Run test
      </Button>
      <ErrorNotice error={error} />
      {result && (
        <div className="fe-result" aria-live="polite">
          <p className={result.run.status === "ok" ? "badge badge-accent" : "badge badge-danger"} role="status">
            {result.run.status === "ok" ? "Run succeeded" : "Run failed"} in {durationText(result.run.duration_ms)}
          </p>
          {result.run.error && <p className="field-error">{result.run.error}</p>}
          <h2>Steps</h2>
          <ol className="fe-trace">
            {result.trace.map((s, i) => (
              <li key={i}>
                <strong>{titleOf(s.node)}</strong> <span className="field-hint">{durationText(s.ms)}</span>
                {s.error && <p className="field-error">{s.error}</p>}
                {s.out && s.out.length > 0 && (
                  <details>
                    <summary>Outputs of {titleOf(s.node)}</summary>
                    {s.out.map((o, j) => (
                      <div key={j}>
                        <span className="field-hint">Output {j + 1}{o === "" ? ": nothing sent" : ""}</span>
                        {o !== "" && (
                          <pre className="fe-pre" tabIndex={0} aria-label={`Output ${j + 1} of ${titleOf(s.node)}`}>
                            {o}
                          </pre>
                        )}
                      </div>
                    ))}
                  </details>
                )}
              </li>
            ))}
          </ol>
          <h2>Log</h2>
          <LogList logs={result.run.logs ?? []} />
        </div>
      )}
    </div>
  );
}
