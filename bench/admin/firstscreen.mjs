// The first useful screen of the admin application, cold: a fresh browser
// profile (no cache, no service worker) signed in by its cookie opens
// "#/submissions" and waits until the list of forms shows its rows. Beside it,
// in the same run and the same kind of profile, a blank page from a local
// server, the floor of what any page costs. Each is timed twice: from the
// start of the browser (what a user waits for on a cold start), and from the
// navigation alone (where the page's own costs stand out). Prints the median
// of each over BENCH_SAMPLES samples (default 7), and their ratios.
import { createServer } from "node:http";
import { loadavg } from "node:os";
import { api, launchBrowser, setupAccount, startServer, stopAll } from "../../tests/e2e/harness.mjs";

const samples = Number(process.env.BENCH_SAMPLES ?? 7);
const setupCode = "bench-admin-setup-code";

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function timed(name, url, ready, cookies) {
  const started = performance.now();
  const b = await launchBrowser(name);
  try {
    if (cookies) await b.context.addCookies(cookies);
    const waiting = await ready(b);
    const t0 = performance.now();
    await b.page.goto(url, { waitUntil: "commit" });
    await waiting();
    const t1 = performance.now();
    return { cold: t1 - started, page: t1 - t0 };
  } finally {
    await b.context.close();
  }
}

// Waits until the list of forms shows its last row. The page reports it
// itself, from an observer of its changes set up before the page loads: a
// wait evaluated in the page (waitForFunction) first compiles the driver's
// own script there, some 150 ms of the page's main thread at its start that
// the blank page never pays, and a locator's wait polls at growing intervals
// (up to half a second).
async function formsShown(b) {
  let shown;
  const seen = new Promise((resolve) => (shown = resolve));
  await b.context.exposeBinding("__benchFormsShown", () => shown());
  await b.context.addInitScript(() => {
    const done = () => [...document.querySelectorAll("a")].some((a) => a.textContent === "Form 5");
    new MutationObserver((_, observer) => {
      if (!done()) return;
      observer.disconnect();
      window.__benchFormsShown();
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  return () => seen;
}

const blank = createServer((_req, res) => {
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end("<!doctype html><html lang=en><title>Blank</title><p>Blank");
});
await new Promise((r) => blank.listen(0, "127.0.0.1", r));
const blankURL = `http://127.0.0.1:${blank.address().port}/`;

try {
  const { base } = await startServer("bench-admin", { setupCode });
  const setup = await launchBrowser("bench-admin-setup");
  await setupAccount(setup.context, base, setupCode);
  for (let i = 1; i <= 5; i++) {
    await api(setup.context, base, "POST", "/forms", { name: `Form ${i}`, key: `form-${i}` });
  }
  const cookies = await setup.context.cookies();
  await setup.context.close();

  const blankTimes = [];
  const adminTimes = [];
  for (let i = 0; i < samples; i++) {
    blankTimes.push(await timed("bench-blank", blankURL, async (b) => () => b.page.waitForLoadState("load"), null));
    adminTimes.push(await timed("bench-admin-cold", `${base}/#/submissions`, formsShown, cookies));
  }
  console.log(`load average: ${loadavg().map((x) => x.toFixed(2)).join(" ")}`);
  const show = (times) => `median ${median(times).toFixed(0)} ms  (${times.map((x) => x.toFixed(0)).join(" ")})`;
  for (const key of ["cold", "page"]) {
    const b = blankTimes.map((t) => t[key]);
    const a = adminTimes.map((t) => t[key]);
    const from = key === "cold" ? "from browser start" : "from navigation";
    console.log(`blank page, ${from}:          ${show(b)}`);
    console.log(`first useful screen, ${from}: ${show(a)}`);
    console.log(`ratio, ${from}: ${(median(a) / median(b)).toFixed(2)} (goal: at most ${key === "cold" ? 2 : 4})`);
  }
} finally {
  blank.close();
  await stopAll();
}
