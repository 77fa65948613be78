// What the statistics screens know without React: the records of the two
// statistics answers, the filter and how it travels in the address, the checks
// of a date range, the words for dimension values, and the shaping of the
// answers into chart series, summaries and funnel rows.
import { ApiError } from "../../api";
import { later } from "../../format";

/** The four counts that every statistics figure is made of. */
export interface StatSums {
  views: number;
  starts: number;
  partials: number;
  completes: number;
}

/** The counts of one calendar day ("YYYY-MM-DD"). */
export interface StatDay extends StatSums {
  day: string;
}

/** The counts of one value of a dimension; versions come as decimal text. */
export interface StatValue extends StatSums {
  value: string;
}

/** A form with its counts under the filter, in the dashboard without a chosen form. */
export interface StatFormRow extends StatSums {
  id: number;
  key: string;
  name: string;
}

export interface StatField {
  id: string;
  key: string;
  label: string;
  type: string;
  filled: number;
}

export interface StatStep {
  id: string;
  title: string;
  name: string;
  reached: number;
  done: number;
  fields: StatField[];
}

/** The steps of one version with their counts; version 0 means never published. */
export interface StatFunnel {
  version: number;
  steps: StatStep[];
}

export const dimensions = ["version", "device", "site", "source", "campaign"] as const;
export type Dimension = (typeof dimensions)[number];

/** GET /stats: a funnel when a form is chosen, the table of forms otherwise. */
export interface Dashboard {
  from: string;
  to: string;
  totals: StatSums;
  days: StatDay[];
  breakdown: Record<Dimension, StatValue[]>;
  options: Record<Dimension, string[]>;
  funnel?: StatFunnel;
  forms?: StatFormRow[];
}

/** GET /forms/{id}/stats: the last days of one form, oldest first, and their sums (day ""). */
export interface FormStatsAnswer {
  days: StatDay[];
  total: StatDay;
}

/**
 * What the dashboard shows. Empty texts and zero numbers mean "no filter";
 * a dimension value "-" selects the counters without a value.
 */
export interface StatFilter {
  from: string;
  to: string;
  form: number;
  version: number;
  device: string;
  site: string;
  source: string;
  campaign: string;
}

export const noFilter: StatFilter = {
  from: "",
  to: "",
  form: 0,
  version: 0,
  device: "",
  site: "",
  source: "",
  campaign: "",
};

/** The query member of each filter member, in the order the query lists them. */
const queryOrder = ["form", "from", "to", "version", "device", "site", "source", "campaign"] as const;

/** The largest span between the first and the last day that the server accepts. */
export const maxRangeDays = 366;

/** The part of an address fragment after "?", or "". */
export function hashQuery(hash: string): string {
  const q = hash.indexOf("?");
  return q < 0 ? "" : hash.slice(q + 1);
}

function positive(text: string | null): number {
  return text !== null && /^[1-9]\d{0,15}$/.test(text) ? Number(text) : 0;
}

/** The filter an address's query names; what it leaves out or cannot be read is no filter. */
export function filterOf(query: string): StatFilter {
  const p = new URLSearchParams(query);
  return {
    from: p.get("from") ?? "",
    to: p.get("to") ?? "",
    form: positive(p.get("form")),
    version: positive(p.get("version")),
    device: p.get("device") ?? "",
    site: p.get("site") ?? "",
    source: p.get("source") ?? "",
    campaign: p.get("campaign") ?? "",
  };
}

/** The query of a filter, without its empty members: the same text serves the API and the address. */
export function queryOf(f: StatFilter): string {
  const p = new URLSearchParams();
  for (const name of queryOrder) {
    const v = f[name];
    if (v !== "" && v !== 0) p.set(name, String(v));
  }
  return p.toString();
}

/** The admin path of the statistics under a filter. */
export function statsPath(f: StatFilter): string {
  const q = queryOf(f);
  return q === "" ? "/statistics" : `/statistics?${q}`;
}

/** Whether any dimension or version filter is set, beside form and range. */
export function narrowed(f: StatFilter): boolean {
  return f.version > 0 || f.device !== "" || f.site !== "" || f.source !== "" || f.campaign !== "";
}

/** A day written "YYYY-MM-DD" as its number of days since 1970-01-01, or null for no such calendar day. */
export function dayNumber(day: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const t = new Date(0);
  t.setUTCFullYear(y, mo - 1, d);
  if (t.getUTCFullYear() !== y || t.getUTCMonth() !== mo - 1 || t.getUTCDate() !== d) return null;
  return Math.round(t.getTime() / 86400000);
}

/** A refusal of a range, and which of its two days it belongs to. */
export interface RangeProblem {
  field: "from" | "to";
  text: string;
}

/**
 * Checks a range before it is sent, as the server will: each day given must be
 * a calendar day, the last not before the first, at most 366 days apart. An
 * empty day leaves the server's default in its place.
 */
export function checkRange(from: string, to: string): RangeProblem | null {
  const a = from === "" ? null : dayNumber(from);
  const b = to === "" ? null : dayNumber(to);
  if (from !== "" && a === null) return { field: "from", text: "Enter the first day as a date." };
  if (to !== "" && b === null) return { field: "to", text: "Enter the last day as a date." };
  if (a === null || b === null) return null;
  if (b < a) return { field: "to", text: "The last day lies before the first." };
  if (b - a > maxRangeDays) return { field: "to", text: `The range may span at most ${maxRangeDays} days.` };
  return null;
}

/** Whether an error is the server's refusal of the date range. */
export function isRangeRefusal(e: unknown): boolean {
  return e instanceof ApiError && e.code === "stats.rangeInvalid";
}

/** A local calendar date as "YYYY-MM-DD". */
export function dayOf(d: Date): string {
  const pad = (n: number, w = 2) => String(n).padStart(w, "0");
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** The last n days up to today, both included. */
export function lastDays(n: number, today: Date): { from: string; to: string } {
  const first = new Date(today.getFullYear(), today.getMonth(), today.getDate() - (n - 1));
  return { from: dayOf(first), to: dayOf(today) };
}

/** The ranges offered with one click, in days up to today. */
export const rangePresets = [7, 30, 90, 365];

/** Local midnight of a day, in Unix seconds: where the chart puts it on its time axis. */
export function daySeconds(day: string): number {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, m - 1, d).getTime() / 1000;
}

/** A count that the day chart draws: the member of a day that holds it, its name in the legend and in words. */
export interface ChartSeries {
  member: string;
  label: string;
  one: string;
  many: string;
}

/** A day of a chart: its date and the counts its series name. */
export interface ChartDay {
  day: string;
}

/** The counts the form statistics chart draws, with their names in the legend and the summaries. */
export const chartSeries = [
  { member: "views", label: "Views", one: "view", many: "views" },
  { member: "starts", label: "Starts", one: "start", many: "starts" },
  { member: "completes", label: "Completions", one: "completion", many: "completions" },
] as const satisfies readonly ChartSeries[];

/** A count of a day; 0 where the day leaves it out (answers omit zero counts). */
export function dayValue(d: ChartDay, member: string): number {
  const v = (d as unknown as Record<string, unknown>)[member];
  return typeof v === "number" ? v : 0;
}

/** The series the day chart draws, beside their days on the time axis. */
export function chartData(days: readonly ChartDay[], series: readonly ChartSeries[] = chartSeries): number[][] {
  return [days.map((d) => daySeconds(d.day)), ...series.map((s) => days.map((d) => dayValue(d, s.member)))];
}

/** "1 view", "3 views", with thousands separated. */
export function count(n: number, one: string, many: string): string {
  return `${n.toLocaleString("en")} ${n === 1 ? one : many}`;
}

/** A share as a whole percentage, or "" when there is nothing to take a share of. */
export function percent(part: number, whole: number): string {
  if (whole <= 0) return "";
  return `${Math.round((part / whole) * 100)}%`;
}

const dayFormat = later(() => new Intl.DateTimeFormat("en", { dateStyle: "medium", timeZone: "UTC" }));

/** A day as the screens write it ("Mar 3, 2026"); text that is no day stays as it is. */
export function dayText(day: string): string {
  const n = dayNumber(day);
  return n === null ? day : dayFormat().format(new Date(n * 86400000));
}

function list(parts: string[], last = "and"): string {
  return parts.length < 2 ? parts.join("") : `${parts.slice(0, -1).join(", ")} ${last} ${parts[parts.length - 1]}`;
}

/** The counts of one day in words, for the chart's read-out. */
export function dayLine(d: ChartDay, series: readonly ChartSeries[] = chartSeries): string {
  return `${dayText(d.day)}: ${list(series.map((s) => count(dayValue(d, s.member), s.one, s.many)))}`;
}

/**
 * What the day chart shows, in words: the span, the sums and the busiest day,
 * so that a screen reader gets the picture without the picture.
 */
export function chartSummary(days: readonly ChartDay[], series: readonly ChartSeries[] = chartSeries): string {
  if (days.length === 0) return "No days to show.";
  const first = days[0].day;
  const last = days[days.length - 1].day;
  const span =
    days.length === 1 ? `On ${dayText(first)}` : `${days.length} days from ${dayText(first)} to ${dayText(last)}`;
  const sums = series.map((s) => days.reduce((n, d) => n + dayValue(d, s.member), 0));
  if (sums.every((n) => n === 0)) return `${span}: no ${list(series.map((s) => s.many), "or")}.`;
  const text = `${span}: ${list(series.map((s, i) => count(sums[i], s.one, s.many)))}.`;
  if (days.length === 1) return text;
  // The busiest day by the first count that has any.
  const i = sums.findIndex((n) => n > 0);
  const s = series[i];
  const top = days.reduce((best, d) => (dayValue(d, s.member) > dayValue(best, s.member) ? d : best));
  return `${text} Most ${s.many} on ${dayText(top.day)}: ${dayValue(top, s.member).toLocaleString("en")}.`;
}

const deviceWords: Record<string, string> = { mobile: "Mobile", tablet: "Tablet", desktop: "Desktop" };

/** What the counters without a value of a dimension stand for. */
const emptyWords: Record<Dimension, string> = {
  version: "Not recorded",
  device: "Not known",
  site: "Hosted form page",
  source: "No source",
  campaign: "No campaign",
};

/** The overflow value that stands for the values beyond the daily limit. */
export const overflowValue = "~other";

/** A dimension value in the words of the screens. */
export function valueLabel(dim: Dimension, value: string): string {
  if (value === "" || (dim === "version" && value === "0")) return emptyWords[dim];
  if (value === overflowValue) return "Others (beyond 50 a day)";
  if (dim === "version") return `Version ${value}`;
  if (dim === "device") return deviceWords[value] ?? value;
  return value;
}

/** The filter value that selects a seen value: "-" for the empty one. */
export function filterValue(dim: Dimension, value: string): string {
  if (dim === "version") return value;
  return value === "" ? "-" : value;
}

/** The seen value a filter value selects. */
function seenValue(dim: Dimension, v: string): string {
  return dim !== "version" && v === "-" ? "" : v;
}

export interface Choice {
  value: string;
  label: string;
}

/**
 * The choices of a dimension's filter: all values, then those seen in the
 * range, then the current one if the range no longer has it (so the control
 * still says what is filtered).
 */
export function dimensionChoices(dim: Dimension, seen: readonly string[], current: string): Choice[] {
  const choices: Choice[] = [{ value: "", label: dim === "version" ? "All versions" : "All" }];
  const values = seen.filter((v) => !(dim === "version" && v === "0"));
  if (current !== "" && !values.includes(seenValue(dim, current))) values.push(seenValue(dim, current));
  for (const v of values) choices.push({ value: filterValue(dim, v), label: valueLabel(dim, v) });
  return choices;
}

/** A dimension's filter value within a filter, as text ("" for none). */
export function dimensionFilter(f: StatFilter, dim: Dimension): string {
  return dim === "version" ? (f.version > 0 ? String(f.version) : "") : f[dim];
}

/** The filter with one dimension set to a choice's value. */
export function withDimension(f: StatFilter, dim: Dimension, value: string): StatFilter {
  if (dim === "version") return { ...f, version: positive(value) };
  return { ...f, [dim]: value };
}

export interface FunnelFieldRow {
  id: string;
  label: string;
  filled: number;
  /** Of the visitors who reached the step, the share who filled the field in; null when none reached it. */
  share: number | null;
}

export interface FunnelStepRow {
  id: string;
  label: string;
  reached: number;
  done: number;
  /** Of the visitors who reached the step, the share who passed it; null when none reached it. */
  passed: number | null;
  /** The step's reach against the step that most visitors reached, 0 to 1, for its bar. */
  bar: number;
  fields: FunnelFieldRow[];
}

function share(part: number, whole: number): number | null {
  return whole > 0 ? part / whole : null;
}

/** The funnel's steps with the shares the table shows; steps and fields are named as the editor names them. */
export function funnelRows(funnel: StatFunnel): FunnelStepRow[] {
  const top = Math.max(0, ...funnel.steps.map((s) => s.reached));
  return funnel.steps.map((s, i) => ({
    id: s.id,
    label: s.title || s.name || `Step ${i + 1}`,
    reached: s.reached,
    done: s.done,
    passed: share(s.done, s.reached),
    bar: top > 0 ? s.reached / top : 0,
    fields: s.fields.map((f) => ({
      id: f.id,
      label: f.label || f.key || f.id,
      filled: f.filled,
      share: share(f.filled, s.reached),
    })),
  }));
}

/** A share from funnelRows as a whole percentage, or "–" when there is none. */
export function shareText(s: number | null): string {
  return s === null ? "–" : `${Math.round(s * 100)}%`;
}
