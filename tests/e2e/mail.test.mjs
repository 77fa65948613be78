// Browser test of Settings → Mail against a real SMTP server: the local
// aiosmtpd sink of the C++ mail tests (tests/server/smtp_sink.py) and the real
// server binary, both on free loopback ports. It saves the settings (a refused
// sender first), sends a test mail that the SMTP server refuses and shows in its
// own words, sends one that arrives, and stores a password that is only ever
// shown as "set" and is dropped when the port changes. Every screen gets a
// screenshot and the accessibility check in light and dark.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, root, screenshots, setupAccount, startChild, startServer, stopAll, tempDir } from "./harness.mjs";

const setupCode = "mail-e2e-setup-code";

let context;
let page;
let sinkDir;
let violations;
let pageErrors;
let shot;
let screen;

/** What the SMTP server was told, one object per line of its record. */
function sinkEvents() {
  const file = join(sinkDir, "events.jsonl");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

let base;
let sinkPort;

before(async () => {
  sinkDir = tempDir("e2e-mail-sink-");
  const sink = await startChild(
    "/usr/bin/python3",
    [join(root, "tests/server/smtp_sink.py"), "--mode", "plain", "--dir", sinkDir],
    {},
    /^(\d+)$/m,
  );
  sinkPort = sink[1];
  ({ base } = await startServer("mail", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("mail"));
  ({ shot, screen } = screenshots(page, "mail"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("mail settings: save, test mail refused and delivered, write-only password", { timeout: 120000 }, async () => {
  try {
    await page.goto(base + "/#/settings/mail");
    await page.getByRole("heading", { level: 1, name: "Email" }).waitFor();
    await page.getByText("Email is not set up.", { exact: false }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Send test mail" }).isDisabled(), "no test before setting up");
    await screen("01-mail-empty");

    // A sender that is no address is refused and marked.
    await page.getByLabel("Server", { exact: true }).fill("127.0.0.1");
    await page.getByLabel("Port", { exact: true }).fill(sinkPort);
    await page.getByLabel("Sender").fill("nope");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page
      .getByRole("alert")
      .getByText("Enter the sender as one address, such as noreply@example.org or Velmora <noreply@example.org>.")
      .waitFor();
    assert.equal(await page.getByLabel("Sender").getAttribute("aria-invalid"), "true");
    await screen("02-mail-sender-refused");

    await page.getByLabel("Sender").fill("Velmora <noreply@example.org>");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.locator(".toast").getByText("Email settings saved.", { exact: true }).waitFor();
    // Saving says so, and no more: whether mail arrives is the test's to say.
    await page.locator(".card").getByRole("status").getByText("Settings saved.", { exact: true }).waitFor();

    // A refused recipient: the SMTP server's answer, word for word.
    const recipient = page.getByLabel("Recipient");
    await recipient.fill("refuse@example.org");
    await page.getByRole("button", { name: "Send test mail" }).click();
    await page
      .getByRole("alert")
      .getByText("RCPT TO refuse@example.org: 550 5.1.1 mailbox unavailable", { exact: true })
      .waitFor();
    await screen("03-mail-test-refused");

    await recipient.fill("ann@example.org");
    await page.getByRole("button", { name: "Send test mail" }).click();
    await page.getByRole("status").getByText("The server accepted the test mail to ann@example.org.").waitFor();
    const delivered = sinkEvents().filter((e) => e.ev === "data");
    assert.equal(delivered.length, 1);
    assert.deepEqual(delivered[0].rcpt, ["ann@example.org"]);
    await screen("04-mail-test-sent");

    // The password is write-only: after saving, only the marker says it is there.
    await page.getByLabel("User name").fill("ann");
    await page.getByLabel("Password", { exact: true }).fill("secret-pw-4711");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.locator(".field-hint .badge").getByText("set", { exact: true }).waitFor();
    assert.equal(await page.getByLabel("Password", { exact: true }).inputValue(), "");
    assert.equal(await page.getByText("The server accepted the test mail", { exact: false }).count(), 0, "the verdict went with the settings it was made with");
    await page.getByLabel("User name").fill("ann2");
    await page.getByText("Settings saved.", { exact: true }).waitFor({ state: "detached" });
    await page.getByLabel("User name").fill("ann");
    assert.ok(!(await page.content()).includes("secret-pw-4711"), "the password is not shown");
    await page.reload();
    await page.locator(".field-hint .badge").getByText("set", { exact: true }).waitFor();
    await page.getByLabel("Remove the stored password").waitFor();
    await screen("05-mail-password-set");

    // Another port without the password again: the server lets it go, and the screen says so.
    await page.getByLabel("Port", { exact: true }).fill("2525");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("The stored password was removed because the server or the port changed.", { exact: false }).waitFor();
    await page.locator(".field-hint .badge").getByText("not set", { exact: true }).waitFor();
    await page.getByRole("radio", { name: "Dark" }).check();
    await screen("06-mail-password-dropped-dark");

    assert.deepEqual(violations, [], "no content security policy violation");
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});
