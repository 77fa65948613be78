// The front of the page's one inline script (put there by the build, see
// vite.config.ts, ahead of the colour theme's part): it starts the reads of the
// view in the address before the style sheet and the application's files have
// come, and leaves them for the application, which takes their answers when it
// asks for the same paths (early.ts).
import { EarlyReads } from "./api";
import { firstReadsOf, type FirstReads } from "./first";

// The table of first reads, written in at build time from the areas' table.
declare const __VL_FIRST_READS__: FirstReads;

const early = new EarlyReads((input, init) => fetch(input, init));
for (const path of firstReadsOf(location.hash, __VL_FIRST_READS__)) early.start(path);
window.vlEarly = early;
