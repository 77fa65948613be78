// The reads of the first view, started before anything else of the
// application runs: this module is the entry's first import, so its fetches
// leave while the rest of the bundle (React above all) is still being set up.
import { EarlyReads } from "./api";
import { startEarly } from "./nav";

export const early = new EarlyReads((input, init) => fetch(input, init));
startEarly(location.hash, early);
