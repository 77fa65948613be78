// A time shown as its distance from now, with the exact date and time on hover.
import { formatAgo, formatTime } from "../format";

/** A time in Unix milliseconds as "3 minutes ago", with the date and time on hover. */
export function Ago({ ms }: { ms: number }) {
  if (!ms) return <>—</>;
  const s = Math.floor(ms / 1000);
  return <span title={formatTime(s)}>{formatAgo(s)}</span>;
}
