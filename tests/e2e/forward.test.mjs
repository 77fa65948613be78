// Browser test of the instance switcher with two server binaries: the browser
// works on A, chooses B (kept on A as a remote instance), creates a form that
// lands on B only, downloads B's backup through A and switches back. Stopping
// B shows the forwarding notice with its way to Settings → Remote instances.
// Screens get a screenshot and the accessibility check in light and dark.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, binary, launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "forward-e2e-setup-code";

let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;
let a;
let b;
let tokenB;

before(async () => {
  a = await startServer("forward-a", { setupCode });
  b = await startServer("forward-b", { setupCode });
  tokenB = execFileSync(binary, ["-data", b.dataDir, "-create-remote-token", "from A"]).toString().trim();
  ({ context, page, violations, pageErrors } = await launchBrowser("forward", { acceptDownloads: true }));
  ({ shot, screen } = screenshots(page, "forward", { mask: () => [page.locator(".remote-banner-address")] }));
  await setupAccount(context, a.base, setupCode);
  await api(context, a.base, "POST", "/remotes", { name: "B", url: b.base, token: tokenB });
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

async function formsShown() {
  await page.getByRole("heading", { level: 1, name: "Forms" }).waitFor();
  await page.locator(".main table, .main .empty").first().waitFor();
}

test("instance switcher: work on B through A, then back", { timeout: 120000 }, async () => {
  try {
    await api(context, a.base, "POST", "/forms", { name: "Form on A" });
    await page.goto(a.base + "/#/forms");
    await formsShown();
    await page.getByText("Form on A").waitFor();
    await screen("01-this-instance");

    await page.getByLabel("Instance").selectOption({ label: "B" });
    const banner = page.getByRole("status").filter({ hasText: "Working on B" });
    await banner.waitFor();
    await banner.getByText(b.base, { exact: false }).waitFor();
    await formsShown();
    assert.equal(await page.locator(".main").getByText("Form on A").count(), 0);
    await screen("02-working-on-b");

    // A form made now lands on B, and only there.
    await page.getByRole("button", { name: "New form" }).click();
    await page.getByLabel("Name").fill("Made on B");
    await page.getByRole("dialog").getByRole("button", { name: "Create form" }).click();
    await page.getByRole("heading", { level: 1, name: "Made on B" }).waitFor();
    const onB = await (
      await context.request.get(b.base + "/api/v1/forms", { headers: { Authorization: "Bearer " + tokenB } })
    ).json();
    assert.deepEqual(
      onB.map((f) => f.name),
      ["Made on B"],
    );
    const onA = await (
      await context.request.get(a.base + "/api/v1/forms", { headers: { Authorization: "Bearer " + tokenB } })
    ).status();
    assert.equal(onA, 401, "B's token means nothing on A");

    // B's backup, downloaded through A.
    await page.goto(a.base + "/#/settings/backup");
    await page.getByRole("heading", { level: 1, name: "Backup" }).waitFor();
    const saved = page.waitForEvent("download");
    await page.getByRole("link", { name: "Download backup" }).click();
    const download = await saved;
    const bytes = readFileSync(await download.path());
    assert.equal(bytes.subarray(0, 2).toString("latin1"), "PK");
    const holds = execFileSync("/usr/bin/python3", [
      "-c",
      "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(any(b'Made on B' in z.read(n) for n in z.namelist()))",
      await download.path(),
    ]);
    assert.equal(holds.toString().trim(), "True", "the archive is B's");

    await page.getByRole("button", { name: "Back to this instance" }).click();
    await page.getByRole("status").filter({ hasText: "Working on B" }).waitFor({ state: "detached" });
    await page.goto(a.base + "/#/forms");
    await formsShown();
    await page.getByText("Form on A").waitFor();
    assert.equal(await page.locator(".main").getByText("Made on B").count(), 0);
    await screen("03-back-on-a");

    // With B gone, a forwarded read shows one notice that leads to the settings.
    await page.getByLabel("Instance").selectOption({ label: "B" });
    await banner.waitFor();
    sql(b.dataDir, "DELETE FROM api_tokens WHERE scope = 'remote'");
    await page.reload();
    const notice = page.getByRole("alert").filter({ hasText: "B rejected the stored token." });
    await notice.waitFor();
    await notice.getByRole("link", { name: "Settings → Remote instances" }).waitFor();
    await screen("04-forwarding-notice");
    await page.getByRole("button", { name: "Back to this instance" }).click();
    await page.getByText("Form on A").waitFor();

    assert.deepEqual(violations, []);
    assert.deepEqual(pageErrors, []);
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});
