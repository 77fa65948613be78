// Browser test of Settings → Backup against the real server binary: both
// downloads are plain links whose archives arrive under the server's file
// name and start as ZIP files; the downloaded archive is restored through the
// confirmation, and an archive with a broken row is refused with the
// server's detail. Every screen gets a screenshot and the accessibility check
// in light and dark.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshots, setupAccount, startServer, stopAll, tempDir } from "./harness.mjs";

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
  let archive = "";
  for (const c of cases) {
    const saved = page.waitForEvent("download");
    await page.getByRole("link", { name: c.link }).click();
    const download = await saved;
    assert.match(download.suggestedFilename(), c.name);
    const bytes = readFileSync(await download.path());
    assert.equal(bytes.subarray(0, 2).toString("latin1"), "PK", c.link);
    if (!archive) archive = await download.path();
  }

  // The archive just downloaded goes back in after the confirmation.
  await page.getByLabel("Backup archive").setInputFiles({ name: "backup.zip", mimeType: "application/zip", buffer: readFileSync(archive) });
  await page.getByRole("button", { name: "Restore…" }).click();
  const dialog = page.getByRole("dialog", { name: "Restore this backup?" });
  await dialog.getByText("A safety copy of the current state is written first.").waitFor();
  await screen("03-restore-confirm");
  await dialog.getByRole("button", { name: "Restore", exact: true }).click();
  await page.getByText("Restored the backup of version", { exact: false }).waitFor();
  assert.match(await page.locator("code").filter({ hasText: /^auto-/ }).innerText(), /^auto-\d{4}-\d{2}-\d{2}-\d{6}\.\d{3}\.zip$/);
  // The contents go by the names a user knows, and the time in the admin's format.
  const restored = page.getByRole("table", { name: "What was restored" });
  await restored.getByRole("cell", { name: "Scheduling statistics", exact: true }).waitFor();
  await restored.getByRole("cell", { name: "Values stored by workflows", exact: true }).waitFor();
  assert.equal(await restored.getByText(/sched_stats|flow_kv/).count(), 0);
  assert.doesNotMatch(await page.getByText("Restored the backup of version", { exact: false }).innerText(), /\d{4}-\d{2}-\d{2}T/);
  await screen("04-restored");

  // An archive whose date finding has a short token is refused with the row.
  const bad = join(tempDir("e2e-backup-bad-"), "bad.zip");
  execFileSync("/usr/bin/python3", [
    "-c",
    "import sys, zipfile\n" +
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" +
      "z.writestr('manifest.json', '{\"app\":\"velmora\",\"version\":\"1\",\"schema\":30,\"created_at\":\"2026-12-14T23:11:03Z\",\"submissions\":false}')\n" +
      "z.writestr('tables/polls.json', '[{\"id\":1,\"token\":\"short\",\"name\":\"Team\",\"lang\":\"en\",\"timezone\":\"UTC\"}]')\n" +
      "z.close()\n",
    bad,
  ]);
  await page.getByLabel("Backup archive").setInputFiles(bad);
  await page.getByRole("button", { name: "Restore…" }).click();
  await dialog.getByRole("button", { name: "Restore", exact: true }).click();
  // The refusal names the row: its table, its id and the check that failed.
  await page
    .getByText('The backup contains invalid data: date finding "Team" (polls "1": backup.rowInvalid)', { exact: false })
    .waitFor();
  await screen("05-restore-refused");

  assert.deepEqual(violations, []);
  assert.deepEqual(pageErrors, []);
});
