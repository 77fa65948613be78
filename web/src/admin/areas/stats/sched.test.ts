import { describe, expect, it } from "vitest";
import { chartSummary } from "./stats";
import {
  daySeries,
  heatLevel,
  heatSummary,
  schedChoices,
  schedFilterOf,
  schedPath,
  schedQueryOf,
  totalTiles,
  type SchedDay,
} from "./sched";

describe("the filter in the address", () => {
  it("keeps what it names and drops what does not read", () => {
    const f = schedFilterOf("kind=poll&id=7&from=2025-03-01&device=-&site=~other&type=a_1");
    expect(f).toEqual({
      kind: "poll",
      id: 7,
      from: "2025-03-01",
      to: "",
      type: "a_1",
      device: "-",
      site: "~other",
      source: "",
      campaign: "",
    });
    expect(schedFilterOf(schedQueryOf(f))).toEqual(f);
    expect(schedQueryOf(f)).toBe("kind=poll&id=7&from=2025-03-01&type=a_1&device=-&site=%7Eother");
    // An unknown kind is booking pages; an id that is no positive number is none.
    expect(schedFilterOf("kind=x&id=-3")).toMatchObject({ kind: "booking", id: 0 });
    expect(schedPath(schedFilterOf(""))).toBe("/statistics/scheduling?kind=booking");
  });
});

describe("schedChoices", () => {
  it("offers the empty value as '-' and keeps a filter the range no longer has", () => {
    expect(schedChoices("site", ["a.example", ""], "gone.example")).toEqual([
      { value: "", label: "All" },
      { value: "a.example", label: "a.example" },
      { value: "-", label: "Own page (not embedded)" },
      { value: "gone.example", label: "gone.example" },
    ]);
    expect(schedChoices("device", [], "-").map((c) => c.label)).toEqual(["All", "Not known"]);
  });
});

describe("numbers in words", () => {
  it("sums bookings and cancellations of both kinds of event", () => {
    const tiles = totalTiles("booking", { view: 9, booked: 3, admin: 1, seats: 6, cancel_self: 1, cancel_host: 2 });
    expect(tiles.map((t) => [t.label, t.value])).toEqual([
      ["Views", 9],
      ["Bookings", 4],
      ["Places", 6],
      ["Cancellations", 3],
    ]);
  });

  it("summarises the days with the kind's own series, zero counts left out by the server", () => {
    const days: SchedDay[] = [
      { day: "2025-03-01", views: 2 },
      { day: "2025-03-02", views: 1, votes: 3 },
    ];
    const quiet: SchedDay[] = [{ day: "2025-03-01", views: 0 }];
    expect(chartSummary(days, daySeries("poll"))).toBe(
      "2 days from Mar 1, 2025 to Mar 2, 2025: 3 views and 3 votes. Most views on Mar 1, 2025: 2.",
    );
    expect(chartSummary(quiet, daySeries("booking"))).toBe(
      "On Mar 1, 2025: no views, bookings or cancellations.",
    );
  });

  it("grades the heat map against its busiest hour", () => {
    expect([0, 1, 5, 10, 20].map((n) => heatLevel(n, 20))).toEqual([0, 1, 1, 2, 4]);
    const heat = Array.from({ length: 7 }, () => Array(24).fill(0) as number[]);
    expect(heatSummary(heat)).toBe("");
    heat[0][9] = 4;
    heat[3][14] = 2;
    expect(heatSummary(heat)).toBe("Most bookings start on Sunday at 09:00 (4).");
  });
});
