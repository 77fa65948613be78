import { describe, expect, it } from "vitest";
import { ApiError } from "../../api";
import { bookingsQuery, calendarFileName, calendarPeriod, cancelTargets, deleteText, noFilters, offerLabel, placeOf, reasonLength, browserZone, timeZones, type BookingSlot, type BookingType } from "./booking";

const types: BookingType[] = [
  { id: "a_one", name: "Talk", source: "fixed", capacity: 1, slots: [] },
  { id: "a_two", name: "Course", source: "availability", capacity: 8, slots: [] },
];

const refusal = (code: string, params: Record<string, unknown> = {}) => new ApiError(400, code, "no", params);

describe("placeOf", () => {
  it.each([
    [refusal("form.nameRequired"), { kind: "page", field: "name" }],
    [new ApiError(409, "booking.keyTaken", "taken", { key: "x" }), { kind: "page", field: "key" }],
    [refusal("booking.hoursOverlap", { day: "0" }), { kind: "day", day: 0 }],
    [refusal("booking.hoursInvalid", { day: "2027-03-01" }), { kind: "exception", date: "2027-03-01" }],
    [refusal("booking.exceptionInvalid", { date: "2027-03-01" }), { kind: "exception", date: "2027-03-01" }],
    [refusal("booking.capacityInvalid", { max: 1000 }), { kind: "top" }],
    [refusal("booking.maxSeatsInvalid", { name: "Course", max: 8 }), { kind: "type", index: 1 }],
    [refusal("booking.typesInvalid", { id: "a_one" }), { kind: "type", index: 0 }],
    [refusal("booking.descriptionTooLong", { max: 5000 }), { kind: "page", field: "description" }],
    [refusal("booking.retentionInvalid", { max: 3650 }), { kind: "setting", field: "retention_days" }],
    [new Error("offline"), { kind: "top" }],
  ])("%s", (err, want) => {
    expect(placeOf(err, types)).toEqual(want);
  });

  // A refused date is found by its day and start among the options' dates.
  const dated: BookingType[] = [
    { id: "a_one", name: "Talk", source: "fixed", capacity: 1, slots: [{ date: "2027-03-01", start: "10:00", end: "11:00" }] },
    {
      id: "a_two",
      name: "Walk",
      source: "fixed",
      capacity: 1,
      slots: [
        { date: "2027-03-02", start: "09:00", end: "10:00" },
        { date: "2027-03-02", start: "12:00", end: "11:00" },
      ],
    },
  ];
  it.each([
    [refusal("poll.slotEndInvalid", { date: "2027-03-02", start: "12:00", end: "11:00" }), { kind: "slot", index: 1, slot: 1 }],
    [refusal("poll.slotEndDateInvalid", { date: "2027-03-01", end_date: "2027-02-01" }), { kind: "slot", index: 0, slot: 0 }],
    [refusal("poll.slotEndInvalid", { date: "2027-04-01", start: "12:00" }), { kind: "top" }],
  ])("a date's %s", (err, want) => {
    expect(placeOf(err, dated)).toEqual(want);
  });
});

describe("timeZones", () => {
  it("always offers UTC", () => {
    expect(timeZones(() => ["Europe/Berlin"])).toEqual(["UTC", "Europe/Berlin"]);
    expect(timeZones(() => ["UTC", "Europe/Berlin"])).toEqual(["UTC", "Europe/Berlin"]);
    expect(
      timeZones(() => {
        throw new Error("unsupported");
      }),
    ).toEqual(["UTC"]);
  });
});

describe("bookingsQuery and deleteText", () => {
  it("sends only the filters that are set", () => {
    expect(bookingsQuery(noFilters)).toBe("");
    expect(bookingsQuery({ ...noFilters, time: "09:30", full: "0", upcoming: "1" })).toBe("?time=09%3A30&full=0&upcoming=1");
  });
  it("names the bookings and answers that go", () => {
    expect(deleteText({ name: "P", bookings: 0 }, 0, 0)).toBe("The booking page “P” and its public address go.");
    expect(deleteText({ name: "P", bookings: 1 }, 2, 1)).toContain("All 2 bookings are deleted, with the form answers of one booking.");
  });
});

describe("calendar downloads", () => {
  it("offers today up to the day before a year on", () => {
    expect(calendarPeriod(new Date(2026, 0, 10))).toEqual({ from: "2026-01-10", to: "2027-01-09" });
    // A year on from February 29th is March 1st.
    expect(calendarPeriod(new Date(2028, 1, 29))).toEqual({ from: "2028-02-29", to: "2029-02-28" });
  });
  it.each([
    [`attachment; filename="Caf-Z-rich.ics"; filename*=UTF-8''Caf%C3%A9-Z%C3%BCrich.ics`, "Café-Zürich.ics"],
    [`attachment; filename="Tour.ics"`, "Tour.ics"],
    [`attachment; filename="Tour.ics"; filename*=UTF-8''%E0%A4.ics`, "Tour.ics"],
    [null, "calendar.ics"],
  ])("saves %s as %s", (disposition, want) => {
    expect(calendarFileName(disposition, "calendar.ics")).toBe(want);
  });
});

describe("cancelTargets", () => {
  // Out of order in time; two dates on one day tell the time apart.
  const slots: BookingSlot[] = [
    { id: "t_e", date: "2027-03-05", start: "10:00", series: "s_1" },
    { id: "t_a", date: "2027-03-01", start: "10:00", series: "s_1" },
    { id: "t_x", date: "2027-03-03", start: "09:00", series: "s_2" },
    { id: "t_c", date: "2027-03-03", start: "10:00", series: "s_1" },
    { id: "t_b", date: "2027-03-03", start: "09:00", series: "s_1" },
    { id: "t_n", date: "2027-03-03", start: "10:00" },
  ];
  it.each([
    ["following", 3, ["t_e", "t_c"]],
    ["series", 3, ["t_e", "t_a", "t_c", "t_b"]],
    ["one", 3, ["t_c"]],
    ["series", 5, ["t_n"]],
  ] as const)("%s from date %i", (scope, i, want) => {
    expect(cancelTargets(slots, scope, slots[i])).toEqual(want);
  });
});

describe("reasonLength", () => {
  it("counts characters, not UTF-16 units, of the trimmed text", () => {
    expect(reasonLength("  ä😀x \n")).toBe(3);
  });
});

describe("offerLabel", () => {
  const at = { id: "t_1", date: "2027-03-01", start: "10:00", end: "11:00", from: 0, to: 0 };
  it.each([
    [{ ...at, available: true, remaining: 2 }, "Mar 1, 2027, 10:00 AM–11:00 AM (2 free)"],
    [{ ...at, available: false, blocked: true }, "Mar 1, 2027, 10:00 AM–11:00 AM (blocked by another booking)"],
    [{ ...at, available: false }, "Mar 1, 2027, 10:00 AM–11:00 AM (full)"],
    [{ ...at, start: undefined, end: undefined, available: true }, "Mar 1, 2027, all day"],
  ])("%o", (s, want) => {
    expect(offerLabel(s)).toBe(want);
  });
});

describe("browserZone", () => {
  const known = ["UTC", "Europe/Berlin", "America/New_York"];
  it.each([
    ["Europe/Berlin", "Europe/Berlin"],
    ["Mars/Olympus", "UTC"],
    ["", "UTC"],
  ])("the browser's %s proposes %s", (own, want) => {
    expect(browserZone(known, () => own)).toBe(want);
  });
});
