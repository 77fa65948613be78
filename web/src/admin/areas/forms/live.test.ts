import { describe, expect, it } from "vitest";
import { ApiError } from "../../api";
import { listenText, liveFlows, loadFlows, settingText, type FlowRecord } from "./live";

const draft = {
  steps: [
    {
      id: "s1",
      fields: [
        { id: "f1", type: "text", key: "zip", label: "Postcode" },
        { id: "f2", type: "email", key: "mail" },
      ],
    },
    { id: "s2", name: "Contact", fields: [{ id: "f3", type: "text", label: "City" }] },
  ],
};

const filling = (id: string, config: Record<string, unknown>) => ({ id, type: "filling", config });

const flow = (id: number, name: string, nodes: unknown[], enabled = true): FlowRecord => ({
  id,
  name,
  enabled,
  flow: { nodes, wires: [] },
});

describe("liveFlows", () => {
  it("finds the filling nodes of the form in switched-on workflows and names what they listen to", () => {
    const flows = [
      flow(1, "zeta", [
        { id: "start", type: "submission", config: { form: "lead" } },
        filling("a", { form: "lead", on: "field", field: "f1" }),
        filling("b", { form: "lead", on: "step", step: "s2" }),
      ]),
      // Another form's key, a key that differs only in case, and a switched-off workflow.
      flow(2, "alpha", [filling("a", { form: "other", on: "step", step: "s1" })]),
      flow(3, "Beta", [filling("a", { form: "Lead", on: "step", step: "s1" })]),
      flow(4, "gamma", [filling("a", { form: "lead", on: "step", step: "s1" })], false),
    ];
    expect(liveFlows("lead", flows, draft)).toEqual([
      {
        id: 1,
        name: "zeta",
        listens: [
          { node: "a", on: "field", target: "f1", label: "Postcode", missing: false },
          { node: "b", on: "step", target: "s2", label: "Step 2: Contact", missing: false },
        ],
      },
    ]);
  });

  it("lists workflows as the server asks them: by name without regard to case, then by id", () => {
    const node = [filling("n", { form: "lead", on: "step", step: "s1" })];
    const flows = [flow(7, "b", node), flow(5, "B", node), flow(9, "a", node), flow(2, "C", node)];
    expect(liveFlows("lead", flows, draft).map((f) => f.id)).toEqual([9, 5, 7, 2]);
  });

  it("reads the settings as the server does", () => {
    const cases: { name: string; key?: string; config: Record<string, unknown>; want: unknown }[] = [
      // Anything but "field" listens to a step.
      { name: "no on", config: { form: "lead", step: "s1" }, want: { on: "step", target: "s1" } },
      { name: "other on", config: { form: "lead", on: "change", step: "s1", field: "f1" }, want: { on: "step", target: "s1" } },
      // A field node names its field, not the step setting it may also carry.
      { name: "field", config: { form: "lead", on: "field", field: "f2", step: "s1" }, want: { on: "field", target: "f2" } },
      // A number as the form's key is read as its text.
      { name: "numeric key", key: "12", config: { form: 12, on: "step", step: "s1" }, want: { on: "step", target: "s1" } },
      { name: "no target", config: { form: "lead", on: "field", step: "s1" }, want: null },
      { name: "no form", config: { on: "step", step: "s1" }, want: null },
    ];
    for (const c of cases) {
      const got = liveFlows(c.key ?? "lead", [flow(1, "w", [filling("n", c.config)])], draft);
      const first = got[0]?.listens[0];
      expect(first ? { on: first.on, target: first.target } : null, c.name).toEqual(c.want);
    }
  });

  it("falls back to a field's key, and to the bare id of a step or field the draft lacks", () => {
    const flows = [
      flow(1, "w", [
        filling("a", { form: "lead", on: "field", field: "f2" }),
        filling("b", { form: "lead", on: "field", field: "gone" }),
        filling("c", { form: "lead", on: "step", step: "s1" }),
        filling("d", { form: "lead", on: "step", step: "s9" }),
      ]),
    ];
    const got = liveFlows("lead", flows, draft)[0].listens.map((l) => [l.label, l.missing, listenText(l)]);
    expect(got).toEqual([
      ["mail", false, "When “mail” changes"],
      ["gone", true, "When the field “gone” changes (not in the draft)"],
      ["Step 1", false, "After Step 1"],
      ["s9", true, "After the step “s9” (not in the draft)"],
    ]);
  });

  it("passes over graphs it cannot read and drafts without steps", () => {
    const flows: FlowRecord[] = [
      { id: 1, name: "none", enabled: true },
      { id: 2, name: "broken", enabled: true, flow: "{not json" },
      { id: 3, name: "text", enabled: true, flow: JSON.stringify({ nodes: [filling("a", { form: "lead", on: "step", step: "s1" })] }) },
      { id: 4, name: "nodes not a list", enabled: true, flow: { nodes: { a: 1 } } },
    ];
    expect(liveFlows("lead", flows, null)).toEqual([
      { id: 3, name: "text", listens: [{ node: "a", on: "step", target: "s1", label: "s1", missing: true }] },
    ]);
  });
});

describe("settingText", () => {
  const cases: [unknown, string][] = [
    ["lead", "lead"],
    [undefined, ""],
    [null, ""],
    [3, "3"],
    [true, "true"],
    [["a"], '["a"]'],
  ];
  for (const [v, want] of cases) it(JSON.stringify(v) ?? "undefined", () => expect(settingText(v)).toBe(want));
});

describe("loadFlows", () => {
  const rows: FlowRecord[] = [
    { id: 1, name: "a", enabled: true },
    { id: 2, name: "b", enabled: false },
    { id: 3, name: "c", enabled: true },
  ];
  const api = (fail: (id: string) => Error | null) => {
    const asked: string[] = [];
    return {
      asked,
      get: async <T>(path: string): Promise<T> => {
        asked.push(path);
        if (path === "/flows") return rows as T;
        const id = path.split("/").pop()!;
        const err = fail(id);
        if (err) throw err;
        return { ...rows.find((r) => String(r.id) === id), flow: { nodes: [] } } as T;
      },
    };
  };

  it("reads the graph of each switched-on workflow and passes over one deleted meanwhile", async () => {
    const a = api((id) => (id === "3" ? new ApiError(404, "common.notFound", "not found") : null));
    expect((await loadFlows(a)).map((f) => f.id)).toEqual([1]);
    expect(a.asked.sort()).toEqual(["/flows", "/flows/1", "/flows/3"]);
  });

  it("fails on any other error", async () => {
    const a = api((id) => (id === "1" ? new ApiError(500, "common.internalError", "internal error") : null));
    await expect(loadFlows(a)).rejects.toThrow("internal error");
  });
});
