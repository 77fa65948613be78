import { describe, expect, it } from "vitest";
import { ApiError } from "../../api";
import {
  chartData,
  chartSummary,
  checkRange,
  dimensionChoices,
  filterOf,
  funnelRows,
  isRangeRefusal,
  lastDays,
  noFilter,
  queryOf,
  statsPath,
  valueLabel,
  withDimension,
  type StatDay,
  type StatFilter,
} from "./stats";

const day = (d: string, views = 0, starts = 0, completes = 0, partials = 0): StatDay => ({
  day: d,
  views,
  starts,
  partials,
  completes,
});

describe("the filter in the address", () => {
  const cases: { name: string; query: string; want: Partial<StatFilter>; back: string }[] = [
    { name: "nothing", query: "", want: {}, back: "" },
    {
      name: "every member, listed in a fixed order",
      query: "campaign=spring&site=-&device=mobile&version=2&to=2026-03-31&from=2026-03-01&form=7&source=news",
      want: {
        form: 7,
        from: "2026-03-01",
        to: "2026-03-31",
        version: 2,
        device: "mobile",
        site: "-",
        source: "news",
        campaign: "spring",
      },
      back: "form=7&from=2026-03-01&to=2026-03-31&version=2&device=mobile&site=-&source=news&campaign=spring",
    },
    {
      name: "ids that are no positive numbers mean no filter",
      query: "form=0&version=-1",
      want: {},
      back: "",
    },
    { name: "a form id with a sign or a fraction", query: "form=%2B3&version=1.5", want: {}, back: "" },
    {
      name: "texts travel percent-coded and come back as they were",
      query: "source=a%26b%3Dc&from=2026-02-30",
      want: { source: "a&b=c", from: "2026-02-30" },
      back: "from=2026-02-30&source=a%26b%3Dc",
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const f = filterOf(c.query);
      expect(f).toEqual({ ...noFilter, ...c.want });
      expect(queryOf(f)).toBe(c.back);
    });
  }

  it("gives the area's bare path without a filter", () => {
    expect(statsPath(noFilter)).toBe("/statistics");
    expect(statsPath({ ...noFilter, form: 3 })).toBe("/statistics?form=3");
  });

  it("sets the version as a number and a dimension as its text", () => {
    expect(withDimension(noFilter, "version", "4").version).toBe(4);
    expect(withDimension({ ...noFilter, version: 4 }, "version", "").version).toBe(0);
    expect(withDimension(noFilter, "site", "-").site).toBe("-");
  });
});

describe("checkRange", () => {
  const cases: [string, string, string, { field: "from" | "to" } | null][] = [
    ["both empty leaves the server's 30 days", "", "", null],
    ["one day", "2026-03-01", "2026-03-01", null],
    ["one end empty is the server's to decide", "2026-03-01", "", null],
    ["366 days apart, 367 days listed", "2025-01-01", "2026-01-02", null],
    ["367 days apart", "2025-01-01", "2026-01-03", { field: "to" }],
    ["the last before the first", "2026-03-02", "2026-03-01", { field: "to" }],
    ["a day that no calendar has", "2026-02-30", "2026-03-01", { field: "from" }],
    ["a leap day", "2024-02-29", "2024-03-01", null],
    ["a leap day of a common year", "2025-02-29", "2025-03-01", { field: "from" }],
    ["month 13", "2026-01-01", "2026-13-01", { field: "to" }],
    ["another format", "1.3.2026", "2026-03-31", { field: "from" }],
  ];
  for (const [name, from, to, want] of cases) {
    it(name, () => {
      const got = checkRange(from, to);
      if (want === null) expect(got).toBeNull();
      else expect(got?.field).toBe(want.field);
    });
  }

  it("tells the server's refusal from other errors", () => {
    expect(isRangeRefusal(new ApiError(400, "stats.rangeInvalid", "the date range is invalid (at most 366 days)"))).toBe(
      true,
    );
    expect(isRangeRefusal(new ApiError(404, "common.notFound", "not found"))).toBe(false);
  });
});

describe("lastDays", () => {
  const cases: [string, number, Date, { from: string; to: string }][] = [
    ["a week within a month", 7, new Date(2026, 2, 20, 23, 59), { from: "2026-03-14", to: "2026-03-20" }],
    ["over the turn of the year", 30, new Date(2026, 0, 10, 0, 0), { from: "2025-12-12", to: "2026-01-10" }],
    ["over a leap day", 3, new Date(2024, 2, 1, 12), { from: "2024-02-28", to: "2024-03-01" }],
    ["today alone", 1, new Date(2026, 5, 1, 8), { from: "2026-06-01", to: "2026-06-01" }],
  ];
  for (const [name, n, today, want] of cases) it(name, () => expect(lastDays(n, today)).toEqual(want));

  it("agrees with checkRange for the longest preset", () => {
    const r = lastDays(365, new Date(2026, 1, 28));
    expect(checkRange(r.from, r.to)).toBeNull();
  });
});

describe("chartData", () => {
  it("puts each day at its local midnight and the three counts beside it", () => {
    const days = [day("2026-03-28", 5, 2, 1, 9), day("2026-03-29", 0, 0, 0), day("2026-03-30", 7, 3, 2)];
    const [x, views, starts, completes] = chartData(days);
    expect(x.map((s) => new Date(s * 1000).toString())).toEqual([
      new Date(2026, 2, 28).toString(),
      new Date(2026, 2, 29).toString(),
      new Date(2026, 2, 30).toString(),
    ]);
    expect([views, starts, completes]).toEqual([
      [5, 0, 7],
      [2, 0, 3],
      [1, 0, 2],
    ]);
  });
});

describe("chartSummary", () => {
  const cases: [string, StatDay[], string][] = [
    ["no days", [], "No days to show."],
    [
      "nothing counted",
      [day("2026-03-01"), day("2026-03-02")],
      "2 days from Mar 1, 2026 to Mar 2, 2026: no views, starts or completions.",
    ],
    [
      "sums and the day with most views",
      [day("2026-03-01", 3, 1), day("2026-03-02", 1200, 40, 1), day("2026-03-03", 8, 2, 2)],
      "3 days from Mar 1, 2026 to Mar 3, 2026: 1,211 views, 43 starts and 3 completions. Most views on Mar 2, 2026: 1,200.",
    ],
    [
      "without views the busiest day goes by starts",
      [day("2026-03-01", 0, 2), day("2026-03-02", 0, 5)],
      "2 days from Mar 1, 2026 to Mar 2, 2026: 0 views, 7 starts and 0 completions. Most starts on Mar 2, 2026: 5.",
    ],
    ["one day", [day("2026-03-01", 1, 1, 1)], "On Mar 1, 2026: 1 view, 1 start and 1 completion."],
  ];
  for (const [name, days, want] of cases) it(name, () => expect(chartSummary(days)).toBe(want));
});

describe("dimension values", () => {
  const labels: [Parameters<typeof valueLabel>[0], string, string][] = [
    ["site", "", "Hosted form page"],
    ["site", "~other", "Others (beyond 50 a day)"],
    ["site", "shop.example.org", "shop.example.org"],
    ["device", "tablet", "Tablet"],
    ["device", "", "Not known"],
    ["version", "0", "Not recorded"],
    ["version", "10", "Version 10"],
    ["campaign", "", "No campaign"],
  ];
  for (const [dim, value, want] of labels) it(`${dim} ${JSON.stringify(value)}`, () => expect(valueLabel(dim, value)).toBe(want));

  it("offers the empty value as “-”, and keeps a filtered value that the range no longer has", () => {
    expect(dimensionChoices("site", ["a.example", "", "~other"], "gone.example")).toEqual([
      { value: "", label: "All" },
      { value: "a.example", label: "a.example" },
      { value: "-", label: "Hosted form page" },
      { value: "~other", label: "Others (beyond 50 a day)" },
      { value: "gone.example", label: "gone.example" },
    ]);
    expect(dimensionChoices("site", [""], "-").map((c) => c.value)).toEqual(["", "-"]);
  });

  it("offers no version 0, which a filter cannot select", () => {
    expect(dimensionChoices("version", ["2", "0", "1"], "").map((c) => c.value)).toEqual(["", "2", "1"]);
  });
});

describe("funnelRows", () => {
  it("names steps and fields as the editor does and takes shares of the visitors who reached the step", () => {
    const rows = funnelRows({
      version: 3,
      steps: [
        {
          id: "s1",
          title: "",
          name: "Contact",
          reached: 40,
          done: 30,
          fields: [
            { id: "f1", key: "email", label: "E-mail", type: "email", filled: 35 },
            { id: "f2", key: "phone", label: "", type: "text", filled: 10 },
          ],
        },
        { id: "s2", title: "Details", name: "x", reached: 80, done: 0, fields: [] },
        { id: "s3", title: "", name: "", reached: 0, done: 0, fields: [{ id: "f3", key: "", label: "", type: "text", filled: 0 }] },
      ],
    });
    expect(rows.map((r) => [r.label, r.passed, r.bar])).toEqual([
      ["Contact", 0.75, 0.5],
      ["Details", 0, 1],
      ["Step 3", null, 0],
    ]);
    expect(rows[0].fields.map((f) => [f.label, f.share])).toEqual([
      ["E-mail", 0.875],
      ["phone", 0.25],
    ]);
    expect(rows[2].fields[0]).toMatchObject({ label: "f3", share: null });
  });
});
