import { describe, expect, it } from "vitest";
import { ApiError, errorFromAnswer } from "../../api";
import { errorText } from "../../errors";
import { countRows } from "./restore";

describe("restore", () => {
  it("turns a refusal into the server's own words", () => {
    const err = errorFromAnswer(
      400,
      JSON.stringify({
        error: 'the backup contains invalid data: font style "oblique"',
        code: "backup.rowInvalid",
        params: { detail: 'font style "oblique"' },
      }),
    );
    expect(err).toBeInstanceOf(ApiError);
    expect(err.code).toBe("backup.rowInvalid");
    expect(err.params.detail).toBe('font style "oblique"');
    expect(errorText(err)).toBe('The backup contains invalid data: font style "oblique".');
    expect(errorFromAnswer(502, "<html>").code).toBe("");
  });

  it("lists the counts in the server's order", () => {
    const rows = countRows({
      ok: true,
      auto_backup: "auto-x.zip",
      submissions: false,
      counts: { themes: 0, forms: 3, sched_stats: 12, flow_kv: 2, later_table: 1 },
      from: { version: "1", created_at: "2026-12-14T23:11:03Z" },
    });
    expect(rows).toEqual([
      { table: "themes", name: "Themes", rows: 0 },
      { table: "forms", name: "Forms", rows: 3 },
      { table: "sched_stats", name: "Scheduling statistics", rows: 12 },
      { table: "flow_kv", name: "Values stored by workflows", rows: 2 },
      { table: "later_table", name: "later_table", rows: 1 },
    ]);
  });
});
