// Which reads the view in the address makes first: the table is drawn from the
// areas' own (nav.ts), and the page's inline start script (start.ts) carries a
// copy of it, so both start the same reads for the same address.
import { routePath } from "./route";

export interface FirstReads {
  /** What every view reads first, whatever the address. */
  always: string[];
  /** Every area in the table's order, with the reads its own path makes first (none for an area not built). */
  areas: { path: string; first: string[] }[];
}

/** The reads to start for an address: those of every view, and those of an area's own path. */
export function firstReadsOf(hash: string, table: FirstReads): string[] {
  const path = routePath(hash);
  const area = table.areas.find((a) => path === a.path || path.startsWith(a.path + "/"));
  return area && path === area.path ? [...table.always, ...area.first] : [...table.always];
}
