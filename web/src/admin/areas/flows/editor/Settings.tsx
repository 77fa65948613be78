// The settings of the selected node, in the terms of its kind: the rules of a
// switch, the parts of a web request or a mail, the code of a function, the
// parameters of a custom node, and for the connection kinds the connection,
// then its collection or table, then the fields from the live schema. Below
// them, the wires of each output, so that a graph can be wired without a
// pointer too.
import { useEffect, useState, type ReactNode } from "react";
import { useSession } from "../../../context";
import { CodeEditor } from "../../../components/CodeEditor";
import { Button, CheckField, Field, SelectField, TextAreaField } from "../../../components/ui";
import {
  kindOf,
  nodeTitle,
  operators,
  outputCount,
  outputLabels,
  isStart,
  type Config,
  type CustomDef,
  type Graph,
  type GraphNode,
  type NodeTrace,
} from "./model";

export interface FormRef {
  id: number;
  key: string;
  name: string;
}

export interface PollRef {
  id: number;
  name: string;
}

export interface BookingPageRef {
  id: number;
  name: string;
}

export interface ConnectionRef {
  id: string;
  type: string;
  name: string;
}

interface Props {
  node: GraphNode;
  graph: Graph;
  defs: CustomDef[];
  forms: FormRef[];
  polls: PollRef[];
  bookingPages: BookingPageRef[];
  connections: ConnectionRef[];
  problem: string | null;
  /** What the node did in the last test run, when it ran. */
  trace: NodeTrace | null;
  /** A change of the node; `key` names the setting so that typing in one box is one step of the history. */
  onChange: (n: GraphNode, key: string) => void;
  onWire: (out: number, to: string) => void;
  onUnwire: (out: number, to: string) => void;
  onDelete: () => void;
}

const placeholderHelp = (
  <>
    Placeholders put values of the message in: <code>{"{{ msg.payload.data.email }}"}</code> for one answer,{" "}
    <code>{"{{ msg.payload }}"}</code> for the whole payload as JSON.
  </>
);

const str = (v: unknown): string => (v === undefined || v === null ? "" : typeof v === "string" ? v : typeof v === "object" ? JSON.stringify(v) : String(v));
const obj = (v: unknown): Record<string, unknown> => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const list = (v: unknown): Config[] => (Array.isArray(v) ? v.filter((e): e is Config => e !== null && typeof e === "object") : []);

export function Settings({ node, graph, defs, forms, polls, bookingPages, connections, problem, trace, onChange, onWire, onUnwire, onDelete }: Props) {
  const kind = kindOf(node.type);
  const set = (key: string, value: unknown) => onChange({ ...node, config: { ...node.config, [key]: value } }, key);
  const c = node.config;

  return (
    <div className="fe-settings">
      <h2 className="fe-settings-title" tabIndex={-1}>
        {nodeTitle(node, defs)}
      </h2>
      <p className="field-hint">
        {kind.label} · id {node.id}
      </p>
      {problem && (
        <p className="field-error" role="alert">
          {problem}
        </p>
      )}
      {trace && <TraceOf node={node} trace={trace} defs={defs} />}
      <Field label="Name" hint={`Empty shows “${kind.label}”.`} value={node.name} onChange={(v) => onChange({ ...node, name: v }, "name")} />
      <KindSettings node={node} c={c} set={set} defs={defs} forms={forms} polls={polls} bookingPages={bookingPages} connections={connections} />
      <Wiring node={node} graph={graph} defs={defs} onWire={onWire} onUnwire={onUnwire} />
      <Button kind="danger" onClick={onDelete}>
        Delete node
      </Button>
    </div>
  );
}

function KindSettings({
  node,
  c,
  set,
  defs,
  forms,
  polls,
  bookingPages,
  connections,
}: {
  node: GraphNode;
  c: Config;
  set: (key: string, value: unknown) => void;
  defs: CustomDef[];
  forms: FormRef[];
  polls: PollRef[];
  bookingPages: BookingPageRef[];
  connections: ConnectionRef[];
}) {
  const formSelect = (every: boolean) => (
    <SelectField
      label="Form"
      value={str(c.form)}
      onChange={(v) => set("form", v)}
      options={[
        ...(every ? [{ value: "", label: "Every form" }] : [{ value: "", label: "Choose a form" }]),
        ...forms.map((f) => ({ value: f.key, label: `${f.name} (${f.key})` })),
        ...(str(c.form) !== "" && !forms.some((f) => f.key === str(c.form)) ? [{ value: str(c.form), label: `${str(c.form)} (unknown)` }] : []),
      ]}
    />
  );
  switch (node.type) {
    case "submission":
    case "submission-changed":
    case "partial":
      return formSelect(true);
    case "abandoned":
      return (
        <>
          {formSelect(true)}
          <Field label="Minutes without activity" type="number" min={1} max={10080} hint="1 to 10080 (a week)." value={str(c.minutes)} onChange={(v) => set("minutes", v === "" ? null : Number(v))} />
        </>
      );
    case "filling":
      return (
        <>
          {formSelect(false)}
          <SelectField label="Runs" value={str(c.on) === "field" ? "field" : "step"} onChange={(v) => set("on", v)} options={[{ value: "step", label: "After a step" }, { value: "field", label: "When a field changes" }]} />
          {str(c.on) === "field" ? (
            <Field label="Field key" mono value={str(c.field)} onChange={(v) => set("field", v)} />
          ) : (
            <Field label="Step id" mono value={str(c.step)} onChange={(v) => set("step", v)} />
          )}
          <Field label="Time limit in seconds" type="number" min={1} hint="Empty uses the server's limit." value={str(c.timeout)} onChange={(v) => set("timeout", v === "" ? null : Number(v))} />
        </>
      );
    case "poll-vote":
    case "poll-vote-changed":
    case "poll-fixed":
      return (
        <SelectField
          label="Date finding"
          value={str(c.poll)}
          onChange={(v) => set("poll", v)}
          options={[
            { value: "", label: "Every date finding" },
            ...polls.map((p) => ({ value: String(p.id), label: `${p.name} (#${p.id})` })),
            ...(str(c.poll) !== "" && !polls.some((p) => String(p.id) === str(c.poll)) ? [{ value: str(c.poll), label: `${str(c.poll)} (unknown)` }] : []),
          ]}
        />
      );
    case "booking-created":
    case "booking-moved":
    case "booking-cancelled":
      return (
        <SelectField
          label="Booking page"
          value={str(c.page)}
          onChange={(v) => set("page", v)}
          options={[
            { value: "", label: "Every booking page" },
            ...bookingPages.map((p) => ({ value: String(p.id), label: `${p.name} (#${p.id})` })),
            ...(str(c.page) !== "" && !bookingPages.some((p) => String(p.id) === str(c.page)) ? [{ value: str(c.page), label: `${str(c.page)} (unknown)` }] : []),
          ]}
        />
      );
    case "switch":
      return <SwitchSettings c={c} set={set} />;
    case "delay":
      return <Field label="Seconds" type="number" min={0} max={300} step="any" hint="0 to 300 seconds." value={str(c.seconds)} onChange={(v) => set("seconds", v === "" ? null : Number(v))} />;
    case "join":
      return (
        <>
          <Field label="Messages to collect" type="number" min={0} max={1000} hint="0 collects one per incoming wire." value={str(c.count)} onChange={(v) => set("count", v === "" ? 0 : Number(v))} />
          <SelectField label="Payload" value={str(c.mode) === "object" ? "object" : "array"} onChange={(v) => set("mode", v)} options={[{ value: "array", label: "A list of the payloads" }, { value: "object", label: "An object by topic" }]} />
        </>
      );
    case "debug":
      return <Field label="Value to log" mono hint="A path in the message; empty logs the payload, msg the whole message." value={str(c.property)} onChange={(v) => set("property", v)} />;
    case "form-answer":
      return (
        <>
          <Pairs legend="Values to set" keyLabel="Field key" valueLabel="Template" value={obj(c.values)} onChange={(v) => set("values", v)} />
          <Pairs legend="Errors to show" keyLabel="Field key" valueLabel="Error text" value={obj(c.errors)} onChange={(v) => set("errors", v)} />
          <Field label="Go to step" mono value={str(c.goto)} onChange={(v) => set("goto", v)} />
          <p className="field-hint">{placeholderHelp}</p>
        </>
      );
    case "http-request":
      return <RequestSettings c={c} set={set} />;
    case "mail":
      return (
        <>
          <Field label="To" hint="Addresses separated by commas; placeholders allowed." value={str(c.to)} onChange={(v) => set("to", v)} />
          <Field label="Reply to" value={str(c.replyTo)} onChange={(v) => set("replyTo", v)} />
          <Field label="Subject" value={str(c.subject)} onChange={(v) => set("subject", v)} />
          <TextAreaField label="Body" rows={8} hint="Empty sends the payload." value={str(c.body)} onChange={(v) => set("body", v)} />
          <CheckField label="The body is HTML" hint="Placeholder values are then escaped; three braces insert them as they are." checked={c.html === true} onChange={(v) => set("html", v)} />
          <p className="field-hint">{placeholderHelp}</p>
        </>
      );
    case "function":
      return (
        <>
          <Field label="Outputs" type="number" min={1} max={10} value={str(c.outputs ?? 1)} onChange={(v) => set("outputs", v === "" ? 1 : Number(v))} />
          <div className="field">
            <span className="fe-label" id={`code-${node.id}`}>
              Code
            </span>
            <p className="field-hint" id={`code-hint-${node.id}`}>
              The body of <code>function(msg)</code>: return the message, a list with one entry per output, or null.
            </p>
            <CodeEditor value={str(c.code)} onChange={(v) => set("code", v)} language="javascript" label="Code of the function" describedBy={`code-hint-${node.id}`} minHeight="12rem" />
          </div>
        </>
      );
    case "custom":
      return <CustomSettings c={c} set={set} defs={defs} />;
    case "cms-item":
    case "cms-file":
    case "tbu-record":
    case "tbu-file":
      return <ConnectionSettings node={node} c={c} set={set} connections={connections} />;
    default:
      return <p className="field-hint">This kind has no settings here.</p>;
  }
}

function SwitchSettings({ c, set }: { c: Config; set: (key: string, value: unknown) => void }) {
  const rules = list(c.rules);
  const setRules = (r: Config[]) => set("rules", r);
  return (
    <>
      <Field label="Value to test" mono hint="A path in the message, e.g. payload.data.topic; empty tests the whole message." value={str(c.property)} onChange={(v) => set("property", v)} />
      <fieldset className="fe-group">
        <legend>Rules (one output each)</legend>
        {rules.map((r, i) => {
          const op = operators.find((o) => o.op === r.op);
          return (
            <div className="fe-row" key={i}>
              <SelectField
                label={`Rule ${i + 1}`}
                value={str(r.op)}
                onChange={(v) => setRules(rules.map((x, j) => (j === i ? { ...x, op: v } : x)))}
                options={operators.map((o) => ({ value: o.op, label: o.label }))}
              />
              {(op?.value ?? true) && (
                <Field label={`Value of rule ${i + 1}`} value={str(r.value)} onChange={(v) => setRules(rules.map((x, j) => (j === i ? { ...x, value: v } : x)))} />
              )}
              <Button kind="ghost" icon="close" aria-label={`Remove rule ${i + 1}`} onClick={() => setRules(rules.filter((_, j) => j !== i))} />
            </div>
          );
        })}
        <Button icon="plus" disabled={rules.length >= 10} onClick={() => setRules([...rules, { op: "eq", value: "" }])}>
          Add rule
        </Button>
      </fieldset>
      <CheckField label="Check every rule" hint="Otherwise only the first rule that holds sends the message on." checked={c.all === true} onChange={(v) => set("all", v)} />
    </>
  );
}

function RequestSettings({ c, set }: { c: Config; set: (key: string, value: unknown) => void }) {
  const headers = list(c.headers);
  const body = str(c.body);
  return (
    <>
      <SelectField
        label="Method"
        value={str(c.method).toUpperCase() || "GET"}
        onChange={(v) => set("method", v)}
        options={["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"].map((m) => ({ value: m, label: m }))}
      />
      <Field label="Address" mono placeholder="https://example.org/hook" value={str(c.url)} onChange={(v) => set("url", v)} />
      <fieldset className="fe-group">
        <legend>Headers</legend>
        {headers.map((h, i) => (
          <div className="fe-row" key={i}>
            <Field label={`Header ${i + 1} name`} mono value={str(h.name)} onChange={(v) => set("headers", headers.map((x, j) => (j === i ? { ...x, name: v } : x)))} />
            <Field label={`Header ${i + 1} value`} value={str(h.value)} onChange={(v) => set("headers", headers.map((x, j) => (j === i ? { ...x, value: v } : x)))} />
            <Button kind="ghost" icon="close" aria-label={`Remove header ${i + 1}`} onClick={() => set("headers", headers.filter((_, j) => j !== i))} />
          </div>
        ))}
        <Button icon="plus" onClick={() => set("headers", [...headers, { name: "", value: "" }])}>
          Add header
        </Button>
      </fieldset>
      <SelectField
        label="Body"
        value={body === "none" || body === "custom" ? body : ""}
        onChange={(v) => set("body", v)}
        options={[
          { value: "", label: "The payload (none for GET, HEAD, DELETE)" },
          { value: "none", label: "No body" },
          { value: "custom", label: "A template of my own" },
        ]}
      />
      {body === "custom" && <TextAreaField label="Body template" mono rows={8} hint="JSON bodies get placeholder values as JSON." value={str(c.bodyTemplate)} onChange={(v) => set("bodyTemplate", v)} />}
      <SelectField
        label="Read the answer as"
        value={str(c.ret) === "json" || str(c.ret) === "text" ? str(c.ret) : ""}
        onChange={(v) => set("ret", v)}
        options={[
          { value: "", label: "By its content type" },
          { value: "json", label: "JSON" },
          { value: "text", label: "Text" },
        ]}
      />
      <CheckField label="Fail on an error status" hint="An answer with status 400 or above fails the node." checked={c.failOnError === true} onChange={(v) => set("failOnError", v)} />
      <p className="field-hint">{placeholderHelp}</p>
    </>
  );
}

function CustomSettings({ c, set, defs }: { c: Config; set: (key: string, value: unknown) => void; defs: CustomDef[] }) {
  const def = defs.find((d) => d.key === str(c.node));
  const params = obj(c.params);
  if (!def) return <p className="field-error">The custom node “{str(c.node)}” does not exist (anymore).</p>;
  const setParam = (name: string, v: unknown) => set("params", { ...params, [name]: v });
  const count = Math.min(10, Math.max(0, Number(c.outputs ?? 1) || 0));
  return (
    <>
      {def.description && <p className="field-hint">{def.description}</p>}
      {count !== def.outputs.length && (
        <div className="fe-group">
          <p className="field-hint">
            The definition now has {def.outputs.length} output{def.outputs.length === 1 ? "" : "s"}, this node {count}. Only the node's outputs can be wired.
          </p>
          <Button onClick={() => set("outputs", def.outputs.length)}>Take over the definition's outputs</Button>
        </div>
      )}
      {def.params.map((p) => {
        const label = p.label || p.name;
        const v = params[p.name] ?? p.default ?? null;
        switch (p.type) {
          case "checkbox":
            return <CheckField key={p.name} label={label} hint={p.help} checked={v === true || v === "true"} onChange={(x) => setParam(p.name, x)} />;
          case "select":
            return (
              <SelectField
                key={p.name}
                label={label}
                hint={p.help}
                value={str(v)}
                onChange={(x) => setParam(p.name, x)}
                options={[{ value: "", label: "—" }, ...(p.options ?? []).map((o) => ({ value: str(o), label: str(o) }))]}
              />
            );
          case "textarea":
            return <TextAreaField key={p.name} label={label} hint={p.help} rows={5} value={str(v)} onChange={(x) => setParam(p.name, x)} />;
          case "number":
            return <Field key={p.name} label={label} hint={p.help} inputMode="decimal" value={str(v)} onChange={(x) => setParam(p.name, x)} />;
          default:
            return <Field key={p.name} label={label} hint={p.help} value={str(v)} onChange={(x) => setParam(p.name, x)} />;
        }
      })}
      {def.params.some((p) => p.type === "text" || p.type === "textarea") && <p className="field-hint">{placeholderHelp}</p>}
    </>
  );
}

interface Schema {
  collections?: { slug: string; name: string; fields: { name: string; label: string; type: string; required: boolean }[] }[];
  tables?: { id: string; name: string; schema: string; source: string }[];
  folders?: { id: number | string; name?: string; parent_id?: number | null }[];
}

interface Column {
  id: string;
  name: string;
  type: string;
  kind: string;
  pk: boolean;
  required: boolean;
}

function ConnectionSettings({ node, c, set, connections }: { node: GraphNode; c: Config; set: (key: string, value: unknown) => void; connections: ConnectionRef[] }) {
  const { api } = useSession();
  const product = node.type.startsWith("cms-") ? "pagewell" : "tabulo";
  const mine = connections.filter((x) => x.type === product);
  const conn = str(c.connection);
  const [schema, setSchema] = useState<Schema | null>(null);
  const [columns, setColumns] = useState<Column[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [columnsFailure, setColumnsFailure] = useState<string | null>(null);

  useEffect(() => {
    setSchema(null);
    setFailure(null);
    if (conn === "") return;
    let live = true;
    api.get<Schema>(`/connections/${encodeURIComponent(conn)}/schema`).then(
      (s) => live && setSchema(s),
      (e: unknown) => live && setFailure(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      live = false;
    };
  }, [api, conn]);

  const table = str(c.table);
  useEffect(() => {
    setColumns(null);
    setColumnsFailure(null);
    if (node.type !== "tbu-record" || conn === "" || table === "") return;
    let live = true;
    api.get<{ columns: Column[] }>(`/connections/${encodeURIComponent(conn)}/tables/${encodeURIComponent(table)}`).then(
      (r) => live && setColumns(r.columns),
      (e: unknown) => live && setColumnsFailure(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      live = false;
    };
  }, [api, conn, table, node.type]);

  const fields = obj(c.fields);
  const setField = (name: string, v: string) => {
    const next = { ...fields };
    if (v === "") delete next[name];
    else next[name] = v;
    set("fields", next);
  };
  const folders = schema?.folders ?? [];
  const folderSelect = (
    <SelectField
      label="Folder"
      value={str(c.folder) === "0" ? "" : str(c.folder)}
      onChange={(v) => set("folder", product === "pagewell" ? (v === "" ? 0 : Number(v)) : v)}
      options={[{ value: "", label: "No folder" }, ...folders.map((f) => ({ value: String(f.id), label: f.name ?? String(f.id) }))]}
    />
  );
  const collection = schema?.collections?.find((x) => x.slug === str(c.collection));

  return (
    <>
      <SelectField
        label="Connection"
        hint={mine.length === 0 ? `No ${product === "pagewell" ? "Pagewell" : "Tabulo"} connection yet: add one under Connections.` : undefined}
        value={conn}
        onChange={(v) => set("connection", v)}
        options={[{ value: "", label: "Choose a connection" }, ...mine.map((x) => ({ value: x.id, label: x.name }))]}
      />
      {failure && (
        <p className="field-error" role="alert">
          The connection could not be read: {failure}
        </p>
      )}
      {conn !== "" && schema === null && !failure && <p className="field-hint">Reading the connection…</p>}
      {node.type === "cms-item" && schema && (
        <>
          <SelectField
            label="Collection"
            value={str(c.collection)}
            onChange={(v) => set("collection", v)}
            options={[{ value: "", label: "Choose a collection" }, ...(schema.collections ?? []).map((x) => ({ value: x.slug, label: x.name || x.slug }))]}
          />
          {collection && (
            <fieldset className="fe-group">
              <legend>Fields</legend>
              {collection.fields.map((f) => (
                <Field key={f.name} label={`${f.label || f.name}${f.required ? " (required)" : ""}`} hint={`${f.name} · ${f.type}`} value={str(fields[f.name])} onChange={(v) => setField(f.name, v)} />
              ))}
            </fieldset>
          )}
          <CheckField label="Fill the other fields from the payload" checked={c.from_payload === true} onChange={(v) => set("from_payload", v)} />
          <CheckField label="Publish the entry at once" hint="Otherwise it is a draft." checked={c.published === true} onChange={(v) => set("published", v)} />
          {folderSelect}
        </>
      )}
      {node.type === "tbu-record" && schema && (
        <>
          <SelectField
            label="Table"
            value={table}
            onChange={(v) => set("table", v)}
            options={[{ value: "", label: "Choose a table" }, ...(schema.tables ?? []).map((t) => ({ value: t.id, label: `${t.source}: ${t.name}` }))]}
          />
          {columnsFailure && (
            <p className="field-error" role="alert">
              The columns of the table could not be read: {columnsFailure}
            </p>
          )}
          {columns && (
            <fieldset className="fe-group">
              <legend>Columns</legend>
              {columns.map((col) => (
                <Field
                  key={col.id}
                  label={`${col.name}${col.required ? " (required)" : ""}${col.pk ? " (primary key)" : ""}`}
                  hint={`${col.type}${col.kind === "attachment" ? " · files" : ""}`}
                  value={str(fields[col.name])}
                  onChange={(v) => setField(col.name, v)}
                />
              ))}
            </fieldset>
          )}
          <CheckField label="Fill the other columns from the payload" hint="Never the primary key." checked={c.from_payload === true} onChange={(v) => set("from_payload", v)} />
        </>
      )}
      {(node.type === "cms-file" || node.type === "tbu-file") && (
        <>
          <Field label="Files" mono hint="A template whose value is a file or a list of files, e.g. {{ msg.payload.data.upload }}." value={str(c.file)} onChange={(v) => set("file", v)} />
          {schema && folderSelect}
          {node.type === "cms-file" && <CheckField label="Store as private files" checked={c.private === true} onChange={(v) => set("private", v)} />}
        </>
      )}
      {(node.type === "cms-item" || node.type === "tbu-record") && <p className="field-hint">{placeholderHelp}</p>}
    </>
  );
}

/** Key-to-text settings (values and errors of a form answer). */
function Pairs({ legend, keyLabel, valueLabel, value, onChange }: { legend: string; keyLabel: string; valueLabel: string; value: Record<string, unknown>; onChange: (v: Record<string, unknown>) => void }) {
  const entries = Object.entries(value);
  const write = (e: [string, unknown][]) => onChange(Object.fromEntries(e));
  return (
    <fieldset className="fe-group">
      <legend>{legend}</legend>
      {entries.map(([k, v], i) => (
        <div className="fe-row" key={i}>
          <Field label={`${keyLabel} ${i + 1}`} mono value={k} onChange={(x) => write(entries.map((e, j) => (j === i ? [x, e[1]] : e)))} />
          <Field label={`${valueLabel} ${i + 1}`} value={str(v)} onChange={(x) => write(entries.map((e, j) => (j === i ? [e[0], x] : e)))} />
          <Button kind="ghost" icon="close" aria-label={`Remove ${keyLabel.toLowerCase()} ${i + 1}`} onClick={() => write(entries.filter((_, j) => j !== i))} />
        </div>
      ))}
      <Button icon="plus" disabled={entries.some(([k]) => k === "")} onClick={() => write([...entries, ["", ""]])}>
        Add
      </Button>
    </fieldset>
  );
}

/** The wires of each output, added and removed from lists. */
function Wiring({ node, graph, defs, onWire, onUnwire }: { node: GraphNode; graph: Graph; defs: CustomDef[]; onWire: (out: number, to: string) => void; onUnwire: (out: number, to: string) => void }) {
  const labels = outputLabels(node, defs);
  const count = outputCount(node);
  const [pick, setPick] = useState<Record<number, string>>({});
  if (count === 0) return null;
  const targets = graph.nodes.filter((n) => n.id !== node.id && !isStart(n));
  const title = (id: string) => {
    const n = graph.nodes.find((x) => x.id === id);
    return n ? `${nodeTitle(n, defs)} (${n.id})` : id;
  };
  const rows: ReactNode[] = [];
  for (let out = 0; out < count; out++) {
    const own = labels[out] !== "" && labels[out] !== `Output ${out + 1}`;
    const name = own ? `Output ${out + 1}: ${labels[out]}` : count > 1 ? `Output ${out + 1}` : "Output";
    const wired = graph.wires.filter((w) => w.from === node.id && w.out === out);
    const free = targets.filter((t) => !wired.some((w) => w.to === t.id));
    rows.push(
      <div className="fe-wiring" key={out}>
        <h3>{name}</h3>
        {wired.length > 0 && (
          <ul>
            {wired.map((w) => (
              <li key={w.to}>
                → {title(w.to)}{" "}
                <Button kind="ghost" onClick={() => onUnwire(out, w.to)} aria-label={`Remove the wire from ${name} to ${title(w.to)}`}>
                  Remove
                </Button>
              </li>
            ))}
          </ul>
        )}
        {free.length > 0 && (
          <div className="fe-row">
            <SelectField
              label={`Wire ${name.toLowerCase()} to`}
              value={pick[out] ?? ""}
              onChange={(v) => setPick({ ...pick, [out]: v })}
              options={[{ value: "", label: "Choose a node" }, ...free.map((t) => ({ value: t.id, label: title(t.id) }))]}
            />
            <Button
              disabled={!pick[out]}
              onClick={() => {
                onWire(out, pick[out]);
                setPick({ ...pick, [out]: "" });
              }}
            >
              Wire
            </Button>
          </div>
        )}
      </div>,
    );
  }
  return (
    <section className="fe-group" aria-label="Wires">
      {rows}
    </section>
  );
}

/** What the node did in the last test run: its error, or what it sent on each output. */
function TraceOf({ node, trace, defs }: { node: GraphNode; trace: NodeTrace; defs: CustomDef[] }) {
  const labels = outputLabels(node, defs);
  return (
    <section className="fe-group" aria-label="In the test run">
      <h3 className="fe-trace-title">In the test run{trace.runs > 1 ? ` (ran ${trace.runs} times, the last shown)` : ""}</h3>
      {trace.failed ? (
        <p className="field-error">{trace.error}</p>
      ) : trace.outputs.length === 0 ? (
        <p className="field-hint">Passed nothing on.</p>
      ) : (
        trace.outputs.map((o, i) => (
          <div key={i}>
            <span className="field-hint">
              {labels[i] && labels[i] !== `Output ${i + 1}` ? `Output ${i + 1}: ${labels[i]}` : `Output ${i + 1}`}
              {o === "" ? " – nothing sent" : ""}
            </span>
            {o !== "" && (
              <pre className="fe-pre" tabIndex={0} aria-label={`What output ${i + 1} sent`}>
                {o}
              </pre>
            )}
          </div>
        ))
      )}
    </section>
  );
}
