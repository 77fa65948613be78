// The browser's rules run the server's shared fixtures, so that the page and
// the server cannot disagree on a rule, a path, the active fields, the values
// they keep or the errors the browser can see.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  check,
  emptyValue,
  fullPath,
  holds,
  next,
  prefillValue,
  setPath,
  text,
  walk,
  type Definition,
  type Field,
  type Value,
} from "./rules";

const dir = join(__dirname, "../../../tests/fixtures/forms");
const read = (name: string) => JSON.parse(readFileSync(join(dir, name), "utf8"));

describe("rules.json", () => {
  const { cases } = read("rules.json") as {
    cases: { op: string; answer?: Value; value?: Value; holds: boolean }[];
  };
  it("holds as the server decides", () => {
    for (const c of cases) {
      const rule = { field: "f", op: c.op, ...("value" in c ? { value: c.value } : {}) };
      expect(holds(rule, "answer" in c ? c.answer : null), JSON.stringify(c)).toBe(c.holds);
    }
  });
});

interface Case {
  name: string;
  answers?: Record<string, Value>;
  files?: Record<string, { name: string; size: number; type?: string }>;
  hidden?: Record<string, string>;
  up_to?: string | number;
  want: {
    path?: string[];
    visible?: string[];
    data?: Record<string, Value>;
    hidden?: Record<string, Value>;
    errors?: { field: string; code: string; message: string }[];
    end?: string;
    discard?: boolean;
  };
}

// Codes whose check the browser makes in full; choices, ratings, values of
// the wrong kind and days that do not exist are the server's to judge.
const browserCodes = new Set([
  "required",
  "invalid_email",
  "invalid_tel",
  "invalid_url",
  "invalid_number",
  "too_small",
  "too_large",
  "date_too_early",
  "date_too_late",
  "file_too_large",
  "file_type",
  "too_short",
  "too_long",
]);

// The evaluation as the page makes it before the final submission: the path
// along `next`, the active fields with their normalised values, and the
// browser's check of each.
function evaluate(d: Definition, c: Case) {
  const values = new Map<string, Value>(Object.entries(c.answers ?? {}));
  for (const [id, f] of Object.entries(c.files ?? {})) values.set(id, { type: "", ...f });
  for (const s of d.steps) {
    for (const f of s.fields) {
      // A file field's value comes only from a chosen file.
      if (f.type === "file" && !(c.files ?? {})[f.id]) values.delete(f.id);
    }
  }
  const hidden = c.hidden ?? {};
  const w = fullPath(d, values, hidden);
  let path = w.steps;
  if (c.up_to !== undefined) {
    const upTo = typeof c.up_to === "number" ? c.up_to : d.steps.findIndex((s) => s.id === c.up_to);
    const at = path.indexOf(upTo);
    if (at >= 0) path = path.slice(0, at + 1);
  }
  const walked = walk(d, path, values, hidden);
  const data: Record<string, Value> = {};
  const hiddenData: Record<string, Value> = {};
  const errors: { field: string; code: string; message: string }[] = [];
  for (const s of d.steps) {
    for (const f of s.fields) {
      if (f.type === "html" || !f.key) continue;
      if (f.type === "hidden") {
        setPath(hiddenData, f.key, walked.working.get(f.id) ?? null);
        continue;
      }
      if (!walked.active.has(f.id)) {
        setPath(data, f.key, emptyValue(f));
        continue;
      }
      const v = check(f, values.get(f.id));
      if (v) errors.push({ field: f.id, code: v.code, message: text(d, v.code, f, s, v.params) });
      setPath(data, f.key, walked.working.get(f.id) ?? null);
    }
  }
  const last = path[path.length - 1];
  const end = c.up_to === undefined && last !== undefined ? next(d, last, walked.working).end : "";
  const discard = (d.ends ?? []).find((e) => e.id === end)?.discard ?? false;
  return { path, active: walked.active, data, hidden: hiddenData, errors, end, discard };
}

function fieldByKey(d: Definition, key: string): Field | undefined {
  for (const s of d.steps) for (const f of s.fields) if (f.key === key) return f;
  return undefined;
}

for (const name of readdirSync(dir).filter((n) => n.endsWith(".case.json"))) {
  describe(name, () => {
    const fixture = read(name) as { definition: Definition | string; cases: Case[] };
    const d: Definition =
      typeof fixture.definition === "string" ? read(fixture.definition) : fixture.definition;
    for (const c of fixture.cases) {
      it(c.name, () => {
        const got = evaluate(d, c);
        const want = c.want;
        if (want.path) expect(got.path.map((i) => d.steps[i].id)).toEqual(want.path);
        if (want.visible) expect([...got.active].sort()).toEqual([...want.visible].sort());
        if (want.end !== undefined) expect(got.end).toEqual(want.end);
        if (want.discard !== undefined) expect(got.discard).toEqual(want.discard);
        if (want.hidden) expect(got.hidden).toEqual(want.hidden);
        const refused = new Set((want.errors ?? []).map((e) => e.field));
        if (want.data) {
          // Values the server refused are kept differently on each side; every
          // accepted value must agree.
          const keys: string[] = [];
          const collect = (o: Record<string, Value>, prefix: string) => {
            for (const [k, v] of Object.entries(o)) {
              const key = prefix + k;
              if (fieldByKey(d, key)) keys.push(key);
              else if (typeof v === "object" && v !== null) collect(v as Record<string, Value>, key + ".");
            }
          };
          collect(want.data, "");
          for (const key of keys) {
            const f = fieldByKey(d, key)!;
            if (refused.has(f.id)) continue;
            const w = key.split(".").reduce<Value>((o, p) => (o as Record<string, Value>)[p], want.data);
            const g = key.split(".").reduce<Value>((o, p) => (o as Record<string, Value>)?.[p], got.data);
            expect(g, key).toEqual(w);
          }
        }
        if (want.errors) {
          const seen = got.errors.map((e) => JSON.stringify(e));
          const expected = want.errors.map((e) => JSON.stringify(e));
          for (const e of seen) expect(expected, "an error only the browser sees").toContain(e);
          for (const e of want.errors.filter((e) => browserCodes.has(e.code))) {
            expect(seen, "an error the browser misses").toContain(JSON.stringify(e));
          }
        }
      });
    }
  });
}

describe("start values", () => {
  const opts = [{ value: "a" }, { value: "b" }, { value: "c" }];
  it("reads prefills by field type", () => {
    const cases: [Field, string[], Value][] = [
      [{ id: "t", type: "text", max_length: 3 }, [" abcdef "], "abc"],
      [{ id: "t", type: "text" }, ["  "], null],
      [{ id: "n", type: "number" }, ["2,5"], 2.5],
      [{ id: "n", type: "number" }, ["inf"], null],
      [{ id: "r", type: "rating" }, ["5"], 5],
      [{ id: "r", type: "rating" }, ["6"], null],
      [{ id: "r", type: "rating", display: "scale", min: 0, max: 10 }, ["0"], 0],
      [{ id: "d", type: "date" }, ["2025-1-2"], null],
      [{ id: "s", type: "select", options: opts }, ["b"], "b"],
      [{ id: "s", type: "radio", options: opts }, ["B"], null],
      [{ id: "c", type: "checkboxes", options: opts }, ["c, a", "x"], ["a", "c"]],
      [{ id: "c", type: "checkboxes", options: opts }, ["x"], null],
      [{ id: "y", type: "yesno" }, ["Nein"], false],
      [{ id: "y", type: "yesno" }, ["SÍ"], true],
      [{ id: "y", type: "yesno" }, ["maybe"], null],
      [{ id: "b", type: "checkbox" }, ["no"], null],
      [{ id: "l", type: "custom", value_type: "list" }, ["a,,b", "c"], ["a", "b", "c"]],
      [{ id: "o", type: "custom", value_type: "object" }, ["{}"], null],
    ];
    for (const [f, values, want] of cases) expect(prefillValue(f, values), JSON.stringify([f, values])).toEqual(want);
  });
});
