import { describe, expect, it } from "vitest";
import { inboxPath, markAllBody } from "./inbox";

describe("inbox", () => {
  it("builds the page paths and the mark-all body", () => {
    expect(inboxPath(0, false, 0)).toBe("/submissions?limit=50");
    expect(inboxPath(7, true, 100)).toBe("/submissions?form=7&unread=1&limit=50&offset=100");
    expect(markAllBody(0)).toEqual({ all: true });
    expect(markAllBody(7)).toEqual({ all: true, form: 7 });
  });
});
