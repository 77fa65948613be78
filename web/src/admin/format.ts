// Times as the screens show them. The server sends Unix seconds.

/**
 * A formatter made on first use. Building one loads the browser's locale data,
 * which on a cold start costs more than the rest of the application's start,
 * so no formatter is built before a screen shows a time.
 */
export function later<T>(make: () => T): () => T {
  let made: T | undefined;
  return () => (made ??= make());
}

// The admin speaks English, and so do its dates: one format on every screen,
// for moments as for the calendar days and clock times of dates.
const absolute = later(() => new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }));
const calendarDay = later(() => new Intl.DateTimeFormat("en", { dateStyle: "medium", timeZone: "UTC" }));
const clock = later(() => new Intl.DateTimeFormat("en", { timeStyle: "short", timeZone: "UTC" }));
const relative = later(() => new Intl.RelativeTimeFormat("en", { numeric: "auto" }));

/**
 * A whole number with its thousands grouped ("12,345"), as English writes it.
 * Grouped by hand: the first use of the browser's number formats loads their
 * locale data, which on a cold start held back the start view's list of forms
 * by a large part of its time. Other numbers are left to the browser.
 */
export function formatCount(n: number): string {
  if (!Number.isSafeInteger(n)) return n.toLocaleString("en");
  return String(n).replace(/\B(?=(\d{3})+$)/g, ",");
}

/** A date and time in the browser's own format, or "" for a missing time. */
export function formatTime(unix: number | null | undefined): string {
  return unix ? absolute().format(new Date(unix * 1000)) : "";
}

/** How long ago a time was, in words ("3 hours ago"); older than a week gives the date. */
export function formatAgo(unix: number, nowMs = Date.now()): string {
  const secs = Math.round(nowMs / 1000 - unix);
  if (secs < 45) return "just now";
  const mins = Math.round(secs / 60);
  if (mins < 60) return relative().format(-mins, "minute");
  const hours = Math.round(secs / 3600);
  if (hours < 24) return relative().format(-hours, "hour");
  const days = Math.round(secs / 86400);
  if (days < 7) return relative().format(-days, "day");
  return formatTime(unix);
}

/** A calendar day "YYYY-MM-DD" as the screens write days ("Jan 6, 2027"); other text stays as it is. */
export function formatDay(day: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return day;
  const at = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(at) ? day : calendarDay().format(new Date(at));
}

/** A clock time "HH:MM" as the screens write times ("6:00 PM"); other text stays as it is. */
export function formatClock(time: string): string {
  const m = /^(\d{2}):(\d{2})$/.exec(time);
  if (!m) return time;
  return clock().format(new Date(Date.UTC(1970, 0, 1, Number(m[1]), Number(m[2]))));
}

/** A date of a date finding or a booking page in words: "Jan 6, 2027, 6:00 PM–7:00 PM", "Jan 6, 2027 – Jan 8, 2027, all day". */
export function formatSlot(s: { date: string; start?: string; end?: string; end_date?: string }): string {
  const several = !!s.end_date && s.end_date !== s.date;
  const days = several ? `${formatDay(s.date)} – ${formatDay(s.end_date!)}` : formatDay(s.date);
  if (!s.start) return `${days}, all day`;
  if (several) return `${formatDay(s.date)}, ${formatClock(s.start)} – ${formatDay(s.end_date!)}${s.end ? `, ${formatClock(s.end)}` : ""}`;
  return s.end ? `${days}, ${formatClock(s.start)}–${formatClock(s.end)}` : `${days}, ${formatClock(s.start)}`;
}

/**
 * Who changed something, as the server records it: a user name, or an API
 * token's name, which the record frames in German quotation marks; the screens
 * speak English.
 */
export function formatAuthor(by: string): string {
  const m = /^Token „(.*)“$/su.exec(by);
  return m ? `token “${m[1]}”` : by;
}
