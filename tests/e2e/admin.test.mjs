// Browser test of the admin application: first the road of a new instance
// (setup of the first account, sign-out, sign-in, an API token whose secret is
// shown once, the colour theme surviving a reload), then the dialogs of accounts
// and tokens (focus, Escape, confirmation) and the change of one's own password,
// then the forms: creation, settings, a refused publish, the JSON view of the
// draft with a conflicting save, discarding, a copy and deletion; last the
// workflows that answer a form while it is filled in, listed in its settings.
// It starts the real server on a free loopback port with a fresh data directory
// and drives Debian's Chromium. Any content security policy violation fails the
// test, and so does any accessibility finding on any screen, in the light
// or the dark theme. Screenshots of every screen go to the test-artifacts folder.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { endSession, startSession } from "./harness.mjs";

let page;
let violations;
let pageErrors;
let shot;
let screen;

async function nav(area) {
  await page.getByRole("navigation", { name: "Areas" }).getByRole("link", { name: area }).click();
}

async function heading(text) {
  await page.getByRole("heading", { level: 1, name: text }).waitFor();
}

/** The label of the field that has the keyboard focus, else the focused element's name or text. */
function focused() {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "";
    return (el.labels?.[0]?.textContent ?? el.getAttribute("aria-label") ?? el.textContent ?? "").trim();
  });
}

async function expectFocus(name) {
  const deadline = Date.now() + 3000;
  let now = await focused();
  while (now !== name && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
    now = await focused();
  }
  assert.equal(now, name, "keyboard focus");
}

async function alertSays(text) {
  await page.getByRole("alert").getByText(text, { exact: true }).waitFor();
}

async function toastSays(text) {
  await page.locator(".toast").getByText(text, { exact: true }).waitFor();
}

function dialog(name) {
  return page.getByRole("dialog", { name });
}

let base;
let setupCode;
let session;

before(async () => {
  session = await startSession("admin", {
    // What differs from run to run (codes, secrets, times) is masked.
    mask: () => [
      page.getByLabel("Setup code"),
      page.locator("[data-secret], .token-prefix, td[title], td > span[title], dd > span[title], .notice span[title]"),
    ],
  });
  ({ base, code: setupCode, page, violations, pageErrors, shot, screen } = session);
});

after(() => endSession(session));

test("admin application: setup, sign-out, sign-in, token, theme", { timeout: 120000 }, async () => {
  try {
    const res = await page.goto(base + "/");
    const policy = res.headers()["content-security-policy"] ?? "";
    assert.match(policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/, "the page comes with the admin policy");

    // Setup of the first account.
    await heading("Set up Velmora");
    assert.ok(setupCode, "the server logged a setup code");
    await screen("01-setup");
    assert.equal(await page.getByLabel("Add example data").isChecked(), false, "example data is offered, not chosen");
    await page.getByLabel("Setup code").fill(setupCode);
    await page.getByLabel("User name").fill("admin");
    // Two passwords that differ are caught before anything is sent.
    await page.getByLabel("Password", { exact: true }).fill("correct horse 12");
    await page.getByLabel("Repeat password").fill("correct horse 13");
    await page.getByRole("button", { name: "Create account" }).click();
    await alertSays("The two passwords differ.");
    await expectFocus("Repeat password");
    await screen("01-setup-mismatch");
    // The server's refusal of a short password moves the focus to it.
    await page.getByLabel("Password", { exact: true }).fill("short");
    await page.getByLabel("Repeat password").fill("short");
    await page.getByRole("button", { name: "Create account" }).click();
    await alertSays("The password needs at least 8 characters.");
    await expectFocus("Password");
    await page.getByLabel("Password", { exact: true }).fill("correct horse 12");
    await page.getByLabel("Repeat password").fill("correct horse 12");
    await page.getByRole("button", { name: "Create account" }).click();
    await heading("Submissions");
    assert.match(page.url(), /#\/submissions$/);
    await screen("02-start");
    // On a phone's width the areas wait behind the menu button.
    await page.setViewportSize({ width: 390, height: 844 });
    const menu = page.getByRole("button", { name: "Menu" });
    await menu.click();
    assert.equal(await menu.getAttribute("aria-expanded"), "true");
    await page.getByRole("navigation", { name: "Areas" }).getByRole("link", { name: "Accounts" }).waitFor();
    await screen("02-start-narrow-menu");
    await menu.click();
    await page.setViewportSize({ width: 1280, height: 800 });

    // Sign out, then a wrong password is told in plain words, then sign in.
    await page.getByRole("button", { name: "Sign out" }).click();
    await heading("Sign in");
    await page.getByLabel("User name").fill("admin");
    await page.getByLabel("Password").fill("wrong password");
    await page.getByRole("button", { name: "Sign in" }).click();
    await alertSays("The user name or the password is wrong.");
    await expectFocus("Password");
    await screen("03-sign-in-error");
    await page.getByLabel("Password").fill("correct horse 12");
    await page.getByRole("button", { name: "Sign in" }).click();
    await heading("Submissions");

    // Accounts list shows the new account.
    await nav("Accounts");
    await heading("Accounts");
    await page.getByRole("cell", { name: /admin/ }).first().waitFor();
    await screen("04-accounts");

    // A token: its secret is shown once, and never again.
    await nav("API tokens");
    await heading("API tokens");
    await page.getByRole("button", { name: "New token" }).click();
    await page.getByLabel("Name").fill("deploy script");
    await page.getByLabel("Write access").check();
    await screen("05-token-new");
    await page.getByRole("button", { name: "Create token" }).click();
    const secretField = page.getByLabel("Token", { exact: true });
    await secretField.waitFor();
    const secret = await secretField.inputValue();
    assert.match(secret, /^vl_[A-Za-z0-9_-]{43}$/);
    await screen("06-token-secret");
    await page.getByRole("button", { name: "Done" }).click();
    const row = page.getByRole("row", { name: /deploy script/ });
    await row.waitFor();
    assert.match(await row.innerText(), new RegExp(`${secret.slice(0, 10)}…`));
    await page.reload();
    await heading("API tokens");
    await page.getByRole("row", { name: /deploy script/ }).waitFor();
    assert.ok(!(await page.content()).includes(secret), "the secret is not shown again");
    await screen("07-tokens");

    // The colour theme: chosen, kept over a reload, applied before the app runs.
    await page.getByRole("radio", { name: "Dark" }).check();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    await page.reload();
    await heading("API tokens");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    assert.ok(await page.getByRole("radio", { name: "Dark" }).isChecked());
    await screen("08-tokens-dark");
    await page.getByRole("button", { name: "New token" }).click();
    await dialog("New API token").waitFor();
    await screen("08-token-new-dark");
    await page.keyboard.press("Escape");
    await dialog("New API token").waitFor({ state: "detached" });
    // Every area is offered in the navigation.
    assert.equal(await page.getByRole("navigation", { name: "Areas" }).getByRole("link", { name: "Booking pages" }).count(), 1);
    assert.equal(await page.getByRole("navigation", { name: "Areas" }).getByRole("link", { name: "Date findings" }).count(), 1);

    assert.deepEqual(violations, [], "no content security policy violation");
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

// Runs on where the first test left off: signed in as "admin", with the token "deploy script".
test("admin application: dialogs, their keyboard habits, password changes", { timeout: 120000 }, async () => {
  try {
    await page.getByRole("radio", { name: "Light" }).check();

    // A new account; its dialog starts at the user name.
    await nav("Accounts");
    await heading("Accounts");
    await page.getByRole("button", { name: "New account" }).click();
    await dialog("New account").waitFor();
    await expectFocus("User name");
    await page.getByLabel("User name").fill("second");
    await page.getByLabel("Password").fill("tiny");
    await page.getByRole("button", { name: "Create account" }).click();
    await alertSays("The password needs at least 8 characters.");
    await screen("10-account-new-error");
    await page.getByLabel("Password").fill("second horse 12");
    await page.getByRole("button", { name: "Create account" }).click();
    await toastSays("Account “second” created.");
    await dialog("New account").waitFor({ state: "detached" });
    const secondRow = page.getByRole("row", { name: /second/ });
    await secondRow.waitFor();

    // Setting a password: focus starts in the field; Escape closes and gives focus back.
    await secondRow.getByRole("button", { name: "Set password" }).click();
    await dialog("Set password of “second”").waitFor();
    await expectFocus("New password");
    await screen("11-account-set-password");
    await page.keyboard.press("Escape");
    await dialog("Set password of “second”").waitFor({ state: "detached" });
    await expectFocus("Set password");
    await secondRow.getByRole("button", { name: "Set password" }).click();
    await page.getByLabel("New password").fill("third horse 12");
    await dialog("Set password of “second”").getByRole("button", { name: "Set password" }).click();
    await toastSays("Password of “second” set.");

    // Deleting asks first, with the focus on Cancel; Escape and the close button keep the account.
    const del = secondRow.getByRole("button", { name: "Delete" });
    await del.click();
    const deleteDialog = dialog("Delete “second”?");
    await deleteDialog.waitFor();
    await deleteDialog
      .getByText("The account is signed out everywhere, and the API tokens it created stop working. This cannot be undone.")
      .waitFor();
    await expectFocus("Cancel");
    await screen("12-account-delete");
    await page.keyboard.press("Escape");
    await deleteDialog.waitFor({ state: "detached" });
    await expectFocus("Delete");
    await del.click();
    await deleteDialog.getByRole("button", { name: "Close" }).click();
    await deleteDialog.waitFor({ state: "detached" });
    await del.click();
    await deleteDialog.getByRole("button", { name: "Delete account" }).click();
    await toastSays("Account “second” deleted.");
    await secondRow.waitFor({ state: "detached" });
    // Your own account cannot be deleted.
    assert.ok(await page.getByRole("row", { name: /admin/ }).getByRole("button", { name: "Delete" }).isDisabled());

    // Revoking a token asks the same way.
    await nav("API tokens");
    await heading("API tokens");
    const tokenRow = page.getByRole("row", { name: /deploy script/ });
    await tokenRow.getByRole("button", { name: "Revoke" }).click();
    const revokeDialog = dialog("Revoke “deploy script”?");
    await revokeDialog.getByText("Whatever uses this token loses access with its next request.").waitFor();
    await expectFocus("Cancel");
    await screen("13-token-revoke");
    await page.keyboard.press("Escape");
    await revokeDialog.waitFor({ state: "detached" });
    await expectFocus("Revoke");
    await tokenRow.getByRole("button", { name: "Revoke" }).click();
    await revokeDialog.getByRole("button", { name: "Revoke token" }).click();
    await toastSays("Token “deploy script” revoked.");
    await page.getByText("No tokens yet.", { exact: false }).waitFor();
    await screen("14-tokens-empty");

    // Changing one's own password: the two entries must match, the current one must be right.
    await page.getByRole("link", { name: "admin", exact: true }).click();
    await heading("Your account");
    const current = page.getByLabel("Current password");
    const next = page.getByLabel("New password", { exact: true });
    const repeat = page.getByLabel("Repeat new password");
    await current.fill("correct horse 12");
    await next.fill("better horse 12");
    await repeat.fill("better horse 13");
    await page.getByRole("button", { name: "Change password" }).click();
    await alertSays("The two new passwords differ.");
    await expectFocus("Repeat new password");
    await screen("15-account-mismatch");
    await current.fill("wrong horse 12");
    await repeat.fill("better horse 12");
    await page.getByRole("button", { name: "Change password" }).click();
    await alertSays("Your current password is wrong.");
    await expectFocus("Current password");
    await current.fill("correct horse 12");
    await next.fill("short");
    await repeat.fill("short");
    await page.getByRole("button", { name: "Change password" }).click();
    await alertSays("The password needs at least 8 characters.");
    await expectFocus("New password");
    await next.fill("better horse 12");
    await repeat.fill("better horse 12");
    await page.getByRole("button", { name: "Change password" }).click();
    await toastSays("Password changed. Your other browsers were signed out.");
    for (const field of [current, next, repeat]) assert.equal(await field.inputValue(), "");
    await screen("16-account");

    // On a system that prefers dark, "System" follows it and "Light" overrides it.
    await page.emulateMedia({ colorScheme: "dark" });
    await page.getByRole("radio", { name: "System" }).check();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), undefined);
    await screen("17-account-system-dark");
    await page.getByRole("radio", { name: "Light" }).check();
    await screen("18-account-light-on-dark-system");
    await page.emulateMedia({ colorScheme: null });

    assert.deepEqual(violations, [], "no content security policy violation");
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

// Runs on where the tests before left off: signed in as "admin", light theme, no forms yet.
test("admin application: forms, from creation over a refused publish to deletion", { timeout: 120000 }, async () => {
  try {
    await nav("Forms");
    await heading("Forms");
    await page.getByText("No forms yet.", { exact: false }).waitFor();
    await screen("20-forms-empty");

    // A new form: a key that breaks the rules is refused at its field; without a key one is made from the name.
    await page.getByRole("button", { name: "New form" }).click();
    const newForm = dialog("New form");
    await newForm.waitFor();
    await expectFocus("Name");
    await page.getByLabel("Name").fill("Lead SEO – Autumn");
    await page.getByLabel("Key").fill("Bad--key");
    await newForm.getByRole("button", { name: "Create form" }).click();
    await newForm
      .getByText("The key may only hold lowercase letters and digits, in groups joined by single dashes, at most 60 characters.")
      .waitFor();
    await expectFocus("Key");
    await screen("21-form-new-key-refused");
    await page.getByLabel("Key").fill("");
    await newForm.getByRole("button", { name: "Create form" }).click();
    await toastSays("Form “Lead SEO – Autumn” created.");
    await heading("Lead SEO – Autumn");
    assert.match(page.url(), /#\/forms\/\d+$/);
    const id = /#\/forms\/(\d+)$/.exec(page.url())[1];
    assert.equal(await page.getByLabel("Key").inputValue(), "lead-seo-autumn");
    // Listed under the status and beside the editor's outline.
    await page.getByText("The form has no fields yet. Add at least one.", { exact: true }).first().waitFor();
    await screen("22-form-new");

    // Settings: a retention period out of range is refused at its field, then a rename is saved.
    const keep = page.getByLabel("Keep submissions (days)");
    await keep.fill("3651");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("Enter a number of days from 0 to 3650.", { exact: true }).waitFor();
    await expectFocus("Keep submissions (days)");
    await screen("23-form-retention-refused");
    await keep.fill("90");
    await page.getByRole("region", { name: "Settings" }).getByLabel("Name", { exact: true }).fill("Autumn leads");
    await page.getByRole("button", { name: "Save settings" }).click();
    await toastSays("Settings of “Autumn leads” saved.");
    await heading("Autumn leads");
    assert.equal(await keep.inputValue(), "90");

    // Publishing a form without fields is refused, and the problems are listed in plain words.
    await page.getByRole("button", { name: "Publish", exact: true }).click();
    await alertSays("The form has 1 problem to fix before it can be published.");
    await page.getByRole("heading", { name: "1 problem to fix before publishing" }).waitFor();
    await screen("24-form-publish-refused");

    // A field added in the JSON view clears the problem; then the form publishes as version 1.
    await page.getByText("Advanced: the draft as JSON").click();
    const definition = page.getByLabel("Definition as JSON");
    const saveJSON = page.getByRole("region", { name: "Draft", exact: true }).getByRole("button", { name: "Save draft" });
    const draft = JSON.parse(await definition.inputValue());
    draft.steps[0].fields.push({ id: "email", type: "email", key: "email", label: "Your e-mail", required: true });
    await definition.fill(JSON.stringify(draft, null, 2));
    await saveJSON.click();
    await toastSays("Draft saved.");
    await page.getByRole("heading", { name: "Ready to publish" }).waitFor();
    await page.getByRole("button", { name: "Publish", exact: true }).click();
    await toastSays("Version 1 of “Autumn leads” published.");
    await page.getByRole("cell", { name: /Version 1/ }).waitFor();
    await screen("25-form-published");

    // Someone else saves the draft meanwhile: a save from the stale text is refused and says so.
    const theirs = { ...draft, thanks: { ...draft.thanks, title: "Thanks a lot!" } };
    const status = await page.evaluate(
      async ([formId, body]) =>
        (
          await fetch(`/api/v1/forms/${formId}`, {
            method: "PUT",
            headers: { "Content-Type": "application/json", "X-VL-CSRF": "1" },
            body: JSON.stringify({ draft: body }),
          })
        ).status,
      [id, theirs],
    );
    assert.equal(status, 200);
    const mine = JSON.parse(await definition.inputValue());
    mine.steps[0].fields[0].label = "E-mail address";
    await definition.fill(JSON.stringify(mine, null, 2));
    await saveJSON.click();
    await page.getByText("Your text is still here", { exact: false }).waitFor();
    await screen("26-form-conflict");
    await page.getByRole("button", { name: "Load the newer draft" }).click();
    await page.getByText("Unpublished changes", { exact: true }).first().waitFor();
    assert.match(await definition.inputValue(), /Thanks a lot!/);

    // Discarding asks first, then sets the draft back to the published version.
    await page.getByRole("button", { name: "Discard unpublished changes" }).click();
    const discard = dialog("Discard the unpublished changes?");
    await discard.waitFor();
    await expectFocus("Cancel");
    await discard.getByRole("button", { name: "Discard changes" }).click();
    await toastSays("The draft is back at version 1.");
    await page.getByRole("heading", { name: "Nothing new to publish" }).waitFor();
    assert.doesNotMatch(await definition.inputValue(), /Thanks a lot!/);

    // The list; a copy; deleting asks first and says what goes with the form.
    await page.getByRole("link", { name: "All forms" }).click();
    await heading("Forms");
    const row = page.getByRole("row").filter({ has: page.getByRole("link", { name: "Autumn leads", exact: true }) });
    await row.waitFor();
    assert.match(await row.innerText(), /lead-seo-autumn/);
    assert.match(await row.innerText(), /Published/);
    await row.getByRole("button", { name: "Duplicate" }).click();
    const duplicate = dialog("Duplicate “Autumn leads”");
    await duplicate.waitFor();
    assert.equal(await page.getByLabel("Name of the copy").inputValue(), "Copy of Autumn leads");
    await duplicate.getByRole("button", { name: "Duplicate" }).click();
    await toastSays("Form “Copy of Autumn leads” created as a copy.");
    await page.getByRole("link", { name: "Copy of Autumn leads", exact: true }).waitFor();
    await screen("27-forms");
    await row.getByRole("button", { name: "Delete" }).click();
    const remove = dialog("Delete “Autumn leads”?");
    await remove.getByText("its submissions and their files", { exact: false }).waitFor();
    await expectFocus("Cancel");
    await screen("28-form-delete");
    await remove.getByRole("button", { name: "Delete form" }).click();
    await toastSays("Form “Autumn leads” deleted.");
    await row.waitFor({ state: "detached" });
    await page.getByRole("link", { name: "Copy of Autumn leads", exact: true }).waitFor();

    // The deleted form's page says it is gone.
    await page.goto(`${base}/#/forms/${id}`);
    await page.getByText("It no longer exists.", { exact: false }).waitFor();

    assert.deepEqual(violations, [], "no content security policy violation");
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

// Runs on where the forms test left off: the form "Copy of Autumn leads" exists.
test("admin application: a form's settings list the workflows that answer it while filling", { timeout: 60000 }, async () => {
  try {
    await nav("Forms");
    await page.getByRole("link", { name: "Copy of Autumn leads", exact: true }).click();
    await heading("Copy of Autumn leads");
    const settings = page.getByRole("region", { name: "Settings" });
    await settings.getByText("No switched-on workflow answers this form while it is being filled in.").waitFor();

    // Two workflows listen to the form's e-mail field; only the switched-on one answers.
    const created = await page.evaluate(async (formId) => {
      const form = await (await fetch(`/api/v1/forms/${formId}`)).json();
      const graph = {
        nodes: [
          { id: "live", type: "filling", config: { form: form.key, on: "field", field: "email" } },
          { id: "answer", type: "form-answer", config: { errors: { email: "Not this address." } } },
        ],
        wires: [{ from: "live", out: 0, to: "answer" }],
      };
      const ids = [];
      for (const [name, enabled] of [
        ["Check the address", true],
        ["Old check", false],
      ]) {
        const res = await fetch("/api/v1/flows", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-VL-CSRF": "1" },
          body: JSON.stringify({ name, enabled, flow: graph }),
        });
        ids.push([res.status, (await res.json()).id]);
      }
      return ids;
    }, /#\/forms\/(\d+)$/.exec(page.url())[1]);
    assert.deepEqual(created.map(([status]) => status), [201, 201]);

    await page.reload();
    await heading("Copy of Autumn leads");
    const listed = settings.getByRole("list", { name: "Answered while filling" });
    const link = listed.getByRole("link", { name: "Check the address", exact: true });
    await link.waitFor();
    assert.equal(await link.getAttribute("href"), `#/workflows/${created[0][1]}`);
    await listed.getByText("When “Your e-mail” changes", { exact: true }).waitFor();
    assert.equal(await settings.getByText("Old check").count(), 0, "the switched-off workflow is not listed");
    await screen("29-form-live-flows");

    assert.deepEqual(violations, [], "no content security policy violation");
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});
