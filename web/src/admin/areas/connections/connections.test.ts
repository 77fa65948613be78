import { describe, expect, it } from "vitest";
import { formOf, saveBody, summaryText } from "./connections";

describe("connection form", () => {
  it("sends the token only when one was typed", () => {
    const stored = { id: "c_1", type: "tabulo" as const, name: "T", url: "http://t", has_token: true, created_at: 1 };
    const f = formOf(stored);
    expect(f.token).toBe("");
    expect(saveBody(f)).toEqual({ type: "tabulo", name: "T", url: "http://t" });
    expect(saveBody({ ...f, token: "  " })).not.toHaveProperty("token");
    expect(saveBody({ ...f, token: "abc" }).token).toBe("abc");
  });

  it("writes a summary in words", () => {
    expect(summaryText({ collections: 1, folders: 2 })).toBe("1 collection, 2 folders");
    expect(summaryText({ sources: 2, tables: 1 })).toBe("2 data sources, 1 table");
  });
});
