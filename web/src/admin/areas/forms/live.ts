// Which workflows answer a form while a visitor is filling it in, without
// React: the switched-on workflows whose graph holds a "While filling" start
// node for the form's key, in the order the server asks them (so the first
// listed wins where two answer the same field), and what each node listens
// to, named by the label of the step or field in the form's draft.
import { ApiError, type Api } from "../../api";
import { fieldLabel, stepLabel, type Field, type Step } from "./editor/model";

/** A workflow as GET /flows/{id} answers it; the list leaves the graph out. */
export interface FlowRecord {
  id: number;
  name: string;
  enabled: boolean;
  flow?: unknown;
}

/** One "While filling" node of a workflow for the form. */
export interface LiveListen {
  node: string;
  on: "step" | "field";
  /** The id of the step or field the node names. */
  target: string;
  /** Its label in the draft; the bare id when the draft has no such step or field. */
  label: string;
  /** The draft has no step or field with the id. */
  missing: boolean;
}

/** A workflow that answers the form, with the nodes that start it. */
export interface LiveFlow {
  id: number;
  name: string;
  listens: LiveListen[];
}

function record(v: unknown): Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

/**
 * A setting as the server reads it for these nodes: a text as it is, a number
 * or a yes/no as its text, lists and objects as JSON, anything absent as "".
 */
export function settingText(v: unknown): string {
  if (v === undefined || v === null) return "";
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return JSON.stringify(v);
}

/** The graph of a workflow record: stored as an object, though a text holding one is read too. */
function graphOf(flow: unknown): Record<string, unknown> {
  if (typeof flow === "string") {
    try {
      return record(JSON.parse(flow));
    } catch {
      return {};
    }
  }
  return record(flow);
}

// Names compare as the store orders them: letter case of A–Z ignored, then by id.
function byName(a: FlowRecord, b: FlowRecord): number {
  const x = a.name.replace(/[A-Z]/g, (c) => c.toLowerCase());
  const y = b.name.replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (x !== y) return x < y ? -1 : 1;
  return a.id - b.id;
}

/**
 * The workflows among `flows` that answer the form with the key `formKey`
 * while it is filled in: switched on, with at least one "filling" node whose
 * form is exactly that key. A node that does not listen to a field listens to
 * a step, as the server reads it; a node that names neither is left out, as
 * it never runs.
 */
export function liveFlows(formKey: string, flows: readonly FlowRecord[], draft: unknown): LiveFlow[] {
  const steps = list(record(draft).steps).map(record) as unknown as Step[];
  const stepAt = (id: string) => {
    const i = steps.findIndex((s) => s.id === id);
    return i < 0 ? null : stepLabel(steps[i], i);
  };
  const fieldAt = (id: string) => {
    for (const s of steps) {
      const f = list(s.fields)
        .map(record)
        .find((x) => x.id === id);
      if (f) return fieldLabel(f as unknown as Field);
    }
    return null;
  };

  const out: LiveFlow[] = [];
  for (const f of [...flows].sort(byName)) {
    if (!f.enabled) continue;
    const listens: LiveListen[] = [];
    for (const n of list(graphOf(f.flow).nodes).map(record)) {
      const config = record(n.config);
      if (n.type !== "filling" || settingText(config.form) !== formKey) continue;
      const on = settingText(config.on) === "field" ? "field" : "step";
      const target = settingText(config[on]);
      if (target === "") continue;
      const label = on === "step" ? stepAt(target) : fieldAt(target);
      listens.push({ node: settingText(n.id), on, target, label: label ?? target, missing: label === null });
    }
    if (listens.length > 0) out.push({ id: f.id, name: f.name, listens });
  }
  return out;
}

/**
 * The switched-on workflows with their graphs: the list leaves graphs out, so
 * each is read on its own. One deleted in between is passed over.
 */
export async function loadFlows(api: Pick<Api, "get">): Promise<FlowRecord[]> {
  const rows = await api.get<FlowRecord[]>("/flows");
  const full = await Promise.all(
    rows
      .filter((r) => r.enabled)
      .map((r) =>
        api.get<FlowRecord>(`/flows/${r.id}`).catch((e: unknown) => {
          if (e instanceof ApiError && e.status === 404) return null;
          throw e;
        }),
      ),
  );
  return full.filter((f): f is FlowRecord => f !== null);
}

/** What a node listens to, in words: "After Step 2: Contact", "When “E-mail” changes". */
export function listenText(l: LiveListen): string {
  if (l.on === "step") {
    return l.missing ? `After the step “${l.target}” (not in the draft)` : `After ${l.label}`;
  }
  return l.missing ? `When the field “${l.target}” changes (not in the draft)` : `When “${l.label}” changes`;
}
