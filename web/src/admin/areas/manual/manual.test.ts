import { describe, expect, test } from "vitest";
import { appLink, chapterOf, sectionOf, storedLanguage } from "./manual";

describe("manual links", () => {
  test.each([
    ["08-design.md#themes", "#/manual/design?section=themes"],
    ["13-custom-fields.md#scripts", "#/manual/custom-fields?section=scripts"],
    ["10-backup.md", "#/manual/backup"],
    ["#setup", "#/manual/api?section=setup"],
    ["https://example.org/x", null],
    ["mailto:a@example.org", null],
    ["javascript:alert(1)", null],
    ["//evil.example/x.md", null],
    ["../other/thing.md#x", null],
    ["#100%", "#/manual/api?section=100%25"],
  ])("%s", (href, want) => {
    expect(appLink(href, "api")).toBe(want);
  });

  test("addresses", () => {
    expect(chapterOf("/manual")).toBe("");
    expect(chapterOf("/manual/custom-fields")).toBe("custom-fields");
    expect(chapterOf("/manual/a/b")).toBeNull();
    expect(sectionOf("#/manual/api?section=tokens")).toBe("tokens");
    expect(sectionOf("#/manual/api")).toBe("");
  });

  test("remembered language", () => {
    const store = (v: string | null) => ({ getItem: () => v });
    expect(storedLanguage(store("fr"))).toBe("fr");
    expect(storedLanguage(store("xx"))).toBe("en");
    expect(storedLanguage(null)).toBe("en");
  });
});
