// Custom node definitions as the server answers them, the editor's form of one
// (outputs as a count with labels, parameters with their default as typed
// text), and the bodies of saving and testing it.
import type { LogEntry } from "../../components/LogList";

export type ParamType = "text" | "textarea" | "number" | "checkbox" | "select";

export const paramTypes: { value: ParamType; label: string }[] = [
  { value: "text", label: "Text" },
  { value: "textarea", label: "Long text" },
  { value: "number", label: "Number" },
  { value: "checkbox", label: "Checkbox" },
  { value: "select", label: "Choice" },
];

/** One parameter that each use of the node fills in. */
export interface Param {
  name: string;
  label: string;
  type: ParamType;
  default: unknown;
  options?: string[];
  help?: string;
}

export interface FlowNode {
  id: number;
  key: string;
  name: string;
  description: string;
  color: string;
  inputs: number;
  outputs: string[];
  params: Param[];
  code: string;
  created_at: number;
  /** The change stamp, Unix milliseconds. */
  updated_at: number;
}

/** The outcome of a test of a definition. */
export interface CustomTest {
  status: string;
  error: string;
  /** One preview per output; "" for an output that sent nothing. */
  outputs: string[];
  logs: LogEntry[];
  duration_ms: number;
}

export const maxOutputs = 10;

/** A parameter as the editor holds it: the default and the options as typed. */
export interface ParamForm {
  name: string;
  label: string;
  type: ParamType;
  default: string;
  /** The choices of a "select", one per line. */
  options: string;
  help: string;
}

export interface NodeForm {
  name: string;
  description: string;
  color: string;
  outputs: string[];
  params: ParamForm[];
  code: string;
}

function defaultText(p: Param): string {
  if (p.default === null || p.default === undefined) return "";
  if (typeof p.default === "string") return p.default;
  return JSON.stringify(p.default);
}

/** The editor's form of a stored definition, or of a new one. */
export function formOf(n: FlowNode | null): NodeForm {
  if (n === null) return { name: "", description: "", color: "", outputs: [""], params: [], code: "return msg;\n" };
  return {
    name: n.name,
    description: n.description,
    color: n.color,
    outputs: [...n.outputs],
    params: (n.params ?? []).map((p) => ({
      name: p.name,
      label: p.label,
      type: p.type,
      default: defaultText(p),
      options: (p.options ?? []).join("\n"),
      help: p.help ?? "",
    })),
    code: n.code,
  };
}

/** The output labels for a new count: kept labels first, new outputs unlabelled. */
export function resizeOutputs(outputs: string[], count: number): string[] {
  const n = Math.max(0, Math.min(maxOutputs, Math.floor(count)));
  return Array.from({ length: n }, (_, i) => outputs[i] ?? "");
}

/** A parameter's default as the server keeps it: typed by the parameter's type, null when blank. */
export function paramDefault(p: ParamForm): unknown {
  const t = p.default.trim();
  if (p.type === "checkbox") return t === "true";
  if (t === "") return null;
  if (p.type === "number") {
    const v = Number(t);
    return Number.isFinite(v) ? v : t;
  }
  return p.default;
}

/** The parameters of a form as the server takes them. */
export function paramsOf(form: NodeForm): Param[] {
  return form.params.map((p) => {
    const out: Param = { name: p.name.trim(), label: p.label.trim(), type: p.type, default: paramDefault(p) };
    const options = p.options
      .split("\n")
      .map((o) => o.trim())
      .filter((o) => o !== "");
    if (p.type === "select" && options.length > 0) out.options = options;
    if (p.help.trim() !== "") out.help = p.help.trim();
    return out;
  });
}

/** The definition part of a save or a test. */
export function nodeBody(form: NodeForm) {
  return {
    name: form.name,
    description: form.description,
    color: form.color.trim(),
    outputs: form.outputs,
    params: paramsOf(form),
    code: form.code,
  };
}

/** Whether the form differs from what is stored (a new definition: from the blank form). */
export function isDirty(form: NodeForm, stored: FlowNode | null): boolean {
  return JSON.stringify(nodeBody(form)) !== JSON.stringify(nodeBody(formOf(stored)));
}

/** The parameter values of a test from the defaults, as the test's params text starts. */
export function defaultParams(form: NodeForm): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const p of paramsOf(form)) if (p.name !== "") out[p.name] = p.default;
  return out;
}

/**
 * The body of a test run from the form and the two JSON texts. A text that
 * does not read as a JSON object gives the complaint to show at it instead.
 */
export function testBody(
  form: NodeForm,
  msgText: string,
  paramsText: string,
): { body: { node: ReturnType<typeof nodeBody>; msg?: object; params?: object } } | { field: "msg" | "params"; error: string } {
  const body: { node: ReturnType<typeof nodeBody>; msg?: object; params?: object } = { node: nodeBody(form) };
  for (const [field, text] of [
    ["msg", msgText],
    ["params", paramsText],
  ] as const) {
    if (text.trim() === "") continue;
    let v: unknown;
    try {
      v = JSON.parse(text);
    } catch (e) {
      return { field, error: `Not JSON: ${e instanceof Error ? e.message : String(e)}` };
    }
    if (v === null || typeof v !== "object" || Array.isArray(v)) {
      return { field, error: "Write a JSON object, in braces." };
    }
    body[field] = v;
  }
  return { body };
}
