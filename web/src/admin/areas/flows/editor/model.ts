// What the graph editor knows without React: the node kinds it offers with
// their labels, start flags, outputs and first settings; the workflow graph as
// the server stores it and the canvas's nodes and wires made from it; the
// history of edits for undo and redo; which nodes a refused save names; and
// the marks a test run's trace leaves on the graph.

import { isBuilt, type AreaName } from "../../../built";

export type Config = Record<string, unknown>;

/** One node as the server stores it. */
export interface GraphNode {
  id: string;
  type: string;
  name: string;
  x: number;
  y: number;
  config: Config;
}

/** A wire from an output of one node (counted from 0) to the input of another. */
export interface Wire {
  from: string;
  out: number;
  to: string;
}

export interface Graph {
  nodes: GraphNode[];
  wires: Wire[];
}

/** A custom node definition as GET /flow-nodes lists it. */
export interface CustomDef {
  id: number;
  key: string;
  name: string;
  description: string;
  color: string;
  outputs: string[];
  params: CustomParam[];
  code?: string;
}

export interface CustomParam {
  name: string;
  label?: string;
  type: "text" | "textarea" | "number" | "checkbox" | "select";
  default?: unknown;
  options?: unknown[];
  help?: string;
}

export type Group = "start" | "routing" | "actions" | "connections" | "custom";

export interface Kind {
  type: string;
  label: string;
  group: Group;
  /** A start node has no input. */
  start?: boolean;
  /** The area whose events start it; the palette offers it once that area is built. */
  area?: AreaName;
  /** The settings a new node of the kind begins with. */
  config: () => Config;
  help: string;
}

export const groupLabels: Record<Group, string> = {
  start: "Start",
  routing: "Routing",
  actions: "Actions",
  connections: "Pagewell and Tabulo",
  custom: "Custom nodes",
};

/** The node kinds a stored workflow may hold, in the palette's order. */
export const kinds: Kind[] = [
  { type: "submission", label: "Submission received", group: "start", start: true, config: () => ({ form: "" }), help: "Runs when a form is sent." },
  { type: "submission-changed", label: "Submission changed", group: "start", start: true, config: () => ({ form: "" }), help: "Runs when a submission is edited." },
  { type: "partial", label: "Partial saved", group: "start", start: true, config: () => ({ form: "" }), help: "Runs when a visitor saves to go on later." },
  { type: "abandoned", label: "Form abandoned", group: "start", start: true, config: () => ({ form: "", minutes: 60 }), help: "Runs when a started form stays untouched." },
  { type: "filling", label: "While filling", group: "start", start: true, config: () => ({ form: "", on: "step", step: "" }), help: "Runs while a visitor fills in a form." },
  { type: "poll-vote", label: "Vote cast", group: "start", start: true, area: "polls", config: () => ({ poll: "" }), help: "Runs when someone votes in a date finding." },
  { type: "poll-vote-changed", label: "Vote changed", group: "start", start: true, area: "polls", config: () => ({ poll: "" }), help: "Runs when a vote is changed." },
  { type: "poll-fixed", label: "Date fixed", group: "start", start: true, area: "polls", config: () => ({ poll: "" }), help: "Runs when a date finding is fixed." },
  { type: "booking-created", label: "Booking received", group: "start", start: true, area: "booking", config: () => ({ page: "" }), help: "Runs when an appointment is booked." },
  { type: "booking-moved", label: "Booking moved", group: "start", start: true, area: "booking", config: () => ({ page: "" }), help: "Runs when an appointment is moved." },
  { type: "booking-cancelled", label: "Booking cancelled", group: "start", start: true, area: "booking", config: () => ({ page: "" }), help: "Runs when an appointment is cancelled." },
  { type: "switch", label: "Switch", group: "routing", config: () => ({ property: "payload", rules: [{ op: "eq", value: "" }, { op: "else" }], all: false }), help: "Sends the message on by rules." },
  { type: "delay", label: "Delay", group: "routing", config: () => ({ seconds: 5 }), help: "Waits before passing the message on." },
  { type: "join", label: "Join", group: "routing", config: () => ({ count: 0, mode: "array" }), help: "Collects messages into one." },
  { type: "form-answer", label: "Answer form", group: "routing", config: () => ({ values: {}, errors: {}, goto: "" }), help: "Answers a visitor while the form is filled in." },
  { type: "debug", label: "Debug", group: "routing", config: () => ({ property: "payload" }), help: "Writes a value to the run's log." },
  { type: "http-request", label: "HTTP request", group: "actions", config: () => ({ method: "POST", url: "", headers: [], body: "", ret: "", failOnError: true }), help: "Sends a web request." },
  { type: "mail", label: "Email", group: "actions", config: () => ({ to: "", replyTo: "", subject: "", body: "", html: false }), help: "Sends an e-mail." },
  { type: "function", label: "Function", group: "actions", config: () => ({ outputs: 1, code: "return msg;" }), help: "Runs a script of your own." },
  { type: "cms-item", label: "Pagewell: create entry", group: "connections", config: () => ({ connection: "", collection: "", fields: {}, from_payload: true, published: false }), help: "Creates an entry in a collection." },
  { type: "cms-file", label: "Pagewell: store file", group: "connections", config: () => ({ connection: "", file: "", private: false }), help: "Stores files in the file manager." },
  { type: "tbu-record", label: "Tabulo: create record", group: "connections", config: () => ({ connection: "", table: "", fields: {}, from_payload: true }), help: "Creates a record in a table." },
  { type: "tbu-file", label: "Tabulo: store file", group: "connections", config: () => ({ connection: "", file: "", folder: "" }), help: "Stores files in the attachment library." },
];

/** The kinds the palette offers: all but those whose area this version lacks. */
export const paletteKinds: Kind[] = kinds.filter((k) => k.area === undefined || isBuilt(k.area));

const byType = new Map(kinds.map((k) => [k.type, k]));

/** The kind of a key; custom nodes and unknown keys get a kind made up on the spot. */
/** The kinds a run can start at. */
export const startKinds: ReadonlySet<string> = new Set(kinds.filter((k) => k.start).map((k) => k.type));

export function kindOf(type: string): Kind {
  return (
    byType.get(type) ??
    (type === "custom"
      ? { type, label: "Custom node", group: "custom", config: () => ({}), help: "" }
      : { type, label: type, group: "actions", config: () => ({}), help: "" })
  );
}

export function isStart(n: GraphNode): boolean {
  return kindOf(n.type).start === true;
}

/** The name the node shows and the server names it by: its own, else its kind's (or custom definition's) label. */
export function nodeLabel(n: GraphNode): string {
  if (n.name.trim() !== "") return n.name;
  return kindOf(n.type).label;
}

/** The title on the canvas: the node's name, else for a custom node its definition's name. */
export function nodeTitle(n: GraphNode, defs: CustomDef[]): string {
  if (n.name.trim() !== "") return n.name;
  if (n.type === "custom") {
    const d = defs.find((x) => x.key === String(n.config.node ?? ""));
    if (d) return d.name;
  }
  return kindOf(n.type).label;
}

function num(v: unknown, dflt: number): number {
  if (typeof v === "number" && Number.isFinite(v)) return Math.trunc(v);
  if (typeof v === "string" && /^\s*[+-]?\d+\s*$/.test(v)) return Number(v.trim());
  return dflt;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

function objects(v: unknown): Config[] {
  return Array.isArray(v) ? v.filter((e): e is Config => e !== null && typeof e === "object" && !Array.isArray(e)) : [];
}

/** The rules of a switch node that count (objects only). */
export function switchRules(n: GraphNode): { op: string; value?: unknown }[] {
  return objects(n.config.rules).map((r) => ({ ...r, op: typeof r.op === "string" ? r.op : "" }));
}

/** How many outputs the node has, as the server counts them. */
export function outputCount(n: GraphNode): number {
  switch (n.type) {
    case "switch":
      return clamp(switchRules(n).length, 1, 10);
    case "function":
      return clamp(num(n.config.outputs, 1), 1, 10);
    case "custom":
      return clamp(num(n.config.outputs, 1), 0, 10);
    case "debug":
      return 0;
    default:
      return 1;
  }
}

export const operators: { op: string; label: string; value: boolean }[] = [
  { op: "eq", label: "equals", value: true },
  { op: "neq", label: "does not equal", value: true },
  { op: "lt", label: "is less than", value: true },
  { op: "lte", label: "is at most", value: true },
  { op: "gt", label: "is greater than", value: true },
  { op: "gte", label: "is at least", value: true },
  { op: "contains", label: "contains", value: true },
  { op: "regex", label: "matches the pattern", value: true },
  { op: "true", label: "is true", value: false },
  { op: "false", label: "is false", value: false },
  { op: "empty", label: "is empty", value: false },
  { op: "nempty", label: "is not empty", value: false },
  { op: "else", label: "otherwise", value: false },
];

function ruleText(r: { op: string; value?: unknown }): string {
  const o = operators.find((x) => x.op === r.op);
  if (!o) return r.op === "" ? "no rule" : r.op;
  if (!o.value) return o.label;
  const v = r.value === undefined || r.value === null ? "" : typeof r.value === "string" ? r.value : JSON.stringify(r.value);
  return `${o.label} ${v}`.trim();
}

/** The labels of the node's outputs; empty texts where an output has no name of its own. */
export function outputLabels(n: GraphNode, defs: CustomDef[]): string[] {
  const count = outputCount(n);
  const labels: string[] = [];
  if (n.type === "switch") {
    const rules = switchRules(n);
    for (let i = 0; i < count; i++) labels.push(rules[i] ? ruleText(rules[i]) : "");
  } else if (n.type === "custom") {
    const d = defs.find((x) => x.key === String(n.config.node ?? ""));
    for (let i = 0; i < count; i++) labels.push(d?.outputs[i] ?? "");
  } else {
    for (let i = 0; i < count; i++) labels.push(count > 1 ? `Output ${i + 1}` : "");
  }
  return labels;
}

/** Reads the stored graph; anything that is not one gives an empty graph, absent configs become empty objects. */
export function parseGraph(v: unknown): Graph {
  const g = (v !== null && typeof v === "object" ? v : {}) as Partial<Record<"nodes" | "wires", unknown>>;
  const nodes = objects(g.nodes).map((n) => ({
    id: String(n.id ?? ""),
    type: String(n.type ?? ""),
    name: typeof n.name === "string" ? n.name : "",
    x: typeof n.x === "number" ? n.x : 0,
    y: typeof n.y === "number" ? n.y : 0,
    config: n.config !== null && typeof n.config === "object" && !Array.isArray(n.config) ? (n.config as Config) : {},
  }));
  const wires = objects(g.wires).map((w) => ({ from: String(w.from ?? ""), out: num(w.out, 0), to: String(w.to ?? "") }));
  return { nodes, wires };
}

/** A node id not used in the graph yet. */
export function newNodeID(g: Graph): string {
  const used = new Set(g.nodes.map((n) => n.id));
  let i = g.nodes.length + 1;
  while (used.has(`n${i}`)) i++;
  return `n${i}`;
}

/** Adds a node of a kind (a custom node for a definition) at a place; gives the graph and the new id. */
export function addNode(g: Graph, type: string, at: { x: number; y: number }, def?: CustomDef): { graph: Graph; id: string } {
  const id = newNodeID(g);
  const config =
    type === "custom" && def
      ? { node: def.key, params: Object.fromEntries(def.params.map((p) => [p.name, p.default ?? null])), outputs: def.outputs.length }
      : kindOf(type).config();
  const node: GraphNode = { id, type, name: "", x: Math.round(at.x), y: Math.round(at.y), config };
  return { graph: { ...g, nodes: [...g.nodes, node] }, id };
}

/**
 * Adds a wire unless it exists already, starts at an output the node does not
 * have, or ends at a start node (which has no input) or at its own source.
 */
export function connect(g: Graph, w: Wire): Graph {
  const from = g.nodes.find((n) => n.id === w.from);
  const to = g.nodes.find((n) => n.id === w.to);
  if (!from || !to || from.id === to.id || isStart(to)) return g;
  if (w.out < 0 || w.out >= outputCount(from)) return g;
  if (g.wires.some((x) => x.from === w.from && x.out === w.out && x.to === w.to)) return g;
  return { ...g, wires: [...g.wires, w] };
}

/** Removes nodes and wires; wires of a removed node go with it. */
export function remove(g: Graph, nodeIDs: string[], wireIDs: string[] = []): Graph {
  const gone = new Set(nodeIDs);
  const cut = new Set(wireIDs);
  return {
    nodes: g.nodes.filter((n) => !gone.has(n.id)),
    wires: g.wires.filter((w) => !gone.has(w.from) && !gone.has(w.to) && !cut.has(wireID(w))),
  };
}

/** Replaces one node by its changed form; wires from outputs it no longer has are dropped. */
export function updateNode(g: Graph, id: string, change: (n: GraphNode) => GraphNode): Graph {
  const nodes = g.nodes.map((n) => (n.id === id ? change(n) : n));
  const n = nodes.find((x) => x.id === id);
  const count = n ? outputCount(n) : 0;
  return { nodes, wires: g.wires.filter((w) => w.from !== id || w.out < count) };
}

/** The first place at or below a point where a new node covers no other (nodes are taken as 180 by 80). */
export function freeSpot(g: Graph, at: { x: number; y: number }): { x: number; y: number } {
  let { x, y } = at;
  for (let i = 0; i < 50; i++) {
    const hit = g.nodes.find((n) => Math.abs(n.x - x) < 180 && Math.abs(n.y - y) < 80);
    if (!hit) break;
    y = hit.y + 90;
  }
  return { x: Math.round(x), y: Math.round(y) };
}

type Sizes = Record<string, { width: number; height: number } | undefined>;

const defaultSize = { width: 180, height: 60 };
const gapX = 80;
const gapY = 40;

function sizeOf(sizes: Sizes, id: string): { width: number; height: number } {
  return sizes[id] ?? defaultSize;
}

/**
 * Where a new node goes: to the right of the selected node, else to the right
 * of the node furthest along the graph (its free end), moved down past any
 * node already there; null for an empty graph.
 */
export function spotFor(g: Graph, selected: string | null, sizes: Sizes): { x: number; y: number } | null {
  const from = g.nodes.find((n) => n.id === selected) ?? g.nodes.reduce<GraphNode | null>((end, n) => {
    if (!end) return n;
    const right = (x: GraphNode) => x.x + sizeOf(sizes, x.id).width;
    return right(n) > right(end) ? n : end;
  }, null);
  if (!from) return null;
  let x = from.x + sizeOf(sizes, from.id).width + gapX;
  let y = from.y;
  const overlaps = (n: GraphNode) => {
    const sz = sizeOf(sizes, n.id);
    return n.x < x + defaultSize.width && x < n.x + sz.width && n.y < y + defaultSize.height && y < n.y + sz.height;
  };
  for (let hit = g.nodes.find(overlaps); hit; hit = g.nodes.find(overlaps)) y = hit.y + sizeOf(sizes, hit.id).height + gapY;
  return { x: Math.round(x), y: Math.round(y) };
}

/**
 * The graph laid out in layers from left to right: each node one layer after
 * the furthest node that wires into it (start nodes and nodes nobody wires
 * into first; wires that close a loop are left out), and within a layer in the
 * order of the nodes that lead to it. Only positions change.
 */
export function tidy(g: Graph, sizes: Sizes): Graph {
  if (g.nodes.length === 0) return g;
  const ids = new Set(g.nodes.map((n) => n.id));
  const wires = g.wires.filter((w) => ids.has(w.from) && ids.has(w.to) && w.from !== w.to);
  const incoming = new Map<string, Wire[]>();
  for (const w of wires) incoming.set(w.to, [...(incoming.get(w.to) ?? []), w]);

  // Depth-first from the roots, in their order on the canvas; a wire back into
  // the path being walked closes a loop and does not count.
  const byPlace = [...g.nodes].sort((a, b) => a.y - b.y || a.x - b.x);
  const roots = byPlace.filter((n) => isStart(n) || !incoming.has(n.id));
  const layer = new Map<string, number>();
  const kept: Wire[] = [];
  const state = new Map<string, "open" | "done">();
  const visit = (id: string) => {
    state.set(id, "open");
    for (const w of wires.filter((x) => x.from === id)) {
      if (state.get(w.to) === "open") continue;
      kept.push(w);
      if (!state.has(w.to)) visit(w.to);
    }
    state.set(id, "done");
  };
  for (const r of roots) if (!state.has(r.id)) visit(r.id);
  for (const n of byPlace) if (!state.has(n.id)) visit(n.id);

  // Longest path over the kept wires, which form no loop.
  const order: string[] = [];
  const seen = new Set<string>();
  const post = (id: string) => {
    if (seen.has(id)) return;
    seen.add(id);
    for (const w of kept) if (w.to === id) post(w.from);
    order.push(id);
  };
  for (const n of byPlace) post(n.id);
  for (const id of order) {
    const before = kept.filter((w) => w.to === id).map((w) => (layer.get(w.from) ?? 0) + 1);
    layer.set(id, Math.max(0, ...before));
  }

  const layers: string[][] = [];
  for (const n of byPlace) (layers[layer.get(n.id)!] ??= []).push(n.id);
  const rank = new Map<string, number>();
  layers.forEach((ids) => ids.forEach((id, i) => rank.set(id, i)));
  for (const ids of layers.slice(1)) {
    const centre = (id: string) => {
      const from = kept.filter((w) => w.to === id).map((w) => rank.get(w.from)! + w.out * 0.01);
      return from.length === 0 ? Infinity : from.reduce((a, b) => a + b, 0) / from.length;
    };
    ids.sort((a, b) => centre(a) - centre(b));
    ids.forEach((id, i) => rank.set(id, i));
  }

  const at = new Map<string, { x: number; y: number }>();
  let x = 0;
  for (const ids of layers) {
    let y = 0;
    for (const id of ids) {
      at.set(id, { x, y });
      y += sizeOf(sizes, id).height + gapY;
    }
    x += Math.max(...ids.map((id) => sizeOf(sizes, id).width)) + gapX;
  }
  return { ...g, nodes: g.nodes.map((n) => ({ ...n, ...at.get(n.id)! })) };
}

export function moveNode(g: Graph, id: string, x: number, y: number): Graph {
  return { ...g, nodes: g.nodes.map((n) => (n.id === id ? { ...n, x: Math.round(x), y: Math.round(y) } : n)) };
}

export function wireID(w: Wire): string {
  return `${w.from}:${w.out}>${w.to}`;
}

export function handleID(out: number): string {
  return `out-${out}`;
}

export function outOfHandle(handle: string | null | undefined): number {
  const m = /^out-(\d+)$/.exec(handle ?? "");
  return m ? Number(m[1]) : 0;
}

/** The canvas's edges of the wires. */
export function edgesOf(g: Graph): { id: string; source: string; sourceHandle: string; target: string }[] {
  return g.wires.map((w) => ({ id: wireID(w), source: w.from, sourceHandle: handleID(w.out), target: w.to }));
}

/** The undo and redo stacks of the editor: snapshots of the graph before each change. */
export class History<T> {
  private past: T[] = [];
  private future: T[] = [];
  constructor(private readonly limit = 200) {}

  /** Remembers the state before a change; a new change forgets what could be redone. */
  record(before: T): void {
    this.past.push(before);
    if (this.past.length > this.limit) this.past.shift();
    this.future = [];
  }
  /** Gives the state to go back to from `now`, or null. */
  undo(now: T): T | null {
    const prev = this.past.pop();
    if (prev === undefined) return null;
    this.future.push(now);
    return prev;
  }
  redo(now: T): T | null {
    const next = this.future.pop();
    if (next === undefined) return null;
    this.past.push(now);
    return next;
  }
  get canUndo(): boolean {
    return this.past.length > 0;
  }
  get canRedo(): boolean {
    return this.future.length > 0;
  }
  clear(): void {
    this.past = [];
    this.future = [];
  }
}

/** What a refused save says about the graph: its text and the nodes it names. */
export interface GraphProblem {
  message: string;
  nodes: string[];
}

/**
 * The nodes a refused save names. Node errors name a node by what it shows
 * (its name, else its kind's label), so every node that shows that text is
 * meant; an unknown form names the start nodes of that form, a doubled id the
 * nodes of that id, an unsupported kind the nodes of that kind.
 */
export function problemNodes(g: Graph, code: string, params: Record<string, unknown>): string[] {
  const text = (k: string) => (typeof params[k] === "string" ? (params[k] as string) : null);
  const node = text("node");
  if (node !== null) return g.nodes.filter((n) => nodeLabel(n) === node).map((n) => n.id);
  if (code === "workflow.duplicateNodeID" && text("id") !== null) return g.nodes.filter((n) => n.id === text("id")).map((n) => n.id);
  if ((code === "flow.nodeUnsupported" || code === "workflow.unknownNodeType") && text("type") !== null)
    return g.nodes.filter((n) => n.type === text("type")).map((n) => n.id);
  for (const key of ["form", "poll", "page"]) {
    const v = text(key);
    if (v !== null && code.endsWith("Unknown")) return g.nodes.filter((n) => isStart(n) && String(n.config[key] ?? "") === v).map((n) => n.id);
  }
  return [];
}

/** One step of a test run as the server answers it. */
export interface TraceStep {
  node: string;
  time: number;
  ms: number;
  in: string;
  out: string[] | null;
  error?: string;
}

export interface NodeTrace {
  /** How often the node ran. */
  runs: number;
  failed: boolean;
  error: string;
  /** The previews of its outputs at its last step. */
  outputs: string[];
}

/** The marks of a trace per node: passed or failed, and what it sent on. */
export function traceMarks(trace: TraceStep[]): Map<string, NodeTrace> {
  const marks = new Map<string, NodeTrace>();
  for (const s of trace) {
    const m = marks.get(s.node) ?? { runs: 0, failed: false, error: "", outputs: [] };
    m.runs++;
    if (s.error) {
      m.failed = true;
      m.error = s.error;
    }
    if (s.out) m.outputs = s.out;
    marks.set(s.node, m);
  }
  return marks;
}

/** The wires a message went along in the trace: from a node's output that sent something. */
export function tracedWires(g: Graph, marks: Map<string, NodeTrace>): Set<string> {
  const ids = new Set<string>();
  for (const w of g.wires) {
    const m = marks.get(w.from);
    if (m && (m.outputs[w.out] ?? "") !== "" && marks.has(w.to)) ids.add(wireID(w));
  }
  return ids;
}

/** The JSON text a graph is compared and saved by. */
export function graphKey(g: Graph): string {
  return JSON.stringify(g);
}
