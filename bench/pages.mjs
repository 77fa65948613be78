// What the browser benchmarks of the public pages share: the median, the time
// from a navigation in a fresh browser profile (no cache) until the page shows
// something, and the gzip sizes of the files a page loads.
import { gzipSync } from "node:zlib";
import { launchBrowser } from "../tests/e2e/harness.mjs";

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

/** Waits, checking at every frame (a locator's wait polls at growing intervals), for the selector in the shadow root of the element `host`. */
export const shown = (host, selector) => (p) =>
  p.waitForFunction(([h, s]) => !!document.getElementById(h)?.shadowRoot?.querySelector(s), [host, selector], { polling: "raf" });

/** Milliseconds from the navigation to `url` until `ready` is done. */
export async function timed(name, url, ready) {
  const b = await launchBrowser(name);
  try {
    const t0 = performance.now();
    await b.page.goto(url, { waitUntil: "commit" });
    await ready(b.page);
    return performance.now() - t0;
  } finally {
    await b.context.close();
  }
}

/** The files under /assets/ that a page loads while `drive` runs, with their gzip sizes. */
export async function loaded(name, url, drive) {
  const b = await launchBrowser(name);
  const files = new Map();
  b.page.on("response", async (res) => {
    const path = new URL(res.url()).pathname;
    if (!path.startsWith("/assets/")) return;
    try {
      files.set(path, gzipSync(await res.body(), { level: 9 }).length);
    } catch {
      // A response without a body is not counted.
    }
  });
  try {
    await b.page.goto(url);
    await drive(b.page);
    await b.page.waitForLoadState("networkidle");
  } finally {
    await b.context.close();
  }
  return files;
}

export const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
