// The editor of one custom node definition: name and description, outputs
// with their labels, the parameters each use fills in, the script, and a test
// panel that runs the definition as it stands (saved or not) on a message.
// A save sends the change stamp it started from, so someone else's newer save
// is never overwritten unseen; unsaved edits are asked about before leaving.
import { useEffect, useId, useRef, useState } from "react";
import { conflictStamp } from "../../errors";
import { ApiError } from "../../api";
import { href } from "../../route";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { addLeaveGuard } from "../../leave";
import { CodeEditor } from "../../components/CodeEditor";
import { DeleteDialog } from "../../components/dialogs";
import { Button, ErrorNotice, Field, Form, Notice, PageHeader, SelectField, Spinner, TextAreaField } from "../../components/ui";
import { Ago } from "../../components/Ago";
import { LogList } from "../../components/LogList";
import { durationText } from "../flows/flows";
import {
  defaultParams,
  formOf,
  isDirty,
  maxOutputs,
  nodeBody,
  paramTypes,
  resizeOutputs,
  testBody,
  type CustomTest,
  type FlowNode,
  type NodeForm,
  type ParamForm,
} from "./flownodes";

function BackLink() {
  return (
    <a className="fn-back" href={href("/flow-nodes")}>
      ← All custom nodes
    </a>
  );
}

export function NodeEditor({ id }: { id: number | null }) {
  const { api } = useSession();
  const { data, error, reload } = useLoad(
    () => (id === null ? Promise.resolve(null) : api.get<FlowNode>(`/flow-nodes/${id}`)),
    [api, id],
  );
  if (id !== null && data === null) {
    return (
      <>
        <BackLink />
        <PageHeader title="Custom node" />
        {error === null ? <Spinner /> : <ErrorNotice error={error} />}
      </>
    );
  }
  // A new form for each stored version, so a reload after a save or a
  // conflict starts from what is stored.
  return <EditorForm key={data ? data.updated_at : "new"} stored={data} onReload={reload} />;
}

function EditorForm({ stored, onReload }: { stored: FlowNode | null; onReload: () => Promise<void> }) {
  const { api, toast } = useSession();
  const [form, setForm] = useState<NodeForm>(() => formOf(stored));
  const [key, setKey] = useState("");
  const [deleting, setDeleting] = useState(false);
  const save = useAction();
  const conflict = conflictStamp(save.error, "flow.conflict");
  const dirty = isDirty(form, stored) || key.trim() !== "";
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  useEffect(
    () => addLeaveGuard(() => (dirtyRef.current ? "The custom node has unsaved changes. Leave and lose them?" : null)),
    [],
  );
  const scriptError = save.error instanceof ApiError && save.error.code === "flow.invalid" ? save.error.message : "";
  const scriptErrorId = useId();

  const set =
    <K extends keyof NodeForm>(k: K) =>
    (v: NodeForm[K]) =>
      setForm((f) => ({ ...f, [k]: v }));

  const doSave = (base: number) =>
    void save.run(async () => {
      if (stored === null) {
        const body: Record<string, unknown> = nodeBody(form);
        if (key.trim() !== "") body.key = key.trim();
        const made = await api.post<FlowNode>("/flow-nodes", body);
        toast(`Custom node “${made.name}” created.`);
        dirtyRef.current = false;
        location.hash = href(`/flow-nodes/${made.id}`);
        return;
      }
      await api.put<FlowNode>(`/flow-nodes/${stored.id}`, { ...nodeBody(form), base_updated_at: base });
      toast("Custom node saved.");
      dirtyRef.current = false;
      await onReload();
    });

  return (
    <>
      <BackLink />
      <PageHeader
        title={stored === null ? "New custom node" : stored.name}
        description={
          stored === null ? (
            "The key that workflows use is derived from the name unless you give one; it never changes afterwards."
          ) : (
            <>
              Key <code>{stored.key}</code> · saved <Ago ms={stored.updated_at} />
              {dirty && <span className="badge badge-warn fn-unsaved">Not saved</span>}
            </>
          )
        }
        actions={
          <>
            {stored !== null && (
              <Button className="btn-danger-text" onClick={() => setDeleting(true)}>
                Delete
              </Button>
            )}
            <Button kind="primary" busy={save.busy} disabled={!dirty} onClick={() => doSave(stored?.updated_at ?? 0)}>
              {stored === null ? "Create custom node" : "Save"}
            </Button>
          </>
        }
      />
      {conflict !== null ? (
        <Notice kind="error">
          <p>
            Someone saved this custom node <Ago ms={conflict} />, after you opened it. Your edits are still here: load
            theirs in their place, or save yours over it.
          </p>
          <div className="notice-actions">
            <Button
              onClick={async () => {
                dirtyRef.current = false;
                await onReload();
              }}
            >
              Load theirs
            </Button>
            <Button kind="danger" onClick={() => doSave(conflict)}>
              Save mine over it
            </Button>
          </div>
        </Notice>
      ) : (
        scriptError === "" && <ErrorNotice error={save.error} />
      )}
      <div className="fn-grid">
        <div className="fn-main">
          <section className="card stack" aria-labelledby="fn-def">
            <h2 id="fn-def">Definition</h2>
            <Field label="Name" value={form.name} onChange={set("name")} autoComplete="off" />
            {stored === null && (
              <Field
                label="Key (optional)"
                value={key}
                onChange={setKey}
                mono
                autoComplete="off"
                hint="Lowercase letters, digits and dashes. Left empty, it is made from the name."
              />
            )}
            <TextAreaField
              label="Description"
              value={form.description}
              onChange={set("description")}
              rows={2}
              hint="Shown in the palette of the workflow editor."
            />
            <Field
              label="Colour (optional)"
              value={form.color}
              onChange={set("color")}
              mono
              autoComplete="off"
              placeholder="#f472b6"
              hint="A “#” and 3 to 8 hexadecimal digits; the node's colour in the graph."
            />
          </section>
          <OutputsCard outputs={form.outputs} onChange={set("outputs")} />
          <ParamsCard params={form.params} onChange={set("params")} />
          <section className="card stack" aria-labelledby="fn-script">
            <h2 id="fn-script">Script</h2>
            <p className="muted">
              The body of a function that gets <code>msg</code> and returns it, or one message per output as a list (
              <code>null</code> sends nothing). Parameters are <code>config.name</code>; <code>node.warn()</code> writes
              to the run's log.
            </p>
            <CodeEditor
              value={form.code}
              onChange={(v) => {
                set("code")(v);
                // The refusal was of the text before this edit.
                if (scriptError) save.setError(null);
              }}
              language="javascript"
              label="Script"
              describedBy={scriptError ? scriptErrorId : undefined}
              invalid={scriptError !== ""}
              minHeight="16rem"
            />
            {scriptError && (
              <p className="field-error" id={scriptErrorId} role="alert">
                {scriptError}
              </p>
            )}
          </section>
        </div>
        <TestPanel form={form} />
      </div>
      {deleting && stored && (
        <DeleteNodeDialog
          node={stored}
          onClose={() => setDeleting(false)}
          onDone={async () => {
            dirtyRef.current = false;
            location.hash = href("/flow-nodes");
          }}
        />
      )}
    </>
  );
}

function OutputsCard({ outputs, onChange }: { outputs: string[]; onChange: (v: string[]) => void }) {
  return (
    <section className="card stack" aria-labelledby="fn-outputs">
      <h2 id="fn-outputs">Outputs</h2>
      <Field
        label="Number of outputs"
        type="number"
        min={0}
        max={maxOutputs}
        value={String(outputs.length)}
        onChange={(v) => onChange(resizeOutputs(outputs, Number(v) || 0))}
        hint={`From 0 to ${maxOutputs}. A script with several outputs returns a list with one message (or null) per output.`}
        className="fn-count"
      />
      {outputs.map((o, i) => (
        <Field
          key={i}
          label={`Label of output ${i + 1}`}
          value={o}
          onChange={(v) => onChange(outputs.map((x, k) => (k === i ? v : x)))}
          autoComplete="off"
        />
      ))}
    </section>
  );
}

const blankParam: ParamForm = { name: "", label: "", type: "text", default: "", options: "", help: "" };

/** The parameters of a definition; field types list theirs the same way. */
export function ParamsCard({
  params,
  onChange,
  empty = "No parameters. Each use of the node can fill in the ones you add.",
}: {
  params: ParamForm[];
  onChange: (v: ParamForm[]) => void;
  empty?: string;
}) {
  const change = (i: number, p: Partial<ParamForm>) => onChange(params.map((x, k) => (k === i ? { ...x, ...p } : x)));
  return (
    <section className="card stack" aria-labelledby="fn-params">
      <h2 id="fn-params">Parameters</h2>
      {params.length === 0 && <p className="muted">{empty}</p>}
      {params.map((p, i) => (
        <fieldset key={i} className="fn-param">
          <legend>Parameter {i + 1}</legend>
          <div className="fn-param-grid">
            <Field
              label="Name"
              value={p.name}
              onChange={(v) => change(i, { name: v })}
              mono
              autoComplete="off"
              hint="Letters, digits and _; the script reads config.name."
            />
            <Field label="Label" value={p.label} onChange={(v) => change(i, { label: v })} autoComplete="off" />
            <SelectField label="Type" value={p.type} onChange={(v) => change(i, { type: v })} options={paramTypes} />
            {p.type === "checkbox" ? (
              <SelectField
                label="Default"
                value={p.default === "true" ? "true" : "false"}
                onChange={(v) => change(i, { default: v })}
                options={[
                  { value: "false", label: "Off" },
                  { value: "true", label: "On" },
                ]}
              />
            ) : (
              <Field
                label="Default"
                value={p.default}
                onChange={(v) => change(i, { default: v })}
                type={p.type === "number" ? "number" : "text"}
                autoComplete="off"
              />
            )}
          </div>
          {p.type === "select" && (
            <TextAreaField label="Choices" value={p.options} onChange={(v) => change(i, { options: v })} rows={3} hint="One per line." />
          )}
          <Field label="Help" value={p.help} onChange={(v) => change(i, { help: v })} autoComplete="off" />
          <div>
            <Button kind="ghost" className="btn-danger-text" onClick={() => onChange(params.filter((_, k) => k !== i))}>
              Remove parameter {i + 1}
            </Button>
          </div>
        </fieldset>
      ))}
      <div>
        <Button icon="plus" onClick={() => onChange([...params, { ...blankParam }])}>
          Add parameter
        </Button>
      </div>
    </section>
  );
}

function TestPanel({ form }: { form: NodeForm }) {
  const { api } = useSession();
  const [msg, setMsg] = useState('{\n  "payload": {}\n}\n');
  const [params, setParams] = useState(() => JSON.stringify(defaultParams(form), null, 2));
  const [fieldError, setFieldError] = useState<{ field: "msg" | "params"; error: string } | null>(null);
  const [result, setResult] = useState<CustomTest | null>(null);
  const { busy, error, run } = useAction();
  const msgErr = useId();
  const paramsErr = useId();
  // A definition that does not compile is refused before it runs: its error
  // belongs to the result, beside the outputs it did not make.
  const refused = error instanceof ApiError && error.status === 400 && error.code === "flow.invalid" ? error.message : "";

  const submit = () => {
    const made = testBody(form, msg, params);
    if ("error" in made) {
      setFieldError(made);
      return;
    }
    setFieldError(null);
    setResult(null);
    void run(async () => {
      setResult(await api.post<CustomTest>("/flow-nodes/test", made.body));
    });
  };

  return (
    <section className="card stack fn-test" aria-labelledby="fn-test">
      <h2 id="fn-test">Test</h2>
      <p className="muted">
        Runs the definition as it stands, saved or not. A test is real: mails are sent and requests are made.
      </p>
      <Form className="stack" onSubmit={submit}>
        <div className="field">
          <span className="wf-field-label">Message (JSON)</span>
          <CodeEditor
            value={msg}
            onChange={setMsg}
            language="json"
            label="Message (JSON)"
            invalid={fieldError?.field === "msg"}
            describedBy={fieldError?.field === "msg" ? msgErr : undefined}
            minHeight="6rem"
          />
          {fieldError?.field === "msg" && (
            <p className="field-error" id={msgErr}>
              {fieldError.error}
            </p>
          )}
        </div>
        <div className="field">
          <span className="wf-field-label">Parameter values (JSON)</span>
          <CodeEditor
            value={params}
            onChange={setParams}
            language="json"
            label="Parameter values (JSON)"
            invalid={fieldError?.field === "params"}
            describedBy={fieldError?.field === "params" ? paramsErr : undefined}
            minHeight="4rem"
          />
          {fieldError?.field === "params" && (
            <p className="field-error" id={paramsErr}>
              {fieldError.error}
            </p>
          )}
        </div>
        <div>
          <Button kind="primary" type="submit" busy={busy}>
            Run test
          </Button>
        </div>
      </Form>
      {refused === "" && <ErrorNotice error={error} />}
      {(result || refused) && (
        <div className="fn-result" role="status" aria-label="Test result">
          {refused ? (
            <Notice kind="error">
              The script cannot run: <code className="wf-pre">{refused}</code>
            </Notice>
          ) : result!.status === "ok" ? (
            <Notice kind="success">Ran without error in {durationText(result!.duration_ms)}.</Notice>
          ) : (
            <Notice kind="error">
              The script failed: <code className="wf-pre">{result!.error}</code>
            </Notice>
          )}
          {result && result.outputs.length > 0 && (
            <>
              <h3>Outputs</h3>
              <ol className="fn-outputs">
                {result.outputs.map((o, i) => (
                  <li key={i}>
                    <span className="muted">{form.outputs[i] || `Output ${i + 1}`}</span>
                    <code className="wf-pre">{o === "" ? "(nothing sent)" : o}</code>
                  </li>
                ))}
              </ol>
            </>
          )}
          {result && (
            <>
              <h3>Logs</h3>
              <LogList logs={result.logs} />
            </>
          )}
        </div>
      )}
    </section>
  );
}

export function DeleteNodeDialog({
  node,
  onClose,
  onDone,
}: {
  node: FlowNode;
  onClose: () => void;
  onDone: () => Promise<void>;
}) {
  return (
    <DeleteDialog
      title={`Delete “${node.name}”?`}
      text="Workflows can no longer use it. A custom node that a workflow still uses cannot be deleted."
      confirmLabel="Delete custom node"
      path={`/flow-nodes/${node.id}`}
      doneText={`Custom node “${node.name}” deleted.`}
      onClose={onClose}
      onDone={onDone}
    />
  );
}
