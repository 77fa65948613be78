import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Problem } from "../forms";
import { draftProblems, liveProblems, patternOK } from "./problems";
import type { Definition } from "./model";

// The same cases the server's check runs.
const corpus = JSON.parse(readFileSync(join(__dirname, "../../../../../../tests/fixtures/forms/problems.json"), "utf8")) as {
  cases: { name: string; definition: Definition; want: Problem[] }[];
};

describe("draftProblems", () => {
  for (const c of corpus.cases) it(c.name, () => expect(draftProblems(c.definition)).toEqual(c.want));
});

describe("patternOK", () => {
  const cases: [string, boolean][] = [
    ["[a-z]+", true],
    ["a|b", true],
    ["(?P<year>\\d{4})", true],
    ["[a-z", false],
    ["(?=a)a", false],
    ["(a)\\1", false],
  ];
  for (const [p, want] of cases) it(p, () => expect(patternOK(p)).toBe(want));
});

describe("liveProblems", () => {
  const def: Definition = { steps: [{ id: "s", fields: [{ id: "a", type: "custom", key: "a", custom: "sig" }] }] };
  it("checks the draft on screen and keeps what only the server can judge, for fields still there", () => {
    const saved: Problem[] = [
      { code: "form.fieldsRequired", error: "the form has no fields" },
      { code: "form.customTypeMissing", error: "x", field: "a", step: "s" },
      { code: "form.customTypeMissing", error: "x", field: "gone", step: "s" },
    ];
    expect(liveProblems(def, saved)).toEqual([saved[1]]);
  });
});
