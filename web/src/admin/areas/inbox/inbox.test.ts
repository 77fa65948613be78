import { describe, expect, it } from "vitest";
import { answerLines, inboxPath, markAllBody, summary } from "./inbox";

describe("inbox", () => {
  it("builds the page paths and the mark-all body", () => {
    expect(inboxPath(0, false, 0)).toBe("/submissions?limit=50");
    expect(inboxPath(7, true, 100)).toBe("/submissions?form=7&unread=1&limit=50&offset=100");
    expect(markAllBody(0)).toEqual({ all: true });
    expect(markAllBody(7)).toEqual({ all: true, form: 7 });
  });

  it("shows answers as lines with dotted keys, joined lists and file names", () => {
    const data = {
      name: "Ann",
      address: { zip: "10115", city: "Berlin" },
      topics: ["a", "b"],
      cv: { url: "http://h/api/v1/submissions/s/files/f", name: "cv.pdf", size: 3 },
      agree: true,
      note: null,
    };
    expect(answerLines(data)).toEqual([
      { key: "name", text: "Ann" },
      { key: "address.zip", text: "10115" },
      { key: "address.city", text: "Berlin" },
      { key: "topics", text: "a, b" },
      { key: "cv", text: "cv.pdf", url: "http://h/api/v1/submissions/s/files/f" },
      { key: "agree", text: "true" },
      { key: "note", text: "" },
    ]);
    expect(answerLines(null)).toEqual([]);
    expect(summary({ a: "", b: "two\nlines", c: 3, d: "x", e: "y" })).toBe("two lines · 3 · x");
  });
});
