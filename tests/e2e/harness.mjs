// What every browser test needs: the real server on a free loopback port with
// a fresh data directory, other local peers as child processes, Debian's
// Chromium with a watch on content security policy violations and page
// errors, the first account, and screenshots with the accessibility check.
// Each test file uses a name of its own for its folders under the artifacts.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { createRequire } from "node:module";
import { deflateSync } from "node:zlib";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";
import { checkA11y } from "./axe.mjs";

export const root = resolve(import.meta.dirname, "../..");
// playwright-core is a dependency of the web folder, not of this one.
const { chromium } = createRequire(join(root, "web/package.json"))("playwright-core");

export const binary = resolve(root, process.env.VELMORA_BINARY ?? "build/velmora");
export const artifacts = resolve(root, process.env.VELMORA_ARTIFACTS ?? "build/test-artifacts");
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";

const children = [];

/** A fresh folder under the artifacts whose name starts with the prefix. */
export function tempDir(prefix) {
  mkdirSync(artifacts, { recursive: true });
  return mkdtempSync(join(artifacts, prefix));
}

/**
 * Starts a child process and waits until its output matches the pattern;
 * gives the match. Every child is ended by `stopAll`.
 */
export function startChild(command, args, env, pattern) {
  return new Promise((resolveStart, rejectStart) => {
    const child = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, ...env } });
    children.push(child);
    let log = "";
    // Generous: the sanitizer build starts slowly while other test files start theirs.
    const timer = setTimeout(() => rejectStart(new Error(`${command} did not start:\n${log}`)), 60000);
    const onData = (chunk) => {
      log += chunk;
      const m = pattern.exec(log);
      if (!m) return;
      clearTimeout(timer);
      resolveStart(m);
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (status) => {
      clearTimeout(timer);
      rejectStart(new Error(`${command} ended with status ${status}:\n${log}`));
    });
  });
}

/**
 * Starts the server with a fresh data directory and waits for its start-up
 * line. `setupCode` "" lets the server make the code and print it.
 * Gives its address, its setup code and its data directory.
 */
export async function startServer(name, { setupCode = "" } = {}) {
  const dataDir = tempDir(`e2e-${name}-data-`);
  const m = await startChild(
    binary,
    ["-addr", "127.0.0.1:0", "-data", dataDir],
    { VL_SETUP_TOKEN: setupCode },
    /(?:setup code: (\S+)[\s\S]*)?Velmora \S+ running on (http:\/\/\S+?)\/?\s*$/m,
  );
  return { base: m[2], code: setupCode || m[1] || "", dataDir };
}

/**
 * Chromium with a profile of its own. Content security policy violations and
 * errors of the page are gathered in `violations` and `pageErrors`.
 */
export async function launchBrowser(
  name,
  { viewport = { width: 1280, height: 800 }, acceptDownloads = false, ignoreHTTPSErrors = false } = {},
) {
  const violations = [];
  const pageErrors = [];
  const context = await chromium.launchPersistentContext(tempDir(`e2e-${name}-chromium-`), {
    executablePath: chromiumPath,
    headless: true,
    viewport,
    acceptDownloads,
    ignoreHTTPSErrors,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // The hidden browser window still builds its address bar's suggestion
      // pop-ups as web pages at start: a second of a core's time, spent while
      // the tests' first page loads.
      "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup",
    ],
  });
  await context.exposeBinding("__vlViolation", (_source, v) => violations.push(v));
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__vlViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`),
    );
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  return { context, page, violations, pageErrors };
}

/**
 * Makes the first account through the API, with the example data when `demo`
 * says so; its session cookie lands in the context.
 */
export async function setupAccount(context, base, setupCode, { demo = false } = {}) {
  const res = await context.request.post(base + "/api/v1/auth/setup", {
    headers: { "X-VL-Setup-Token": setupCode },
    data: { username: "admin", password: "correct horse 12", ...(demo ? { demo: true } : {}) },
    // Making the example data takes the sanitizer build's server half a
    // minute on two busy cores.
    timeout: demo ? 180000 : undefined,
  });
  assert.equal(res.status(), 200, await res.text());
}

/**
 * What a test file of the admin application starts with, all under `name`:
 * the server (`setupCode` "" lets it make the code), Chromium at `viewport`,
 * its screenshots with `mask`, and with `account` the first account (and the
 * example data with `demo`). Gives the server's `base`, `code` and `dataDir`,
 * the browser's `context`, `page`, `violations` and `pageErrors`, and `shot`
 * and `screen`. `endSession` ends what it started.
 */
export async function startSession(name, { setupCode = "", viewport, mask, account = false, demo = false } = {}) {
  const server = await startServer(name, { setupCode });
  const browser = await launchBrowser(name, { viewport });
  const shots = screenshots(browser.page, name, { mask });
  try {
    if (account) await setupAccount(browser.context, server.base, server.code, { demo });
  } catch (e) {
    // No session is given back to end, so the browser ends here.
    await browser.context.close();
    throw e;
  }
  return { ...server, ...browser, ...shots };
}

/**
 * Ends a session of `startSession`, also one that did not start: a screenshot
 * when the page violated its policy or met a script error, then the browser
 * and every child process.
 */
export async function endSession(session) {
  if (session && (session.violations.length || session.pageErrors.length)) await session.shot("failure").catch(() => {});
  await session?.context.close();
  await stopAll();
}

/**
 * A JSON request of a signed-in browser context to the server at `base`, as
 * the admin application makes it; fails the test unless it succeeds and gives
 * the parsed answer (null for 204).
 */
export async function api(context, base, method, path, data) {
  const res = await context.request.fetch(base + "/api/v1" + path, { method, headers: { "X-VL-CSRF": "1" }, data });
  assert.ok(res.ok(), `${method} ${path}: ${res.status()} ${await res.text()}`);
  return res.status() === 204 ? null : res.json();
}

/**
 * Screenshots of the page into the artifacts folder `e2e-<name>`: `shot`
 * takes one, `screen` takes one and runs the accessibility check. Toasts of
 * earlier steps are left out and animations finished, so that two runs can be
 * compared; `mask` gives the locators of what differs from run to run. The
 * page is scrolled to its top first: the sticky sidebar of a scrolled page
 * would otherwise be drawn halfway down a full-page picture.
 */
export function screenshots(page, name, { mask = () => [] } = {}) {
  const dir = join(artifacts, `e2e-${name}`);
  mkdirSync(dir, { recursive: true });
  const shot = async (file) => {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({
      path: join(dir, `${file}.png`),
      fullPage: true,
      animations: "disabled",
      style: ".toast:not(:last-child) { display: none; }",
      mask: mask(),
    });
  };
  const screen = async (file) => {
    await shot(file);
    await checkA11y(page, file);
  };
  return { shot, screen };
}

/**
 * Runs SQL on the server's database beside it, as another process would,
 * with Python's sqlite3; gives the rows as arrays.
 */
export function sql(dataDir, statement, ...args) {
  const script =
    "import json, sqlite3, sys\n" +
    "db = sqlite3.connect(sys.argv[1], timeout=10)\n" +
    "rows = db.execute(sys.argv[2], json.loads(sys.argv[3])).fetchall()\n" +
    "db.commit()\n" +
    "print(json.dumps(rows))\n";
  const out = execFileSync("/usr/bin/python3", ["-c", script, join(dataDir, "velmora.db"), statement, JSON.stringify(args)]);
  return JSON.parse(out.toString());
}

/** Ends every child process started here and waits for each. */
export async function stopAll() {
  for (const child of children) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    child.stdin.end();
    child.kill("SIGTERM");
    await new Promise((r) => child.once("exit", r));
  }
  children.length = 0;
}

/** A real PNG of blue and yellow stripes: signature, IHDR, IDAT, IEND. */
export function png(width, height) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set(x % 16 < 8 ? [53, 88, 212] : [240, 180, 40], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
