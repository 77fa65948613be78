import { describe, expect, it } from "vitest";
import {
  addNode,
  connect,
  freeSpot,
  History,
  outputCount,
  outputLabels,
  parseGraph,
  problemNodes,
  remove,
  spotFor,
  tidy,
  traceMarks,
  tracedWires,
  updateNode,
  wireID,
  type CustomDef,
  type Graph,
  type GraphNode,
} from "./model";

const node = (id: string, type: string, config: Record<string, unknown> = {}, name = ""): GraphNode => ({ id, type, name, x: 0, y: 0, config });

const def: CustomDef = {
  id: 1,
  key: "crm",
  name: "CRM",
  description: "",
  color: "",
  outputs: ["created", "exists"],
  params: [{ name: "list", type: "text", default: "news" }],
};

describe("outputs", () => {
  it.each([
    ["switch without rules has one", node("a", "switch", {}), 1],
    ["switch counts object rules only", node("a", "switch", { rules: [{ op: "eq" }, 5, { op: "else" }] }), 2],
    ["switch stops at ten", node("a", "switch", { rules: Array.from({ length: 12 }, () => ({ op: "else" })) }), 10],
    ["function reads a numeric text", node("a", "function", { outputs: "3" }), 3],
    ["function has at least one", node("a", "function", { outputs: 0 }), 1],
    ["custom may have none", node("a", "custom", { outputs: 0 }), 0],
    ["debug has none", node("a", "debug"), 0],
    ["mail has one", node("a", "mail"), 1],
  ])("%s", (_, n, want) => {
    expect(outputCount(n)).toBe(want);
  });

  it("labels switch rules and custom outputs", () => {
    const sw = node("a", "switch", { rules: [{ op: "eq", value: "yes" }, { op: "empty" }, { op: "else" }] });
    expect(outputLabels(sw, [])).toEqual(["equals yes", "is empty", "otherwise"]);
    expect(outputLabels(node("b", "custom", { node: "crm", outputs: 2 }), [def])).toEqual(["created", "exists"]);
    expect(outputLabels(node("c", "function", { outputs: 2 }), [])).toEqual(["Output 1", "Output 2"]);
  });
});

describe("editing the graph", () => {
  const base: Graph = { nodes: [node("n1", "submission"), node("n2", "switch", { rules: [{ op: "eq" }, { op: "else" }] }), node("n3", "mail")], wires: [] };

  it("connects outputs to inputs but refuses what the server would refuse", () => {
    let g = connect(base, { from: "n1", out: 0, to: "n2" });
    g = connect(g, { from: "n2", out: 1, to: "n3" });
    expect(g.wires).toHaveLength(2);
    for (const w of [
      { from: "n1", out: 0, to: "n2" }, // twice
      { from: "n2", out: 2, to: "n3" }, // no third output
      { from: "n3", out: 0, to: "n1" }, // into a start node
      { from: "n3", out: 0, to: "n3" }, // onto itself
      { from: "n3", out: 0, to: "gone" },
    ]) {
      expect(connect(g, w)).toBe(g);
    }
  });

  it("drops wires of removed nodes and of outputs that went away", () => {
    let g = connect(connect(base, { from: "n1", out: 0, to: "n2" }), { from: "n2", out: 1, to: "n3" });
    expect(remove(g, ["n3"]).wires).toEqual([{ from: "n1", out: 0, to: "n2" }]);
    expect(remove(g, [], [wireID(g.wires[0])]).wires).toEqual([{ from: "n2", out: 1, to: "n3" }]);
    g = updateNode(g, "n2", (n) => ({ ...n, config: { ...n.config, rules: [{ op: "eq" }] } }));
    expect(g.wires).toEqual([{ from: "n1", out: 0, to: "n2" }]);
  });

  it("gives new nodes free ids and a custom node its definition's outputs and defaults", () => {
    const g: Graph = { nodes: [node("n2", "mail")], wires: [] };
    const a = addNode(g, "mail", { x: 10.4, y: 20.6 });
    expect(a.id).toBe("n3");
    expect(a.graph.nodes[1]).toMatchObject({ x: 10, y: 21, type: "mail" });
    const b = addNode(a.graph, "custom", { x: 0, y: 0 }, def);
    expect(b.id).toBe("n4");
    expect(b.graph.nodes[2].config).toEqual({ node: "crm", params: { list: "news" }, outputs: 2 });
  });

  it("places a new node where it covers no other", () => {
    const g: Graph = { nodes: [{ ...node("a", "mail"), x: 100, y: 100 }, { ...node("b", "mail"), x: 120, y: 190 }], wires: [] };
    expect(freeSpot(g, { x: 110, y: 110 })).toEqual({ x: 110, y: 280 });
    expect(freeSpot(g, { x: 400, y: 100 })).toEqual({ x: 400, y: 100 });
  });

  it("reads a stored graph leniently", () => {
    expect(parseGraph(null)).toEqual({ nodes: [], wires: [] });
    expect(parseGraph({ nodes: [{ id: "a", type: "mail", config: null }, 3], wires: [{ from: "a", out: "1", to: "b" }] })).toEqual({
      nodes: [{ id: "a", type: "mail", name: "", x: 0, y: 0, config: {} }],
      wires: [{ from: "a", out: 1, to: "b" }],
    });
  });
});

describe("History", () => {
  it("undoes and redoes, and a new change forgets the redo", () => {
    const h = new History<number>();
    h.record(1);
    h.record(2);
    expect(h.undo(3)).toBe(2);
    expect(h.undo(2)).toBe(1);
    expect(h.undo(1)).toBeNull();
    expect(h.redo(1)).toBe(2);
    h.record(2);
    expect(h.canRedo).toBe(false);
    expect(h.undo(5)).toBe(2);
  });

  it("keeps at most its limit", () => {
    const h = new History<number>(2);
    [1, 2, 3].forEach((v) => h.record(v));
    expect(h.undo(4)).toBe(3);
    expect(h.undo(3)).toBe(2);
    expect(h.canUndo).toBe(false);
  });
});

describe("problemNodes", () => {
  const g: Graph = {
    nodes: [node("n1", "submission", { form: "contact" }), node("n2", "http-request"), node("n3", "http-request", {}, "Notify"), node("n4", "mail")],
    wires: [],
  };
  it.each([
    ["a node error names the kind's label", "flowNode.urlMissing", { node: "HTTP request" }, ["n2"]],
    ["a node error names the node's own name", "flowNode.urlMissing", { node: "Notify" }, ["n3"]],
    ["an unknown form names its start nodes", "flow.formUnknown", { form: "contact" }, ["n1"]],
    ["a doubled id", "workflow.duplicateNodeID", { id: "n4" }, ["n4"]],
    ["an error naming no node", "workflow.wireDangling", {}, []],
  ])("%s", (_, code, params, want) => {
    expect(problemNodes(g, code, params)).toEqual(want);
  });
});

describe("trace marks", () => {
  it("marks nodes that ran, failed ones, and the wires a message took", () => {
    const g: Graph = {
      nodes: [node("a", "submission"), node("b", "switch", { rules: [{ op: "eq" }, { op: "else" }] }), node("c", "http-request"), node("d", "mail")],
      wires: [
        { from: "a", out: 0, to: "b" },
        { from: "b", out: 0, to: "c" },
        { from: "b", out: 1, to: "d" },
      ],
    };
    const marks = traceMarks([
      { node: "a", time: 1, ms: 0, in: "{}", out: ["{}"] },
      { node: "b", time: 1, ms: 0, in: "{}", out: ["{}", ""] },
      { node: "c", time: 1, ms: 3, in: "{}", out: null, error: "POST http://x: refused" },
    ]);
    expect(marks.get("c")).toEqual({ runs: 1, failed: true, error: "POST http://x: refused", outputs: [] });
    expect(marks.has("d")).toBe(false);
    expect([...tracedWires(g, marks)]).toEqual(["a:0>b", "b:0>c"]);
  });
});

describe("placing and tidying", () => {
  const node = (id: string, type: string, x: number, y: number) => ({ id, type, name: "", x, y, config: {} });
  const g = {
    nodes: [node("mail", "mail", 0, 0), node("start", "submission", 500, 300), node("fn", "function", 40, 20), node("log", "debug", 900, 0)],
    wires: [
      { from: "start", out: 0, to: "fn" },
      { from: "fn", out: 0, to: "mail" },
      { from: "mail", out: 0, to: "fn" },
      { from: "start", out: 0, to: "log" },
    ],
  };

  it("places a new node beside the selected one, else at the free end, never on another", () => {
    expect(spotFor(g, "start", {})).toEqual({ x: 760, y: 300 });
    expect(spotFor(g, "fn", {})).toEqual({ x: 300, y: 20 });
    // Where a node already lies beside the selected one, the new node goes below it.
    expect(spotFor({ ...g, nodes: [...g.nodes, node("b", "debug", 300, 10)] }, "mail", {})).toEqual({ x: 260, y: 110 });
    // Without a selection, right of the node furthest along ("log").
    expect(spotFor(g, null, {})).toEqual({ x: 1160, y: 0 });
    expect(spotFor({ nodes: [], wires: [] }, null, {})).toBeNull();
  });

  it("lays the graph out in layers along the wires, a loop not counting", () => {
    const t = tidy(g, { fn: { width: 200, height: 100 } });
    const at = Object.fromEntries(t.nodes.map((n) => [n.id, [n.x, n.y]]));
    // Within a layer the nodes keep their order from top to bottom; the widest node sets the next column.
    expect(at).toEqual({ start: [0, 0], log: [260, 0], fn: [260, 100], mail: [540, 0] });
    expect(t.wires).toBe(g.wires);
  });
});
