import { describe, expect, it } from "vitest";
import {
  answerColumns,
  answerRows,
  answerText,
  Definitions,
  listFilterOf,
  listQuery,
  ownFilePath,
  pickedColumnsOf,
  rangeText,
  rowsPreview,
  shownColumns,
  summary,
} from "./submissions";

describe("answerRows", () => {
  const definition = {
    steps: [
      {
        id: "s1",
        fields: [
          { id: "a", type: "text", key: "contact.name", label: "Your name" },
          { id: "b", type: "html", key: "", label: "" },
          { id: "c", type: "hidden", key: "ref" },
          { id: "d", type: "file", key: "cv", label: " " },
        ],
      },
      { id: "s2", fields: [{ id: "e", type: "checkboxes", key: "topics", label: "Topics" }] },
    ],
  };

  it("follows the form's order with labels, nested keys read, and keeps stored answers the form no longer knows", () => {
    const rows = answerRows(definition, {
      old: "kept",
      topics: ["x", "y"],
      contact: { name: "Ann" },
      cv: { name: "cv.pdf" },
    });
    expect(rows.map((r) => [r.label, answerText(r.value), r.file])).toEqual([
      ["Your name", "Ann", false],
      ["cv", "cv.pdf", true],
      ["Topics", "x, y", false],
      ["old", "kept", false],
    ]);
  });

  it("lists the answers under their keys when the definition is missing", () => {
    expect(answerRows(null, { a: true }).map((r) => [r.label, answerText(r.value)])).toEqual([["a", "Yes"]]);
  });
});

describe("the list's filter in the address", () => {
  it("reads back what it writes, leaving out empty parts", () => {
    const f = { q: "Ann", status: "partial" as const, from: "2026-03-01", to: "2026-03-02", offset: 50 };
    expect(listFilterOf(listQuery(f))).toEqual(f);
    expect(listQuery({ q: "  ", status: "", from: "", to: "", offset: 0 })).toBe("");
  });

  it("ignores values it cannot read", () => {
    expect(listFilterOf("status=gone&offset=-3")).toEqual({ q: "", status: "", from: "", to: "", offset: 0 });
  });
});

describe("texts of the list", () => {
  it("summarises the first answers and names the rows shown", () => {
    expect(summary({ a: "", b: "Ann", c: { d: 3 }, e: [], f: "more", g: "not shown" })).toBe("Ann · 3 · more");
    expect(rangeText({ total: 230, offset: 50, items: new Array(50) })).toBe("51–100 of 230");
    expect(rangeText({ total: 0, offset: 0, items: [] })).toBe("No submissions");
  });
});

describe("the list's answer columns", () => {
  const v2 = {
    steps: [
      { id: "s1", fields: [{ id: "a", type: "text", key: "name", label: "Name" }, { id: "h", type: "hidden", key: "ref" }] },
      { id: "s2", fields: [{ id: "b", type: "email", key: "email", label: "E-mail" }] },
    ],
  };
  const v1 = { steps: [{ id: "s1", fields: [{ id: "a", type: "text", key: "name", label: "Old name" }, { id: "c", type: "tel", key: "phone", label: "" }] }] };

  it("takes the newest version's fields in form order, then keys only older versions had", () => {
    expect(answerColumns([v2, null, v1]).map((c) => [c.key, c.label])).toEqual([
      ["name", "Name"],
      ["email", "E-mail"],
      ["phone", "phone"],
    ]);
  });

  it("shows the first few until some are picked, then those in the form's order", () => {
    const cols = answerColumns([v2, v1]);
    expect(shownColumns(cols, null).map((c) => c.key)).toEqual(["name", "email", "phone"]);
    expect(shownColumns(cols, ["phone", "name", "gone"]).map((c) => c.key)).toEqual(["name", "phone"]);
    expect(shownColumns(cols, []).map((c) => c.key)).toEqual([]);
    expect([pickedColumnsOf(null), pickedColumnsOf("{"), pickedColumnsOf("[1]"), pickedColumnsOf('["a"]')]).toEqual([null, null, null, ["a"]]);
  });
});

describe("choice answers", () => {
  const field = { id: "t", type: "checkboxes", key: "topics", options: [{ value: "option_1", label: "Pricing" }, { value: "b", label: " " }] };
  const cases: [unknown, string][] = [
    [["option_1", "b", "gone"], "Pricing, b, gone"],
    ["option_1", "Pricing"],
    [[], "—"],
  ];
  for (const [value, want] of cases) it(JSON.stringify(value), () => expect(answerText(value, field)).toBe(want));

  it("are previewed by their labels in the form's order", () => {
    const def = { steps: [{ id: "s", fields: [{ ...field, label: "Topics" }, { id: "n", type: "text", key: "name" }] }] };
    expect(rowsPreview(answerRows(def, { name: "Ann", topics: ["option_1"] }))).toBe("Pricing · Ann");
  });
});

describe("ownFilePath", () => {
  const sid = "s_aaaaaaaaaaaaaaaa";
  const path = `/api/v1/submissions/${sid}/files/f_bbbbbbbbbbbbbbbb`;
  const cases: [unknown, string | null][] = [
    [`http://forms.example.org${path}`, path],
    [`https://evil.example${path}`, path],
    [path, path],
    [`http://h/api/v1/submissions/s_cccccccccccccccc/files/f_bbbbbbbbbbbbbbbb`, null],
    [`data:text/html,<script>alert(1)</script>`, null],
    [`javascript:alert(1)//${path}`, null],
    [`http://h${path}?x=1`, null],
    [`http://h${path}/../../../other`, null],
    [`//evil.example${path}`, null],
    [42, null],
  ];
  for (const [url, want] of cases) it(String(url), () => expect(ownFilePath(url, sid)).toBe(want));
});

describe("Definitions", () => {
  it("asks once per version, gives none for version 0, and asks again after a failure", async () => {
    const asked: string[] = [];
    let fail = true;
    const defs = new Definitions(async (id, v) => {
      asked.push(`${id}:${v}`);
      if (v === 2 && fail) throw new Error("down");
      return { definition: { v } };
    });
    expect(await Promise.all([defs.of(1, 1), defs.of(1, 1), defs.of(1, 0), defs.of(1, 2)])).toEqual([{ v: 1 }, { v: 1 }, null, null]);
    fail = false;
    expect(await defs.of(1, 2)).toEqual({ v: 2 });
    expect(asked).toEqual(["1:1", "1:2", "1:2"]);
  });
});
