// The reads of the first view: those the page's inline start script began
// (start.ts), taken over, or else (a page served without that script) started
// here, in the entry's first import.
import { EarlyReads } from "./api";
import { startEarly } from "./nav";

export const early = window.vlEarly ?? new EarlyReads((input, init) => fetch(input, init));
let viewThere = false;
/** Settles when the code of the view in the address is there (or failed to come). */
export const firstView = startEarly(location.hash, early).then(() => {
  viewThere = true;
});
/** Whether firstView has settled. */
export const firstViewThere = () => viewThere;
