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

const absolute = later(() => new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }));
const relative = later(() => new Intl.RelativeTimeFormat("en", { numeric: "auto" }));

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
