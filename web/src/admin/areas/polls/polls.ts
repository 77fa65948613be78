// What the date-finding screens know without React: the records the server
// answers with, how a date reads, the editor's dates and what they send,
// repeating a date, which date a refusal names, and what each end of a date
// finding does to its planned deletion.
import { ApiError } from "../../api";
import { formatSlot } from "../../format";
import { timeZones } from "../booking/booking";
import { languageChoices } from "../../../texts/index";

/** One proposed date as stored: all times are wall-clock times of the date finding's zone. */
export interface PollSlot {
  id: string;
  date: string;
  start?: string;
  end?: string;
  end_date?: string;
  series?: string;
}

export interface PollSettings {
  maybe?: boolean;
  theme?: number;
  visibility?: string;
  results_always?: boolean;
  form?: number;
  vote_until?: string;
  form_until?: string;
  retention_days?: number;
}

export interface Poll {
  id: number;
  token: string;
  name: string;
  description: string;
  location: string;
  timezone: string;
  lang: string;
  slots: PollSlot[];
  settings: PollSettings;
  has_password: boolean;
  status: "open" | "fixed" | "closed";
  final_slot: string;
  status_at: number;
  delete_at?: number;
  state?: PollState;
  created_at: number;
  /** The change stamp, Unix milliseconds. */
  updated_at: number;
  updated_by: string;
  votes: number;
}

export type PollState = "open" | "ended" | "fixed" | "closed";

export interface PollVote {
  id: string;
  poll_id: number;
  name: string;
  email: string;
  comment: string;
  answers: Record<string, string>;
  submission_id: string;
  created_at: number;
  updated_at: number;
  form_version?: number;
  outdated?: boolean;
}

export interface PollDeletion {
  poll_id: number;
  name: string;
  created_at: number;
  deleted_at: number;
  votes: number;
  reason: string;
  deleted_by: string;
}

export const stateLabels: Record<PollState, string> = {
  open: "Open",
  ended: "Voting ended",
  fixed: "Date fixed",
  closed: "Closed",
};

export const langLabels: { value: string; label: string }[] = languageChoices;

/** The retention the server applies when none is stored. */
export const defaultRetentionDays = 90;
export const maxRetentionDays = 3650;

/** The zones the browser knows, with UTC, which not every browser lists. */
export const zoneNames = timeZones;

/** A date as people read it, in the admin's one format of days and times. */
export function slotText(s: PollSlot): string {
  return formatSlot(s);
}

// ---- The dates in the editor ----

/** The kinds of date the editor offers; each shows the inputs it needs. */
export type SlotKind = "allDay" | "start" | "range" | "days" | "daysTimed";

export const slotKinds: { value: SlotKind; label: string }[] = [
  { value: "allDay", label: "All day" },
  { value: "start", label: "Start time" },
  { value: "range", label: "Time range" },
  { value: "days", label: "Several days" },
  { value: "daysTimed", label: "Several days with times" },
];

/** One date as the editor holds it: every input as typed, and a key that outlives edits. */
export interface SlotRow {
  key: string;
  id: string;
  kind: SlotKind;
  date: string;
  start: string;
  end: string;
  endDate: string;
  series: string;
}

let rowCounter = 0;
function rowKey(): string {
  rowCounter += 1;
  return `row-${rowCounter}`;
}

export function kindOf(s: PollSlot): SlotKind {
  if (s.end_date) return s.start ? "daysTimed" : "days";
  if (!s.start) return "allDay";
  return s.end ? "range" : "start";
}

export function rowOf(s: PollSlot): SlotRow {
  return {
    key: rowKey(),
    id: s.id,
    kind: kindOf(s),
    date: s.date,
    start: s.start ?? "",
    end: s.end ?? "",
    endDate: s.end_date ?? "",
    series: s.series ?? "",
  };
}

export function newRow(date = ""): SlotRow {
  return { key: rowKey(), id: "", kind: "allDay", date, start: "", end: "", endDate: "", series: "" };
}

/** The record a row sends: only the inputs its kind shows, empty ones left out. */
export function slotOf(r: SlotRow): PollSlot {
  const s: PollSlot = { id: r.id, date: r.date };
  const timed = r.kind === "start" || r.kind === "range" || r.kind === "daysTimed";
  if (timed && r.start) s.start = r.start;
  if ((r.kind === "range" || r.kind === "daysTimed") && r.end) s.end = r.end;
  if ((r.kind === "days" || r.kind === "daysTimed") && r.endDate) s.end_date = r.endDate;
  if (r.series) s.series = r.series;
  return s;
}

function addDays(date: string, days: number): string {
  const d = new Date(`${date}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

function monthsLater(date: string, months: number): string | null {
  const [y, m, day] = date.split("-").map(Number);
  const d = new Date(Date.UTC(y, m - 1 + months, day));
  // The 31st of a month without one is skipped, not moved into the next month.
  if (d.getUTCDate() !== day) return null;
  return d.toISOString().slice(0, 10);
}

export type RepeatEvery = "day" | "week" | "month";

/**
 * The copies of a date repeated `times` more times: each keeps the times and
 * the length of the original, and all of them with the original share one
 * series, which the original takes on too. Days a month does not have are left out.
 */
export function repeatRow(r: SlotRow, every: RepeatEvery, times: number, series: string): SlotRow[] {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(r.date)) return [];
  const span = r.endDate && /^\d{4}-\d{2}-\d{2}$/.test(r.endDate) ? daysBetween(r.date, r.endDate) : 0;
  const out: SlotRow[] = [];
  for (let i = 1; i <= times; i++) {
    const date = every === "month" ? monthsLater(r.date, i) : addDays(r.date, every === "week" ? 7 * i : i);
    if (date === null) continue;
    out.push({ ...r, key: rowKey(), id: "", date, endDate: span > 0 ? addDays(date, span) : r.endDate, series });
  }
  return out;
}

function daysBetween(a: string, b: string): number {
  return Math.round((Date.parse(`${b}T00:00:00Z`) - Date.parse(`${a}T00:00:00Z`)) / 86400000);
}

/** A new series id: "s_" and ten characters of a–z and 0–9. */
export function newSeriesID(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(10));
  return `s_${Array.from(bytes, (b) => "abcdefghijklmnopqrstuvwxyz0123456789"[b % 36]).join("")}`;
}

/**
 * The row a refusal of the dates names: by the id it gives, else by its day
 * (and start, when it gives one). -1 when it names none: the refusal is then
 * the whole list's.
 */
export function refusedRow(err: unknown, rows: SlotRow[]): number {
  if (!(err instanceof ApiError) || !err.code.startsWith("poll.slot")) return -1;
  const p = err.params;
  if (typeof p.id === "string" && p.id !== "") {
    const i = rows.findIndex((r) => r.id === p.id);
    if (i >= 0) return i;
  }
  if (typeof p.date !== "string") return -1;
  const sameDay = rows.map((r, i) => [r, i] as const).filter(([r]) => r.date === p.date);
  if (typeof p.start === "string") {
    // A duplicate is reported at its second row, the one to change.
    const same = sameDay.filter(([r]) => slotOf(r).start === (p.start || undefined));
    if (same.length > 0) return same[err.code === "poll.slotDuplicate" ? same.length - 1 : 0][1];
  }
  return sameDay.length > 0 ? sameDay[err.code === "poll.slotDuplicate" ? sameDay.length - 1 : 0][1] : -1;
}

// ---- Ending a date finding and its deletion ----

/** What the end of a date finding does to its planned deletion, in the words of the dialogs. */
export function retentionText(action: "fix" | "close" | "reopen", settings: PollSettings, formAttached: boolean): string {
  const days = settings.retention_days ?? defaultRetentionDays;
  if (action === "reopen") {
    return "Reopening removes the fixed date and stops the deletion clock: an open date finding is never deleted by retention.";
  }
  if (days <= 0) return "Retention is off: the date finding stays until you delete it.";
  const after = `${days} day${days === 1 ? "" : "s"}`;
  if (action === "close") {
    return `The date finding will be deleted with its votes ${after} after closing, or after the fixed date's last day if that is later.`;
  }
  if (formAttached && !settings.form_until) {
    return "The attached form stays open for changes without a deadline, so the date finding is not deleted by retention until you close it.";
  }
  if (formAttached) {
    return `The date finding will be deleted with its votes ${after} after the deadline for form changes, or after the fixed date's last day if that is later.`;
  }
  return `The date finding will be deleted with its votes ${after} after fixing, or after the fixed date's last day if that is later.`;
}

/** The count of yes and maybe answers for each date. */
export function sums(votes: PollVote[]): Record<string, { yes: number; maybe: number }> {
  const out: Record<string, { yes: number; maybe: number }> = {};
  for (const v of votes) {
    for (const [id, a] of Object.entries(v.answers ?? {})) {
      const s = (out[id] ??= { yes: 0, maybe: 0 });
      if (a === "yes") s.yes += 1;
      else if (a === "maybe") s.maybe += 1;
    }
  }
  return out;
}

/** The date most voted for: most yes, then most maybe, then the earliest in the list; "" without dates. */
export function bestSlot(slots: PollSlot[], counts: Record<string, { yes: number; maybe: number }>): string {
  let best = "";
  let top = { yes: -1, maybe: -1 };
  for (const s of slots) {
    const c = counts[s.id] ?? { yes: 0, maybe: 0 };
    if (c.yes > top.yes || (c.yes === top.yes && c.maybe > top.maybe)) {
      best = s.id;
      top = c;
    }
  }
  return best;
}

/** The public address of a date finding's page. */
export function pollAddress(origin: string, token: string): string {
  return `${origin}/p/${token}`;
}
