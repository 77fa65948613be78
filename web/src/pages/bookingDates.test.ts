import { describe, expect, test } from "vitest";
import { calendarDays, DateTexts, monthsWithDates, monthWeeks, nextDay, shownSlot, type SlotOffer } from "./bookingDates";

const slot = (over: Partial<SlotOffer>): SlotOffer => ({ id: "t_a", date: "2027-03-10", available: true, from: 0, to: 0, ...over });

describe("calendar", () => {
  test("weeks start on Monday, padded with empty days", () => {
    // 1 February 2027 is a Monday, 1 March 2027 too, 1 August 2027 a Sunday.
    expect(monthWeeks("2027-02")).toHaveLength(4);
    expect(monthWeeks("2027-02")[0][0]).toBe("2027-02-01");
    const aug = monthWeeks("2027-08");
    expect(aug[0].slice(0, 7)).toEqual(["", "", "", "", "", "", "2027-08-01"]);
    expect(aug.at(-1)!.filter(Boolean).at(-1)).toBe("2027-08-31");
    expect(nextDay("2028-02-28")).toBe("2028-02-29");
    expect(nextDay("2027-12-31")).toBe("2028-01-01");
  });

  test("a date over three days is one block whose later days open the first; full days are marked", () => {
    const shown = [
      slot({ id: "t_three", date: "2027-03-30", end_date: "2027-04-01" }),
      slot({ id: "t_full", date: "2027-03-10", start: "09:00", end: "10:00", available: false }),
      slot({ id: "t_mix1", date: "2027-03-12", start: "09:00", end: "10:00", available: false }),
      slot({ id: "t_mix2", date: "2027-03-12", start: "11:00", end: "12:00" }),
    ].map((s) => shownSlot(s, null));
    const days = calendarDays(shown);
    expect(days.get("2027-03-30")).toEqual({ state: "free", opens: "2027-03-30", block: "first" });
    expect(days.get("2027-03-31")).toEqual({ state: "free", opens: "2027-03-30", block: "middle" });
    expect(days.get("2027-04-01")).toEqual({ state: "free", opens: "2027-03-30", block: "last" });
    expect(days.get("2027-03-10")?.state).toBe("full");
    expect(days.get("2027-03-12")?.state).toBe("free");
    expect(days.has("2027-03-11")).toBe(false);
    // Browsing reaches April through the block's last day.
    expect(monthsWithDates(shown)).toEqual(["2027-03", "2027-04"]);
  });
});

describe("own time", () => {
  // 10:00–11:00 in Berlin on 10 March 2027 (UTC+1) is 09:00–10:00 UTC.
  const from = Date.UTC(2027, 2, 10, 9) / 1000;
  const timed = slot({ start: "10:00", end: "11:00", from, to: from + 3600 });

  test.each([
    ["America/New_York", { day: "2027-03-10", last: "2027-03-10", start: "04:00", end: "05:00" }],
    ["Pacific/Kiritimati", { day: "2027-03-10", last: "2027-03-10", start: "23:00", end: "00:00" }],
    ["Asia/Tokyo", { day: "2027-03-10", last: "2027-03-10", start: "18:00", end: "19:00" }],
  ])("a timed date moves to %s", (zone, want) => {
    const s = shownSlot(timed, zone);
    expect({ day: s.day, last: s.last, start: s.start, end: s.end }).toEqual(
      zone === "Pacific/Kiritimati" ? { ...want, last: "2027-03-11" } : want,
    );
  });

  test("an all-day date never moves", () => {
    const allDay = slot({ date: "2027-03-10", end_date: "2027-03-12", from, to: from + 3 * 86400 });
    expect(shownSlot(allDay, "Pacific/Pago_Pago")).toMatchObject({ day: "2027-03-10", last: "2027-03-12", start: "" });
  });
});

describe("time texts", () => {
  const de = new DateTexts("de");
  const en = new DateTexts("en");
  test.each([
    ["de", slot({ date: "2027-03-10" }), "Ganztägig"],
    ["de", slot({ date: "2027-03-10", end_date: "2027-03-12" }), "Mi., 10. März – Fr., 12. März"],
    ["de", slot({ date: "2027-03-10", start: "22:00", end: "02:00", end_date: "2027-03-11" }), "22:00 – Do., 11. März, 02:00"],
    ["de", slot({ date: "2027-03-10", start: "09:00", end: "09:30" }), "09:00–09:30 Uhr"],
    ["en", slot({ date: "2027-03-10", start: "14:00", end: "15:30" }), "2:00\u2009–\u20093:30\u202fPM"],
  ])("in %s: %j", (lang, s, want) => {
    expect((lang === "de" ? de : en).timeText(shownSlot(s, null), lang === "de" ? "Ganztägig" : "All day")).toBe(want);
  });

  test("days are named without moving across zones", () => {
    expect(de.longDay("2027-01-01")).toBe("Freitag, 1. Januar 2027");
    expect(en.weekdays().map((w) => w.short)[0]).toBe("Mon");
  });
});
