import { describe, expect, it } from "vitest";
import { formatAuthor, formatCount, formatSlot, formatTime } from "./format";

describe("dates in one format", () => {
  // A moment and a calendar date of the same minute read alike.
  it("writes a date's day and time as a moment is written", () => {
    const moment = formatTime(new Date(2027, 0, 6, 18, 0).getTime() / 1000);
    expect(moment).toBe("Jan 6, 2027, 6:00 PM");
    expect(formatSlot({ date: "2027-01-06", start: "18:00" })).toBe("Jan 6, 2027, 6:00 PM");
  });

  it.each([
    [{ date: "2027-01-06" }, "Jan 6, 2027, all day"],
    [{ date: "2027-01-06", start: "18:00", end: "19:30" }, "Jan 6, 2027, 6:00 PM–7:30 PM"],
    [{ date: "2027-01-06", end_date: "2027-01-08" }, "Jan 6, 2027 – Jan 8, 2027, all day"],
    [{ date: "2027-01-06", start: "18:00", end: "04:00", end_date: "2027-01-07" }, "Jan 6, 2027, 6:00 PM – Jan 7, 2027, 4:00 AM"],
    [{ date: "2027-01-06", end_date: "2027-01-06", start: "09:00", end: "10:00" }, "Jan 6, 2027, 9:00 AM–10:00 AM"],
  ])("%o reads %s", (slot, want) => {
    expect(formatSlot(slot)).toBe(want);
  });
});

describe("formatAuthor", () => {
  it.each([
    ["Token „Demo setup“", "token “Demo setup”"],
    ["admin", "admin"],
    ["", ""],
  ])("%s reads %s", (by, want) => {
    expect(formatAuthor(by)).toBe(want);
  });
});

describe("formatCount", () => {
  // Written as the browser's English number format writes them.
  it.each([0, 7, 999, 1000, 12_345, 999_999, 1_000_000, 123_456_789, -1234, Number.MAX_SAFE_INTEGER, 1.5, 1e21])(
    "%d reads as toLocaleString writes it",
    (n) => {
      expect(formatCount(n)).toBe(n.toLocaleString("en"));
    },
  );
});
