// What the browser tests of the form page share: the real server over a fresh
// data directory, a second origin that embeds forms, Chromium, published
// forms made through the API, screenshots on a phone and a desktop viewport,
// and a watch for content security policy violations.
import { execFileSync, spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";
import { checkA11y } from "./axe.mjs";

const root = resolve(import.meta.dirname, "../..");
const { chromium } = createRequire(join(root, "web/package.json"))("playwright-core");

const binary = resolve(root, process.env.VELMORA_BINARY ?? "build/velmora");
export const artifacts = resolve(root, process.env.VELMORA_ARTIFACTS ?? "build/test-artifacts");
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const setupCode = "formpage-e2e-setup-code";

export const viewports = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 860 } };

/** Starts everything; `pages` maps paths of the second origin to their HTML (a function of the server's base). */
export async function start(name, pages = {}) {
  mkdirSync(artifacts, { recursive: true });
  const env = { name, log: "" };
  env.dataDir = mkdtempSync(join(artifacts, `e2e-${name}-data-`));
  env.base = await new Promise((resolveStart, rejectStart) => {
    env.server = spawn(binary, ["-addr", "127.0.0.1:0", "-data", env.dataDir], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, VL_SETUP_TOKEN: setupCode },
    });
    // A server that does not start in time is ended: left running, it would
    // keep the test file's process alive once the file has failed.
    const timer = setTimeout(() => {
      env.server.kill("SIGKILL");
      rejectStart(new Error(`server did not start:\n${env.log}`));
    }, 60000);
    const onData = (chunk) => {
      env.log += chunk;
      const running = /Velmora \S+ running on (http:\/\/\S+?)\/?\s*$/m.exec(env.log);
      if (!running) return;
      clearTimeout(timer);
      resolveStart(running[1]);
    };
    env.server.stdout.on("data", onData);
    env.server.stderr.on("data", onData);
    env.server.on("exit", (status) => {
      clearTimeout(timer);
      rejectStart(new Error(`server ended with status ${status}:\n${env.log}`));
    });
  });
  env.embedder = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const page = pages[path];
    res.writeHead(page ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    res.end(page ? page(env.base) : "not found");
  });
  await new Promise((r) => env.embedder.listen(0, "127.0.0.1", r));
  env.embedBase = `http://127.0.0.1:${env.embedder.address().port}`;

  env.browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const admin = await env.browser.newContext();
  env.api = admin.request;
  const res = await env.api.post(env.base + "/api/v1/auth/setup", {
    headers: { "X-VL-Setup-Token": setupCode },
    data: { username: "admin", password: "correct horse 12" },
  });
  assert.equal(res.status(), 200, await res.text());
  return env;
}

export async function stop(env) {
  await env?.browser?.close();
  env?.embedder?.close();
  if (env?.server && env.server.exitCode === null) {
    env.server.kill("SIGTERM");
    await new Promise((r) => env.server.once("exit", r));
  }
}

/** Creates and publishes a form; gives its id. */
export async function publish(env, key, definition, name = key) {
  let res = await env.api.post(env.base + "/api/v1/forms", {
    headers: { "X-VL-CSRF": "1" },
    data: { name, key, draft: definition },
  });
  assert.equal(res.status(), 201, await res.text());
  const form = await res.json();
  res = await env.api.post(`${env.base}/api/v1/forms/${form.id}/publish`, {
    headers: { "X-VL-CSRF": "1" },
    data: { base_updated_at: form.draft_updated_at },
  });
  assert.ok(res.ok(), await res.text());
  return form.id;
}

/**
 * A fresh browser context (with further context options) and page on a
 * viewport, recording every content security policy violation in
 * `page.violations()`.
 */
export async function newPage(env, viewport = viewports.desktop, options = {}) {
  const context = await env.browser.newContext({ viewport, ...options });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const page = await context.newPage();
  page.violations = async () => {
    const all = [];
    for (const frame of page.frames()) {
      try {
        all.push(...(await frame.evaluate(() => window.__violations ?? [])));
      } catch {
        // A frame the browser refused to show has no script of its own.
      }
    }
    return all;
  };
  return page;
}

/** Screenshots of what the page shows, on the phone and the desktop viewport. */
export async function shoot(page, name, prefix = "formpage") {
  const before = page.viewportSize();
  for (const [label, size] of Object.entries(viewports)) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(artifacts, `${prefix}-${name}-${label}.png`), fullPage: true });
  }
  await page.setViewportSize(before);
}

/**
 * Gives `screen(page, name)`: screenshots into the artifacts folder on a
 * phone (390×844) and a desktop (1280×800), then the accessibility check in
 * light and dark.
 */
export function screener(folder) {
  const dir = join(artifacts, folder);
  const sizes = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };
  return async (page, name) => {
    mkdirSync(dir, { recursive: true });
    const before = page.viewportSize();
    for (const [label, size] of Object.entries(sizes)) {
      await page.setViewportSize(size);
      // A scrolled page would draw the admin's sticky sidebar halfway down a full-page picture.
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: join(dir, `${name}-${label}.png`), fullPage: true, animations: "disabled" });
    }
    await page.setViewportSize(before);
    await checkA11y(page, name);
  };
}

/** Rows of a query on the server's database, read with Python's sqlite3. */
export function query(env, sql, ...args) {
  const script =
    "import json, sqlite3, sys\n" +
    "db = sqlite3.connect(sys.argv[1])\n" +
    "print(json.dumps(db.execute(sys.argv[2], json.loads(sys.argv[3])).fetchall()))\n";
  const out = execFileSync("/usr/bin/python3", ["-c", script, join(env.dataDir, "velmora.db"), sql, JSON.stringify(args)]);
  return JSON.parse(out.toString());
}
