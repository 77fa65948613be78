import { describe, expect, it } from "vitest";
import { exportFileName, exportPath } from "./exporting";

describe("exporting", () => {
  it("builds the address with the filter and reads the file name", () => {
    expect(exportPath(7, "")).toBe("/forms/7/submissions.csv");
    expect(exportPath(7, "?status=complete&q=ann")).toBe("/forms/7/submissions.csv?status=complete&q=ann");
    expect(exportFileName('attachment; filename="lead-seo-2026-05-03.csv"', 7)).toBe("lead-seo-2026-05-03.csv");
    expect(exportFileName(null, 7)).toBe("form-7.csv");
  });
});
