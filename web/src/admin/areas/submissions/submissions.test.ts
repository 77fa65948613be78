import { describe, expect, it } from "vitest";
import { answerRows, answerText, listFilterOf, listQuery, rangeText, summary } from "./submissions";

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
