// Browser test of Settings → Remote instances and Settings → System with two
// server binaries: A is administered in the browser, B is added to it as a
// remote instance with a token made by B's one-shot command. A Node stub that
// answers every request with a redirect stands for an address that is not an
// instance. Every screen gets a screenshot and the accessibility check in
// light and dark.
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, binary, launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "remotes-e2e-setup-code";

let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;
let a;
let b;
let tokenB;
let redirectStub;
let redirectPort;

before(async () => {
  a = await startServer("remotes-a", { setupCode });
  b = await startServer("remotes-b", { setupCode });
  tokenB = execFileSync(binary, ["-data", b.dataDir, "-create-remote-token", "from A"]).toString().trim();
  redirectStub = createServer((_req, res) => {
    res.writeHead(302, { Location: "https://127.0.0.1/" });
    res.end();
  });
  await new Promise((r) => redirectStub.listen(0, "127.0.0.1", r));
  redirectPort = redirectStub.address().port;
  ({ context, page, violations, pageErrors } = await launchBrowser("remotes"));
  ({ shot, screen } = screenshots(page, "remotes", { mask: () => [page.locator(".remote-added")] }));
  await setupAccount(context, a.base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  redirectStub?.close();
  await stopAll();
});

async function toastSays(text) {
  await page.locator(".toast").getByText(text, { exact: true }).waitFor();
}

test("remote instances: add with a tested token, status, edit, delete", { timeout: 120000 }, async () => {
  try {
    await page.goto(a.base + "/#/settings/remotes");
    await page.getByRole("heading", { level: 1, name: "Remote instances" }).waitFor();
    await page.getByText("No remote instances yet.", { exact: false }).waitFor();
    await screen("01-remotes-empty");

    const addressB = b.base.replace("http://", "");
    await page.getByRole("button", { name: "Add remote instance" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Name").fill("B");
    await dialog.getByLabel("Address").fill("127.0.0.1:" + redirectPort);
    await dialog.getByLabel("API token").fill(tokenB);
    await dialog.getByRole("button", { name: "Test and add" }).click();
    await dialog.getByRole("alert").getByText("this address is not a Velmora instance", { exact: false }).waitFor();
    assert.equal(await dialog.getByLabel("Address").getAttribute("aria-invalid"), "true");

    await dialog.getByLabel("Address").fill(addressB);
    await dialog.getByLabel("API token").fill("vl_not-the-token");
    await dialog.getByRole("button", { name: "Test and add" }).click();
    await dialog.getByRole("alert").getByText("the remote instance rejected the token", { exact: false }).waitFor();
    await screen("02-remote-token-refused");

    await dialog.getByLabel("API token").fill(tokenB);
    await dialog.getByRole("button", { name: "Test and add" }).click();
    await toastSays("Remote instance “B” added.");
    const row = page.getByRole("row", { name: /B/ });
    await row.getByText(b.base).waitFor();
    await row.getByText(tokenB.slice(0, 10) + "…").waitFor();
    await row.getByText(/Reachable · version/).waitFor();
    await screen("03-remotes-list");

    // The token is write-only: the dialog shows its prefix and keeps it when left empty.
    await row.getByRole("button", { name: "Edit" }).click();
    assert.equal(await dialog.getByLabel("API token").inputValue(), "");
    assert.equal(await dialog.getByLabel("API token").getAttribute("placeholder"), tokenB.slice(0, 10) + "…");
    await dialog.getByLabel("Name").fill("Instance B");
    await screen("04-remote-edit");
    await dialog.getByRole("button", { name: "Test and save" }).click();
    await toastSays("Remote instance “Instance B” saved.");
    await page.getByRole("row", { name: /Instance B/ }).getByText(/Reachable/).waitFor();

    // A status the other side refuses shows its words.
    const list = await api(context, a.base, "GET", "/remotes");
    execFileSync("/usr/bin/python3", [
      "-c",
      "import sqlite3,sys; db=sqlite3.connect(sys.argv[1]); db.execute(\"UPDATE remotes SET token_enc='v1:AAAA'\"); db.commit()",
      a.dataDir + "/velmora.db",
    ]);
    await page.reload();
    await page
      .getByRole("row", { name: /Instance B/ })
      .getByText("stored secret cannot be decrypted", { exact: false })
      .waitFor();
    await screen("05-remote-status-error");
    assert.equal(list.remotes.length, 1);

    await page.getByRole("row", { name: /Instance B/ }).getByRole("button", { name: "Delete" }).click();
    await screen("06-remote-delete");
    await dialog.getByRole("button", { name: "Delete remote instance" }).click();
    await toastSays("Remote instance “Instance B” deleted.");
    await page.getByText("No remote instances yet.", { exact: false }).waitFor();

    assert.deepEqual(violations, []);
    assert.deepEqual(pageErrors, []);
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

test("switching instances reads everything of the chosen one; a remote's admin switch stays usable", { timeout: 120000 }, async () => {
  try {
    // Three new submissions on A, none on B.
    const f = await api(context, a.base, "POST", "/forms", {
      name: "Contact",
      key: "contact",
      draft: { steps: [{ id: "s1", fields: [{ id: "n", type: "text", key: "name", label: "Name" }] }] },
    });
    await api(context, a.base, "POST", `/forms/${f.id}/publish`, { base_updated_at: f.draft_updated_at });
    for (const n of [1, 2, 3]) {
      sql(
        a.dataDir,
        "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, updated_at) " +
          "VALUES (?, ?, 1, 'complete', ?, '{}', strftime('%s','now'), strftime('%s','now'))",
        `s_switchswitchsw${n}a`,
        f.id,
        JSON.stringify({ name: `Person ${n}` }),
      );
    }
    await api(context, a.base, "POST", "/remotes", { name: "B", url: b.base, token: tokenB });
    const badge = page.getByRole("link", { name: /Inbox/ }).locator(".nav-count");
    const banner = page.getByRole("status").filter({ hasText: "Working on B" });

    // The remote was added behind the application's back: it starts anew.
    // On a screen other than the inbox, which would tell the badge itself.
    await page.goto(a.base + "/#/forms");
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Forms" }).waitFor();
    await badge.getByText("3").waitFor();

    await page.getByLabel("Instance").selectOption({ label: "B" });
    await banner.waitFor();
    await badge.waitFor({ state: "detached" });
    await page.goto(a.base + "/#/inbox");
    await page.getByText("Nothing new", { exact: false }).first().waitFor();

    // B's admin switch, worked on through A: B's sessions end, this page goes on.
    await page.goto(a.base + "/#/settings/system");
    await page.getByRole("button", { name: "Switch the admin off" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("You keep working on it from here", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Switch off and sign everybody out" }).click();
    await toastSays("The admin of this remote instance is off. Its sessions have ended.");
    assert.equal(await page.getByText("this page no longer works", { exact: false }).count(), 0);
    await page.getByRole("button", { name: "Switch the admin on" }).click();
    await toastSays("The admin is on again.");
    await page.getByRole("button", { name: "Switch the admin off" }).waitFor();
    await screen("10-system-of-remote");

    await page.getByRole("button", { name: "Back to this instance" }).click();
    await banner.waitFor({ state: "detached" });
    await badge.getByText("3").waitFor();

    // Deleting the chosen remote ends working on it: its banner goes.
    await page.getByLabel("Instance").selectOption({ label: "B" });
    await banner.waitFor();
    await page.goto(a.base + "/#/settings/remotes");
    await page.getByRole("row", { name: /B/ }).getByRole("button", { name: "Delete" }).click();
    await dialog.getByRole("button", { name: "Delete remote instance" }).click();
    await toastSays("Remote instance “B” deleted.");
    await banner.waitFor({ state: "detached" });
    assert.equal(await page.getByLabel("Instance", { exact: true }).count(), 0, "no switcher without remote instances");
    await badge.getByText("3").waitFor();

    assert.deepEqual(violations, []);
    assert.deepEqual(pageErrors, []);
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

test("system: version, a token first, switching the admin off signs everybody out", { timeout: 120000 }, async () => {
  try {
    await page.goto(a.base + "/#/settings/system");
    await page.getByRole("heading", { level: 1, name: "System" }).waitFor();
    await page.getByText("Before the admin can be switched off", { exact: false }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Switch the admin off" }).count(), 0);
    await screen("07-system-needs-token");

    const made = await api(context, a.base, "POST", "/tokens", { name: "from elsewhere", scope: "remote", can_write: true });
    await page.reload();
    await page.getByText("API tokens for remote administration on this instance:", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Switch the admin off" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Everybody is signed out at once", { exact: false }).waitFor();
    await screen("08-system-confirm");
    await dialog.getByRole("button", { name: "Switch off and sign everybody out" }).click();
    await page.getByText("The admin is off.", { exact: false }).waitFor();
    await screen("09-system-off");

    const home = await context.request.get(a.base + "/");
    assert.equal(home.status(), 404);
    const status = await context.request.get(a.base + "/api/v1/auth/status");
    assert.equal(status.status(), 404);
    assert.equal((await status.json()).code, "system.headless");

    // The remote token brings the admin back.
    const on = await context.request.put(a.base + "/api/v1/system", {
      headers: { Authorization: "Bearer " + made.secret },
      data: { admin_enabled: true },
    });
    assert.equal(on.status(), 200);
    assert.equal((await on.json()).admin_enabled, true);
    assert.equal((await context.request.get(a.base + "/")).status(), 200);

    assert.deepEqual(violations, []);
    assert.deepEqual(pageErrors, []);
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});
