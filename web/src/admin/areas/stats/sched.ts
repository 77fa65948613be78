// What the scheduling statistics screen knows without React: the answer of
// GET /stats/scheduling, its filter and how it travels in the address, the
// counts in words, and the shaping of the heat map and the lead times.
import type { ChartSeries } from "./stats";

export type SchedKind = "booking" | "poll";

export interface SchedDay {
  day: string;
  views: number;
  bookings?: number;
  cancelled?: number;
  votes?: number;
}

export interface SchedValue {
  value: string;
  views: number;
  bookings?: number;
  votes?: number;
}

export interface SchedRef {
  id: number;
  name: string;
  key?: string;
  views: number;
  bookings?: number;
  seats?: number;
  cancelled?: number;
  votes?: number;
  forms?: number;
}

export interface OccSlot {
  id: string;
  date: string;
  start?: string;
  end?: string;
  end_date?: string;
  taken: number;
  capacity: number;
  cancelled?: boolean;
}

export interface OccType {
  id: string;
  name: string;
  source: "fixed" | "availability";
  capacity: number;
  taken: number;
  offered: number;
  bookings: number;
  slots: OccSlot[];
}

export const schedDimensions = ["device", "site", "source", "campaign"] as const;
export type SchedDimension = (typeof schedDimensions)[number];

export interface SchedReport {
  from: string;
  to: string;
  totals: Record<string, number>;
  days: SchedDay[];
  breakdown: Record<SchedDimension, SchedValue[]>;
  options: Record<SchedDimension, string[]>;
  heat?: number[][];
  lead?: { bucket: string; n: number }[];
  types?: { id: string; name: string; has_form: boolean }[];
  occupancy?: OccType[];
  items?: SchedRef[];
}

/** What the screen shows; empty texts and id 0 mean "no filter", a dimension "-" the counters without a value. */
export interface SchedFilter {
  kind: SchedKind;
  id: number;
  from: string;
  to: string;
  type: string;
  device: string;
  site: string;
  source: string;
  campaign: string;
}

const queryOrder = ["kind", "id", "from", "to", "type", "device", "site", "source", "campaign"] as const;

/** The filter an address's query names; what it leaves out or cannot be read is no filter. */
export function schedFilterOf(query: string): SchedFilter {
  const p = new URLSearchParams(query);
  const id = p.get("id") ?? "";
  return {
    kind: p.get("kind") === "poll" ? "poll" : "booking",
    id: /^[1-9]\d{0,15}$/.test(id) ? Number(id) : 0,
    from: p.get("from") ?? "",
    to: p.get("to") ?? "",
    type: p.get("type") ?? "",
    device: p.get("device") ?? "",
    site: p.get("site") ?? "",
    source: p.get("source") ?? "",
    campaign: p.get("campaign") ?? "",
  };
}

/** The query of a filter, kind always, the rest without empty members: the same text serves the API and the address. */
export function schedQueryOf(f: SchedFilter): string {
  const p = new URLSearchParams();
  for (const name of queryOrder) {
    const v = f[name];
    if (v === "" || v === 0) continue;
    p.set(name, String(v));
  }
  return p.toString();
}

export const schedBase = "/statistics/scheduling";

/** The screen's address for a filter. */
export function schedPath(f: SchedFilter): string {
  return `${schedBase}?${schedQueryOf(f)}`;
}

const bookingSeries: readonly ChartSeries[] = [
  { member: "views", label: "Views", one: "view", many: "views" },
  { member: "bookings", label: "Bookings", one: "booking", many: "bookings" },
  { member: "cancelled", label: "Cancellations", one: "cancellation", many: "cancellations" },
];

const pollSeries: readonly ChartSeries[] = [
  { member: "views", label: "Views", one: "view", many: "views" },
  { member: "votes", label: "Votes", one: "vote", many: "votes" },
];

/** The series of the funnel by day; the same list each time, so the chart is not drawn anew. */
export function daySeries(kind: SchedKind): readonly ChartSeries[] {
  return kind === "booking" ? bookingSeries : pollSeries;
}

/** The tiles of the totals: label, count and what it counts. */
export function totalTiles(kind: SchedKind, t: Record<string, number>): { label: string; value: number; note: string }[] {
  const n = (...events: string[]) => events.reduce((sum, e) => sum + (t[e] ?? 0), 0);
  if (kind === "poll") {
    return [
      { label: "Views", value: n("view"), note: "times a date finding was opened" },
      { label: "Votes", value: n("vote"), note: "new votes" },
      { label: "With form", value: n("form"), note: "votes with the attached form's answers" },
      { label: "Changed", value: n("changed"), note: "votes changed through their link" },
    ];
  }
  return [
    { label: "Views", value: n("view"), note: "times a booking page was opened" },
    { label: "Bookings", value: n("booked", "admin"), note: `${n("admin").toLocaleString("en")} by administrators` },
    { label: "Places", value: n("seats"), note: "places booked" },
    { label: "Cancellations", value: n("cancel_self", "cancel_host"), note: `${n("moved").toLocaleString("en")} moved` },
  ];
}

/** The funnel steps of booking pages, each with its count. */
export function bookingFunnel(t: Record<string, number>): { label: string; value: number }[] {
  return [
    { label: "Page viewed", value: t.view ?? 0 },
    { label: "Option chosen", value: t.type ?? 0 },
    { label: "Date chosen", value: t.slot ?? 0 },
    { label: "Details reached", value: t.details ?? 0 },
    { label: "Form reached", value: t.form ?? 0 },
    { label: "Booked", value: t.booked ?? 0 },
  ];
}

const deviceWords: Record<string, string> = { mobile: "Mobile", tablet: "Tablet", desktop: "Desktop" };

const emptyWords: Record<SchedDimension, string> = {
  device: "Not known",
  site: "Own page (not embedded)",
  source: "No source",
  campaign: "No campaign",
};

/** A dimension value in the words of the screen. */
export function schedValueLabel(dim: SchedDimension, value: string): string {
  if (value === "") return emptyWords[dim];
  if (value === "~other") return "Others (beyond 50 a day)";
  if (dim === "device") return deviceWords[value] ?? value;
  return value;
}

/**
 * The choices of a dimension's filter: all values, then those seen in the
 * range ("-" standing for the empty one), then the current one if the range
 * no longer has it.
 */
export function schedChoices(dim: SchedDimension, seen: readonly string[], current: string): { value: string; label: string }[] {
  const choices = [{ value: "", label: "All" }];
  const values = [...seen];
  const currentSeen = current === "-" ? "" : current;
  if (current !== "" && !values.includes(currentSeen)) values.push(currentSeen);
  for (const v of values) choices.push({ value: v === "" ? "-" : v, label: schedValueLabel(dim, v) });
  return choices;
}

export const weekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

/** The step (0 to 4) of a heat cell against the busiest one. */
export function heatLevel(n: number, max: number): number {
  if (n <= 0 || max <= 0) return 0;
  return Math.max(1, Math.ceil((n / max) * 4));
}

/** The busiest weekday and hour in words, or "" when nothing was booked. */
export function heatSummary(heat: readonly (readonly number[])[]): string {
  let best = { n: 0, day: 0, hour: 0 };
  heat.forEach((hours, day) =>
    hours.forEach((n, hour) => {
      if (n > best.n) best = { n, day, hour };
    }),
  );
  if (best.n === 0) return "";
  return `Most bookings start on ${weekdays[best.day]} at ${String(best.hour).padStart(2, "0")}:00 (${best.n.toLocaleString("en")}).`;
}

const leadWords: Record<string, string> = {
  "0": "Same day",
  "1": "1 day ahead",
  "31+": "31 days or more ahead",
};

/** A lead-time bucket in words. */
export function leadLabel(bucket: string): string {
  return leadWords[bucket] ?? `${bucket} days ahead`;
}
