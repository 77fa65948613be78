// Browser test of Settings → Backup against the real server binary: both
// downloads are plain links whose archives arrive under the server's file
// name and start as ZIP files. The screen gets a screenshot and the
// accessibility check in light and dark.
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshots, setupAccount, startServer, stopAll } from "./harness.mjs";

const setupCode = "backup-e2e-setup-code";

let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;
let base;

before(async () => {
  ({ base } = await startServer("backup", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("backup", { acceptDownloads: true }));
  ({ shot, screen } = screenshots(page, "backup"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("backup: both downloads arrive as ZIP archives under the server's names", { timeout: 120000 }, async () => {
  await page.goto(base + "/#/settings/backup");
  await page.getByRole("heading", { level: 1, name: "Backup" }).waitFor();
  await page.getByText("It never holds accounts, sessions, API tokens", { exact: false }).waitFor();
  await screen("01-backup");
  await page.emulateMedia({ colorScheme: "dark" });
  await shot("02-backup-dark");
  await page.emulateMedia({ colorScheme: null });

  const cases = [
    { link: "Download backup", name: /^velmora-\d{4}-\d{2}-\d{2}-\d{4}\.zip$/ },
    { link: "Download with submissions and files", name: /^velmora-\d{4}-\d{2}-\d{2}-\d{4}-with-submissions\.zip$/ },
  ];
  for (const c of cases) {
    const saved = page.waitForEvent("download");
    await page.getByRole("link", { name: c.link }).click();
    const download = await saved;
    assert.match(download.suggestedFilename(), c.name);
    const bytes = readFileSync(await download.path());
    assert.equal(bytes.subarray(0, 2).toString("latin1"), "PK", c.link);
  }

  assert.deepEqual(violations, []);
  assert.deepEqual(pageErrors, []);
});
