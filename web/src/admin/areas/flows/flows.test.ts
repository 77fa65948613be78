import { describe, expect, it } from "vitest";
import { durationText, jobState, nodeLabels, nodesPassed, type FlowJob } from "./flows";
import type { LogEntry } from "../../components/LogList";

describe("durations", () => {
  const cases: [number, string][] = [
    [0, "0 ms"],
    [999.7, "999 ms"],
    [1000, "1.0 s"],
    [1250, "1.3 s"],
    [12_900, "12 s"],
    [60_000, "1 min"],
    [125_400, "2 min 5 s"],
    [300_000, "5 min"],
  ];
  for (const [ms, want] of cases) it(`${ms} ms`, () => expect(durationText(ms)).toBe(want));
});

describe("labels and logs", () => {
  it("names nodes by their name, else their kind, and the passed nodes in order of their first log line", () => {
    const labels = nodeLabels({
      nodes: [
        { id: "n1", type: "submission", name: "" },
        { id: "n2", type: "debug", name: "  Log it " },
      ],
      wires: null,
    });
    expect([...labels]).toEqual([
      ["n1", "submission"],
      ["n2", "Log it"],
    ]);
    expect([...nodeLabels({ nodes: null, wires: null })]).toEqual([]);

    const log = (node: string, level = "info", label = ""): LogEntry => ({ level, node, label, message: "m", time: 1 });
    expect(nodesPassed([log("", "warn"), log("b", "info", "B"), log("a", "error"), log("b", "error", "B"), log("a")])).toEqual([
      { node: "b", label: "B", errors: 1 },
      { node: "a", label: "a", errors: 1 },
    ]);
  });
});

describe("job states", () => {
  const job = (j: Partial<FlowJob>): FlowJob => ({
    id: "j",
    flow_id: 1,
    node: "n",
    attempt: 0,
    next_at: 0,
    created_at: 0,
    last_error: "",
    dead: false,
    dead_at: 0,
    ...j,
  });
  const cases: [string, Partial<FlowJob>, string][] = [
    ["dead wins over due", { dead: true, next_at: 0 }, "Dead"],
    ["first attempt due", { next_at: 1000 }, "Due now"],
    ["retry due", { attempt: 2, next_at: 1000 }, "Retrying now"],
    ["first attempt later", { next_at: 5000 }, "Waiting"],
    ["retry later", { attempt: 1, next_at: 5000 }, "Retry 1 waiting"],
  ];
  for (const [name, j, want] of cases) it(name, () => expect(jobState(job(j), 1000)).toBe(want));
});
