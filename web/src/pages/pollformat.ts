// What the date-finding page computes without the document: the path value
// and the credentials of the address and the device, the days and times of
// dates as written (never converted between zones), the best date and the
// names of files and links.

/** One date of a date finding as the public answer gives it. */
export interface Slot {
  id: string;
  date: string;
  start?: string;
  end?: string;
  end_date?: string;
}

/** The own vote's id and token. */
export interface Creds {
  id: string;
  token: string;
}

/** Yes and maybe answers of one date. */
export type Sums = Record<string, { yes?: number; maybe?: number }>;

/** The path after "/p/" without a trailing slash, URL-decoded. */
export function pathValueOf(path: string): string {
  const raw = path.replace(/^\/p\//, "").replace(/\/$/, "");
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

/** The storage key of the credentials of a date finding's link. */
export function storageKey(pathValue: string): string {
  return `vl-poll:${pathValue}`;
}

/** Credentials stored as JSON with text members id and token; anything else is none. */
export function parseCreds(raw: string | null): Creds | null {
  if (!raw) return null;
  try {
    const v = JSON.parse(raw) as unknown;
    if (!v || typeof v !== "object") return null;
    const { id, token } = v as Record<string, unknown>;
    return typeof id === "string" && typeof token === "string" ? { id, token } : null;
  } catch {
    return null;
  }
}

/** A date's fields as a point in UTC, so that formatting never shifts the day. */
function utcDay(date: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return null;
  return new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
}

function utcAt(date: string, time: string): Date | null {
  const day = utcDay(date);
  const m = /^(\d{2}):(\d{2})$/.exec(time);
  if (!day || !m) return null;
  day.setUTCHours(Number(m[1]), Number(m[2]));
  return day;
}

// A formatter is costly to make and a page of dates uses a handful of kinds.
const formatters = new Map<string, Intl.DateTimeFormat>();

function format(lang: string, d: Date | null, o: Intl.DateTimeFormatOptions, fallback: string): string {
  if (!d) return fallback;
  const key = `${lang}|${JSON.stringify(o)}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(lang, { ...o, timeZone: "UTC" });
    formatters.set(key, f);
  }
  return f.format(d);
}

/** A day with weekday, day, month and year. */
export function longDay(lang: string, date: string): string {
  return format(lang, utcDay(date), { weekday: "long", day: "numeric", month: "long", year: "numeric" }, date);
}

/** A day in short form. */
export function shortDay(lang: string, date: string): string {
  return format(lang, utcDay(date), { day: "numeric", month: "short", year: "numeric" }, date);
}

/** A wall-clock time "HH:MM" as hour and two-digit minute. */
export function clock(lang: string, time: string): string {
  return format(lang, utcAt("2000-01-01", time), { hour: "numeric", minute: "2-digit" }, time);
}

/** A deadline "YYYY-MM-DDTHH:MM" as day, month and time. */
export function deadline(lang: string, at: string): string {
  const [date, time] = at.split("T");
  return format(lang, utcAt(date, time ?? ""), { day: "numeric", month: "long", hour: "numeric", minute: "2-digit" }, at);
}

/** The time line of a date; `allDay` is the text for a date without start. */
export function timeText(lang: string, s: Slot, allDay: string): string {
  const over = !!s.end_date && s.end_date !== s.date;
  if (!s.start) return over ? `${shortDay(lang, s.date)} – ${shortDay(lang, s.end_date!)}` : allDay;
  if (!s.end) return clock(lang, s.start);
  if (over) return `${clock(lang, s.start)} – ${shortDay(lang, s.end_date!)} ${clock(lang, s.end)}`;
  return `${clock(lang, s.start)} – ${clock(lang, s.end)}`;
}

/** The span from the first day to the latest last day of the dates; "" without dates. */
export function spanText(lang: string, slots: readonly Slot[]): string {
  if (slots.length === 0) return "";
  let first = slots[0].date;
  let last = slots[0].end_date || slots[0].date;
  for (const s of slots) {
    if (s.date < first) first = s.date;
    const l = s.end_date || s.date;
    if (l > last) last = l;
  }
  return first === last ? longDay(lang, first) : `${shortDay(lang, first)} – ${shortDay(lang, last)}`;
}

/**
 * The id of the best date: the highest score of yes × 1000 + maybe, the first
 * in the list on equal scores; "" when every score is 0.
 */
export function bestSlot(slots: readonly Slot[], sums: Sums | undefined): string {
  let best = "";
  let top = 0;
  for (const s of slots) {
    const c = sums?.[s.id];
    const score = (c?.yes ?? 0) * 1000 + (c?.maybe ?? 0);
    if (score > top) {
      top = score;
      best = s.id;
    }
  }
  return best;
}

/** The download name of a calendar file: runs of anything but letters and digits become "-". */
export function icsName(name: string): string {
  return `${name.replace(/[^\p{L}\p{N}]+/gu, "-")}.ics`;
}

/** The personal edit link of a vote. */
export function editLink(origin: string, c: Creds): string {
  return `${origin}/p/${c.id}#${c.token}`;
}

/** A zone name for reading: underscores as blanks. */
export function zoneName(tz: string): string {
  return tz.replace(/_/g, " ");
}
