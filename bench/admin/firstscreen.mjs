// The first useful screen of the admin application, cold: a fresh browser
// profile (no cache, no service worker) signed in by its cookie opens
// "#/submissions" and waits until the list of forms shows its rows. Beside it,
// in the same run and the same kind of profile, a blank page from a local
// server, the floor of what any page costs. Prints the median of each over
// BENCH_SAMPLES samples (default 7), and their ratio.
import { createServer } from "node:http";
import { api, launchBrowser, setupAccount, startServer, stopAll } from "../../tests/e2e/harness.mjs";

const samples = Number(process.env.BENCH_SAMPLES ?? 7);
const setupCode = "bench-admin-setup-code";

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function timed(name, url, ready, cookies) {
  const b = await launchBrowser(name);
  try {
    if (cookies) await b.context.addCookies(cookies);
    const t0 = performance.now();
    await b.page.goto(url, { waitUntil: "commit" });
    await ready(b.page);
    return performance.now() - t0;
  } finally {
    await b.context.close();
  }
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
    blankTimes.push(await timed("bench-blank", blankURL, (p) => p.waitForLoadState("load"), null));
    adminTimes.push(
      await timed(
        "bench-admin-cold",
        `${base}/#/submissions`,
        (p) => p.getByRole("link", { name: "Form 5" }).waitFor(),
        cookies,
      ),
    );
  }
  const b = median(blankTimes);
  const a = median(adminTimes);
  console.log(`blank page, cold:          median ${b.toFixed(0)} ms  (${blankTimes.map((x) => x.toFixed(0)).join(" ")})`);
  console.log(`first useful screen, cold: median ${a.toFixed(0)} ms  (${adminTimes.map((x) => x.toFixed(0)).join(" ")})`);
  console.log(`ratio: ${(a / b).toFixed(2)} (goal: at most 2)`);
} finally {
  blank.close();
  await stopAll();
}
