import { describe, expect, it } from "vitest";
import { ApiError } from "../../api";
import { bestSlot, newRow, refusedRow, repeatRow, retentionText, rowOf, slotOf, slotText, type PollSlot, type SlotRow } from "./polls";

function row(s: Partial<PollSlot> & { date: string }, kind?: SlotRow["kind"]): SlotRow {
  const r = rowOf({ id: "", ...s });
  return kind ? { ...r, kind } : r;
}

describe("slotOf", () => {
  it("sends only the inputs the kind shows, so switching kinds drops hidden times", () => {
    const typed = { date: "2026-12-05", start: "19:00", end: "21:00", end_date: "2026-12-07" };
    const cases: [SlotRow["kind"], PollSlot][] = [
      ["allDay", { id: "", date: "2026-12-05" }],
      ["start", { id: "", date: "2026-12-05", start: "19:00" }],
      ["range", { id: "", date: "2026-12-05", start: "19:00", end: "21:00" }],
      ["days", { id: "", date: "2026-12-05", end_date: "2026-12-07" }],
      ["daysTimed", { id: "", date: "2026-12-05", start: "19:00", end: "21:00", end_date: "2026-12-07" }],
    ];
    for (const [kind, want] of cases) expect(slotOf(row(typed, kind))).toEqual(want);
  });

  it("reads a stored record back as the same record", () => {
    const stored: PollSlot[] = [
      { id: "t_a", date: "2026-12-05" },
      { id: "t_b", date: "2026-12-05", start: "19:00" },
      { id: "t_c", date: "2026-12-05", start: "18:00", end: "04:00", end_date: "2026-12-06", series: "s_x" },
    ];
    for (const s of stored) expect(slotOf(rowOf(s))).toEqual(s);
    expect(slotText(stored[2])).toBe("Dec 5, 2026, 6:00 PM – Dec 6, 2026, 4:00 AM");
  });
});

describe("repeatRow", () => {
  it("keeps times and length, shares the series and gives new ids", () => {
    const r = row({ id: "t_a", date: "2026-12-30", start: "18:00", end: "02:00", end_date: "2026-12-31" });
    const got = repeatRow(r, "week", 2, "s_q");
    expect(got.map(slotOf)).toEqual([
      { id: "", date: "2027-01-06", start: "18:00", end: "02:00", end_date: "2027-01-07", series: "s_q" },
      { id: "", date: "2027-01-13", start: "18:00", end: "02:00", end_date: "2027-01-14", series: "s_q" },
    ]);
    expect(new Set(got.map((x) => x.key)).size).toBe(2);
  });

  it("leaves out months without the day and repeats nothing without a day", () => {
    expect(repeatRow(row({ date: "2026-01-31" }), "month", 3, "s_m").map((r) => r.date)).toEqual(["2026-03-31"]);
    expect(repeatRow(newRow(), "day", 3, "s_m")).toEqual([]);
  });
});

describe("refusedRow", () => {
  const rows = [row({ id: "t_a", date: "2026-12-05" }), row({ date: "2026-12-05", start: "19:00" }), row({ date: "2026-12-05", start: "19:00" })];
  const cases: [string, Record<string, unknown>, number][] = [
    ["poll.slotsInvalid", { id: "t_a" }, 0],
    ["poll.slotTimeInvalid", { date: "2026-12-05" }, 0],
    ["poll.slotEndInvalid", { date: "2026-12-05", start: "19:00", end: "18:00" }, 1],
    ["poll.slotDuplicate", { date: "2026-12-05", start: "19:00" }, 2],
    ["poll.slotDateInvalid", { date: "2026-02-30" }, -1],
    ["poll.tooManySlots", { max: 200 }, -1],
    ["poll.timezoneInvalid", { timezone: "Local" }, -1],
  ];
  for (const [code, params, want] of cases) {
    it(`${code} ${JSON.stringify(params)}`, () => expect(refusedRow(new ApiError(400, code, "", params), rows)).toBe(want));
  }
});

describe("retentionText", () => {
  it("says when the clock runs and when it does not", () => {
    expect(retentionText("close", {}, false)).toContain("90 days after closing");
    expect(retentionText("fix", { retention_days: 1 }, false)).toContain("1 day after fixing");
    expect(retentionText("fix", { retention_days: 30 }, true)).toContain("not deleted by retention until you close it");
    expect(retentionText("fix", { retention_days: 30, form_until: "2026-12-01T18:00" }, true)).toContain("after the deadline for form changes");
    expect(retentionText("close", { retention_days: 0 }, false)).toContain("Retention is off");
    expect(retentionText("reopen", { retention_days: 30 }, false)).toContain("stops the deletion clock");
  });
});

describe("bestSlot", () => {
  const slots: PollSlot[] = [
    { id: "a", date: "2027-01-04" },
    { id: "b", date: "2027-01-05" },
    { id: "c", date: "2027-01-06" },
  ];
  it.each([
    [{}, "a"],
    [{ b: { yes: 2, maybe: 0 }, c: { yes: 1, maybe: 3 } }, "b"],
    [{ a: { yes: 1, maybe: 0 }, c: { yes: 1, maybe: 1 } }, "c"],
    [{ a: { yes: 2, maybe: 1 }, b: { yes: 2, maybe: 1 } }, "a"],
  ])("%o chooses %s", (counts, want) => {
    expect(bestSlot(slots, counts)).toBe(want);
  });
  it("gives nothing without dates", () => {
    expect(bestSlot([], {})).toBe("");
  });
});
