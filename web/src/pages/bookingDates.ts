// Dates of the booking page: calendar days as "YYYY-MM-DD" texts, their
// months and weeks, dates moved into the visitor's own time zone from their
// instants, and the texts of days and times in the page's language. Calendar
// days are formatted as UTC dates so that no zone ever shifts them.

/** One offered date as the page data gives it. */
export interface SlotOffer {
  id: string;
  date: string;
  start?: string;
  end?: string;
  end_date?: string;
  series?: string;
  available: boolean;
  remaining?: number;
  seats?: number;
  from: number;
  to: number;
}

/** A date as the visitor sees it: its days and times in the zone shown. */
export interface ShownSlot {
  slot: SlotOffer;
  /** First day. */
  day: string;
  /** Last day; equal to `day` for a date on one day. */
  last: string;
  start: string;
  end: string;
}

const pad = (n: number) => String(n).padStart(2, "0");

/** The calendar day and the time of day of an instant (Unix seconds) in a zone. */
export function zoned(seconds: number, zone: string): { day: string; time: string } {
  const parts: Record<string, string> = {};
  const f = new Intl.DateTimeFormat("en-US", {
    timeZone: zone,
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  });
  for (const p of f.formatToParts(new Date(seconds * 1000))) parts[p.type] = p.value;
  return { day: `${parts.year}-${parts.month}-${parts.day}`, time: `${parts.hour}:${parts.minute}` };
}

/**
 * A date as shown: in the page's zone as it is stored, or, in the visitor's
 * own zone, every date with a start recomputed from its instants. All-day
 * dates never move.
 */
export function shownSlot(slot: SlotOffer, ownZone: string | null): ShownSlot {
  if (!ownZone || !slot.start) {
    return { slot, day: slot.date, last: slot.end_date || slot.date, start: slot.start ?? "", end: slot.end ?? "" };
  }
  const a = zoned(slot.from, ownZone);
  const b = zoned(slot.to, ownZone);
  return { slot, day: a.day, last: b.day, start: a.time, end: b.time };
}

/** The day after a calendar day. */
export function nextDay(day: string): string {
  const d = dayDate(day);
  d.setUTCDate(d.getUTCDate() + 1);
  return isoDay(d);
}

function dayDate(day: string): Date {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(Date.UTC(y, m - 1, d));
}

function isoDay(d: Date): string {
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

/** "YYYY-MM" of a day. */
export const monthOf = (day: string) => day.slice(0, 7);

/** The months that hold a day of some date, each once, in order. */
export function monthsWithDates(shown: ShownSlot[]): string[] {
  const months = new Set<string>();
  for (const s of shown) {
    for (let d = s.day; d <= s.last; d = nextDay(d)) months.add(monthOf(d));
  }
  return [...months].sort();
}

/**
 * The weeks of a month, Monday first: each week seven days, "" for the days
 * of the neighbouring months.
 */
export function monthWeeks(month: string): string[][] {
  const first = dayDate(`${month}-01`);
  const offset = (first.getUTCDay() + 6) % 7;
  const days: string[] = Array(offset).fill("");
  for (let d = new Date(first); isoDay(d).startsWith(month); d.setUTCDate(d.getUTCDate() + 1)) days.push(isoDay(d));
  while (days.length % 7) days.push("");
  const weeks: string[][] = [];
  for (let i = 0; i < days.length; i += 7) weeks.push(days.slice(i, i + 7));
  return weeks;
}

/** What the calendar shows on one day. */
export interface DayState {
  /** "free": some date can be booked; "full": all dates there are taken. */
  state: "free" | "full";
  /** The day that choosing this one chooses: the first day of a date over several days. */
  opens: string;
  /** Its place in a block of a date over several days. */
  block?: "first" | "middle" | "last";
}

/**
 * The days of the calendar that have dates. A day where a date starts is
 * free when one of its dates is available, else full; the later days of a
 * date over several days belong to the first one's block and open it.
 */
export function calendarDays(shown: ShownSlot[]): Map<string, DayState> {
  const out = new Map<string, DayState>();
  for (const s of shown) {
    const had = out.get(s.day);
    const free = s.slot.available || had?.state === "free";
    out.set(s.day, { ...had, state: free ? "free" : "full", opens: s.day });
  }
  for (const s of shown) {
    if (s.last <= s.day) continue;
    const state = s.slot.available ? "free" : "full";
    const first = out.get(s.day)!;
    if (!first.block) first.block = "first";
    for (let d = nextDay(s.day); d <= s.last; d = nextDay(d)) {
      if (out.get(d)?.opens === d) continue; // a day with dates of its own opens itself
      out.set(d, { state, opens: s.day, block: d === s.last ? "last" : "middle" });
    }
  }
  return out;
}

/** The texts of days and times in one language. */
export class DateTexts {
  private readonly long: Intl.DateTimeFormat;
  private readonly short: Intl.DateTimeFormat;
  private readonly month: Intl.DateTimeFormat;
  private readonly weekday: Intl.DateTimeFormat;
  private readonly weekdayShort: Intl.DateTimeFormat;
  private readonly dayNumber: Intl.DateTimeFormat;
  private readonly monthShort: Intl.DateTimeFormat;
  private readonly time: Intl.DateTimeFormat;

  constructor(readonly lang: string) {
    const utc = { timeZone: "UTC" } as const;
    this.long = new Intl.DateTimeFormat(lang, { ...utc, weekday: "long", day: "numeric", month: "long", year: "numeric" });
    this.short = new Intl.DateTimeFormat(lang, { ...utc, weekday: "short", day: "numeric", month: "short" });
    this.month = new Intl.DateTimeFormat(lang, { ...utc, month: "long", year: "numeric" });
    this.weekday = new Intl.DateTimeFormat(lang, { ...utc, weekday: "long" });
    this.weekdayShort = new Intl.DateTimeFormat(lang, { ...utc, weekday: "short" });
    this.dayNumber = new Intl.DateTimeFormat(lang, { ...utc, day: "numeric" });
    this.monthShort = new Intl.DateTimeFormat(lang, { ...utc, month: "short" });
    this.time = new Intl.DateTimeFormat(lang, { ...utc, hour: "2-digit", minute: "2-digit" });
  }

  /** "Tuesday, 5 January 2027" in the language. */
  longDay(day: string): string {
    return this.long.format(dayDate(day));
  }
  /** "Tue, 5 Jan" in the language. */
  shortDay(day: string): string {
    return this.short.format(dayDate(day));
  }
  /** "January 2027" in the language. */
  monthName(month: string): string {
    return this.month.format(dayDate(`${month}-01`));
  }
  weekdayName(day: string): string {
    return this.weekday.format(dayDate(day));
  }
  /** The pieces of the calendar leaf of a day. */
  leaf(day: string): { month: string; day: string; weekday: string } {
    const d = dayDate(day);
    return { month: this.monthShort.format(d), day: this.dayNumber.format(d), weekday: this.weekdayShort.format(d) };
  }
  /** The short names of the weekdays, Monday first. */
  weekdays(): { short: string; long: string }[] {
    // 2024-01-01 was a Monday.
    return Array.from({ length: 7 }, (_, i) => {
      const d = new Date(Date.UTC(2024, 0, 1 + i));
      return { short: this.weekdayShort.format(d), long: this.weekday.format(d) };
    });
  }
  /** An instant (Unix seconds) with weekday, day, month, hour and minute in a zone. */
  instant(seconds: number, zone: string): string {
    const options: Intl.DateTimeFormatOptions = { weekday: "long", day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" };
    const at = new Date(seconds * 1000);
    try {
      return new Intl.DateTimeFormat(this.lang, { ...options, timeZone: zone || "UTC" }).format(at);
    } catch {
      return new Intl.DateTimeFormat(this.lang, { ...options, timeZone: "UTC" }).format(at);
    }
  }
  /** A time of day "HH:MM" in the language. */
  clock(hhmm: string): string {
    const [h, m] = hhmm.split(":").map(Number);
    return this.time.format(new Date(Date.UTC(2024, 0, 1, h, m)));
  }

  /**
   * The time text of a shown date: a date over several days names its last
   * day, an all-day date on one day is `allDay`, else the range of its times.
   */
  timeText(s: ShownSlot, allDay: string): string {
    const several = s.last !== s.day;
    if (!s.start) return several ? `${this.shortDay(s.day)} – ${this.shortDay(s.last)}` : allDay;
    if (several) return `${this.clock(s.start)} – ${this.shortDay(s.last)}, ${this.clock(s.end)}`;
    if (!s.end) return this.clock(s.start);
    const [h1, m1] = s.start.split(":").map(Number);
    const [h2, m2] = s.end.split(":").map(Number);
    const a = new Date(Date.UTC(2024, 0, 1, h1, m1));
    const b = new Date(Date.UTC(2024, 0, 1, h2, m2));
    return b > a ? this.time.formatRange(a, b) : `${this.clock(s.start)} – ${this.clock(s.end)}`;
  }
}

/** A zone name as people read it: "America/New_York" as "America/New York". */
export const zoneLabel = (zone: string) => zone.replace(/_/g, " ");

/** The browser's time zone, or "" when it cannot tell. */
export function browserZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? "";
  } catch {
    return "";
  }
}
