// Browser tests of the visual form editor: a two-step form built in it with a
// required field, a condition and a jump, a field moved from the keyboard,
// saved with the keyboard shortcut, published and then filled in on its public
// page to the thank-you screen; the question before leaving with unsaved
// changes; a published version opened read-only; one form edited in two
// browser contexts until the second save meets the conflict; and a publish
// refused for a problem, which marks the field at fault; keys made from the
// questions, problems found while editing, and the published form shared, on
// the desktop and on a phone. Screens get their screenshot and accessibility
// check, light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, startServer, stopAll } from "./harness.mjs";

const setupCode = "editor-e2e-setup-code";

let base;
let a;
let shot;
let screen;

before(async () => {
  ({ base } = await startServer("editor", { setupCode }));
  a = await launchBrowser("editor", { viewport: { width: 1440, height: 900 } });
  ({ shot, screen } = screenshots(a.page, "editor", { mask: () => [a.page.locator(".toast")] }));
  await setupAccount(a.context, base, setupCode);
});

after(async () => {
  await a?.context.close();
  await stopAll();
});

/** The editor's part of the page. */
const editor = (page) => page.getByRole("region", { name: "Editor" });

/** Adds a field of the type to the selected step and gives it a question and a key. */
async function addField(page, type, question, key) {
  const ed = editor(page);
  await ed.getByLabel("New field").selectOption({ label: type });
  await ed.getByRole("button", { name: "Add field" }).click();
  if (question !== null) await ed.getByLabel("Question", { exact: true }).fill(question);
  await ed.getByLabel("Key", { exact: true }).fill(key);
}

async function openForm(page, id, name) {
  // A fresh load, so no view of an earlier test is left with unsaved changes.
  await page.goto("about:blank");
  await page.goto(`${base}/#/forms/${id}`);
  await page.getByRole("heading", { level: 1, name }).waitFor();
  await editor(page).getByRole("navigation", { name: "Parts of the form" }).waitFor();
}

/** Waits until the preview has drawn the latest change, so a check of the page sees it at rest. */
async function settled(page) {
  await page.locator('.preview-frame[aria-busy="false"]').waitFor();
}

async function saved(page) {
  await editor(page).getByText("All changes saved").waitFor();
}

/**
 * Moves an item of the outline one place from the keyboard, each key after the
 * screen reader's announcement of the one before.
 */
async function keyboardMove(page, name, arrow, other) {
  await editor(page).getByRole("button", { name: `Move ${name}` }).focus();
  await page.keyboard.press("Space");
  await page.getByText(`${name} is at its own place.`).waitFor({ state: "attached" });
  await page.keyboard.press(arrow);
  await page.getByText(`${name} is now at the place of ${other}.`).waitFor({ state: "attached" });
  await page.keyboard.press("Space");
  await page.getByText(`Dropped ${name} at the place of ${other}.`).waitFor({ state: "attached" });
}

function outlineItems(page) {
  return editor(page).locator(".outline-fields .outline-field-label").allTextContents();
}

test("build a two-step form with a condition and a jump, publish it and fill it in", { timeout: 180000 }, async () => {
  const { page, context } = a;
  try {
    const form = await api(context, base, "POST", "/forms", { name: "Event sign-up", key: "event", lang: "en" });
    await openForm(page, form.id, "Event sign-up");
    const ed = editor(page);

    // Step 1: a required name and a yes/no question.
    await addField(page, "Short text", "Your name", "name");
    await ed.getByRole("checkbox", { name: "Required" }).check();
    await ed.getByRole("button", { name: "Step 1", exact: true }).click();
    await ed.getByLabel("Name", { exact: true }).fill("About you");
    await addField(page, "Yes or no", "Will you bring a guest?", "guest");
    assert.deepEqual(await outlineItems(page), ["Your name", "Will you bring a guest?"]);

    // Moved from the keyboard: lift the handle, one place up, drop; then back.
    await keyboardMove(page, "field Will you bring a guest?", "ArrowUp", "field Your name");
    assert.deepEqual(await outlineItems(page), ["Will you bring a guest?", "Your name"]);
    await keyboardMove(page, "field Will you bring a guest?", "ArrowDown", "field Your name");
    assert.deepEqual(await outlineItems(page), ["Your name", "Will you bring a guest?"]);

    // Step 2: the guest's name, and their diet only once a name is given.
    await ed.getByRole("button", { name: "Add step" }).click();
    await ed.getByLabel("Name", { exact: true }).fill("Guest");
    await addField(page, "Short text", "Name of your guest", "guest_name");
    await ed.getByRole("button", { name: "Step 2: Guest", exact: true }).click();
    await addField(page, "Short text", "Anything your guest does not eat?", "diet");
    const showIf = ed.getByRole("group", { name: "Show this field only when" });
    await showIf.getByRole("button", { name: "Add rule" }).click();
    await showIf.getByLabel("Field of rule 1").selectOption({ label: "Name of your guest" });
    await showIf.getByLabel("Comparison of rule 1").selectOption({ label: "is not empty" });

    // The jump after step 1: without a guest the form ends there.
    await ed.getByRole("button", { name: "Step 1: About you", exact: true }).click();
    await ed.getByRole("button", { name: "Add jump" }).click();
    const jump = ed.getByRole("group", { name: "Jump 1: when" });
    await jump.getByRole("button", { name: "Add rule" }).click();
    await jump.getByLabel("Field of rule 1").selectOption({ label: "Will you bring a guest?" });
    await jump.getByLabel("Value of rule 1").selectOption({ label: "no" });
    await ed.getByLabel("Go to").selectOption({ label: "Thank-you page" });
    await ed.getByText("Unsaved changes").waitFor();

    // The preview draws the draft as it stands, before it is saved.
    const preview = page.getByTestId("preview");
    await preview.getByText("Will you bring a guest?").waitFor();
    await settled(page);
    await screen("01-editor");

    await page.keyboard.press("Control+s");
    await saved(page);
    const stored = await api(context, base, "GET", `/forms/${form.id}`);
    assert.deepEqual(stored.draft.steps[0].jumps, [{ if: { rules: [{ field: "f2", op: "eq", value: false }] }, to: "end" }]);
    assert.deepEqual(stored.draft.steps[1].fields[1].show_if, { rules: [{ field: "f3", op: "not_empty" }] });
    assert.equal(stored.draft.steps[0].fields[0].required, true);
    assert.deepEqual(stored.problems, []);

    await page.getByRole("radio", { name: "Dark" }).check();
    await page.getByRole("radio", { name: "Desktop" }).check();
    await preview.getByText("Will you bring a guest?").waitFor();
    await page.getByLabel("Preview language").selectOption({ label: "German" });
    await preview.getByRole("button", { name: "Weiter" }).waitFor();
    await settled(page);
    await screen("02-preview-desktop-dark");
    await page.getByRole("radio", { name: "Light" }).check();

    await page.getByRole("button", { name: "Publish" }).click();
    await page.getByText("Version 1 of “Event sign-up” published.").waitFor();

    // A published version opens read-only.
    await page.getByRole("link", { name: "Open version 1" }).click();
    await page.getByRole("heading", { level: 1, name: "Version 1 of “Event sign-up”" }).waitFor();
    assert.equal(await page.getByLabel("Name", { exact: true }).isDisabled(), true);
    await page.getByTestId("preview").getByText("Your name").waitFor();
    await settled(page);
    await screen("03-version-read-only");

    // The published form filled in on its public page, in a second page.
    const visitor = await context.newPage();
    await visitor.goto(`${base}/f/event`);
    await visitor.getByLabel("Your name").fill("Ada");
    await visitor.getByText("Yes", { exact: true }).click();
    await visitor.locator(".vl-main").click();
    await visitor.getByLabel("Name of your guest").waitFor();
    assert.equal(await visitor.getByLabel("Anything your guest does not eat?").isVisible(), false, "hidden until a guest is named");
    await visitor.getByLabel("Name of your guest").fill("Grace");
    await visitor.getByLabel("Anything your guest does not eat?").fill("Nuts");
    await visitor.locator(".vl-main").click();
    await visitor.getByText("Thank you!").waitFor();
    await visitor.close();
    assert.equal((await api(context, base, "GET", `/forms/${form.id}`)).submissions, 1, "one submission stored");

    // Unsaved changes are asked about before the view is left.
    await openForm(page, form.id, "Event sign-up");
    await editor(page).getByRole("button", { name: "Step 2: Guest", exact: true }).click();
    await editor(page).getByLabel("Title", { exact: true }).fill("Your guest");
    page.once("dialog", (d) => d.dismiss());
    await page.getByRole("link", { name: "← All forms" }).click();
    await editor(page).getByText("Unsaved changes").waitFor();
    assert.match(page.url(), new RegExp(`#/forms/${form.id}$`));
    await editor(page).getByRole("button", { name: "Undo my changes" }).click();
    await saved(page);

    assert.deepEqual(a.violations, [], "no content security policy violation");
    assert.deepEqual(a.pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure-build").catch(() => {});
    throw e;
  }
});

test("a save against a newer draft shows the conflict and may overwrite it", { timeout: 120000 }, async () => {
  const b = await launchBrowser("editor-b", { viewport: { width: 1440, height: 900 } });
  try {
    const res = await b.context.request.post(base + "/api/v1/auth/login", {
      headers: { "X-VL-CSRF": "1" },
      data: { username: "admin", password: "correct horse 12" },
    });
    assert.equal(res.status(), 200, await res.text());
    const form = await api(a.context, base, "POST", "/forms", { name: "Shared form", key: "shared", lang: "en" });
    await openForm(a.page, form.id, "Shared form");
    await openForm(b.page, form.id, "Shared form");

    await editor(a.page).getByLabel("Name", { exact: true }).fill("Saved first");
    await editor(a.page).getByRole("button", { name: "Save draft" }).click();
    await saved(a.page);

    await editor(b.page).getByLabel("Name", { exact: true }).fill("Saved second");
    await editor(b.page).getByRole("button", { name: "Save draft" }).click();
    const notice = editor(b.page).getByRole("alert");
    await notice.getByText("Someone saved this form", { exact: false }).waitFor();
    assert.equal(await editor(b.page).getByLabel("Name", { exact: true }).inputValue(), "Saved second", "the unsaved change is kept");
    const b2 = screenshots(b.page, "editor", { mask: () => [b.page.locator(".toast"), b.page.locator(".notice [title]")] });
    await settled(b.page);
    await b2.screen("04-conflict");

    await notice.getByRole("button", { name: "Save mine over it" }).click();
    await saved(b.page);
    const stored = await api(a.context, base, "GET", `/forms/${form.id}`);
    assert.equal(stored.draft.steps[0].name, "Saved second");
    assert.deepEqual(b.pageErrors, [], "no script error");
  } finally {
    await b.context.close();
  }
});

test("a publish refused for a problem marks the field at fault", { timeout: 120000 }, async () => {
  const { page, context } = a;
  try {
    const form = await api(context, base, "POST", "/forms", {
      name: "Feedback",
      key: "feedback",
      draft: {
        steps: [
          {
            id: "s1",
            fields: [
              { id: "mail", type: "email", key: "mail", label: "E-mail" },
              { id: "topic", type: "select", key: "topic", label: "Topic", options: [{ value: "a", label: "A" }] },
            ],
          },
        ],
        thanks: { mode: "message" },
      },
    });
    await openForm(page, form.id, "Feedback");
    const ed = editor(page);
    await ed.locator(".outline-item", { hasText: "Topic" }).click();
    await ed.getByRole("button", { name: "Remove option 1" }).click();
    await ed.locator(".outline-item", { hasText: "E-mail" }).click();
    await page.keyboard.press("Control+s");
    await saved(page);

    await page.getByRole("button", { name: "Publish" }).click();
    // The editor goes to the field at fault and says what is wrong there.
    await ed.getByRole("heading", { level: 2, name: "Dropdown: Topic" }).waitFor();
    await ed.locator(".inspector").getByText("The choice field “Topic” has no options.").waitFor();
    const marked = ed.locator(".outline-item.has-problems");
    assert.equal(await marked.count(), 1);
    assert.match(await marked.innerText(), /Topic/);
    await settled(page);
    await screen("05-problems");
    await page.getByRole("radio", { name: "Dark" }).check();
    await settled(page);
    await screen("06-problems-dark");
    await page.getByRole("radio", { name: "Light" }).check();
    assert.deepEqual(a.pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure-problems").catch(() => {});
    throw e;
  }
});

test("keys follow the questions until published, problems show while editing, and the published form is shared", { timeout: 150000 }, async () => {
  const { page, context } = a;
  try {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
    const form = await api(context, base, "POST", "/forms", { name: "Sign-up <b>&</b> more", key: "signup", lang: "en" });
    await openForm(page, form.id, "Sign-up <b>&</b> more");
    const ed = editor(page);
    const status = page.getByRole("region", { name: "Status" });
    const share = page.getByRole("region", { name: "Share" });
    const step = ed.getByRole("button", { name: "Step 1", exact: true });
    await status.getByRole("heading", { name: "1 problem to fix before publishing" }).waitFor();
    await share.getByText("Once you publish the form").waitFor();

    // A new field's key comes from its question, unique in the form, and the
    // problems follow the draft on screen before it is saved.
    await ed.getByLabel("New field").selectOption({ label: "Short text" });
    await ed.getByRole("button", { name: "Add field" }).click();
    await status.getByRole("heading", { name: "Ready to publish" }).waitFor();
    assert.equal(await ed.getByLabel("Key", { exact: true }).inputValue(), "new_question");
    await ed.getByLabel("Question", { exact: true }).fill("First name");
    assert.equal(await ed.getByLabel("Key", { exact: true }).inputValue(), "first_name");
    await step.click();
    await ed.getByLabel("New field").selectOption({ label: "Short text" });
    await ed.getByRole("button", { name: "Add field" }).click();
    await ed.getByLabel("Question", { exact: true }).fill("First name");
    assert.equal(await ed.getByLabel("Key", { exact: true }).inputValue(), "first_name_2");
    // A key typed by hand stays; a duplicate shows at once.
    await ed.getByLabel("Key", { exact: true }).fill("first_name");
    await status.getByRole("heading", { name: "1 problem to fix before publishing" }).waitFor();
    await status.getByText("The key “first_name” is used by two fields").waitFor();
    await ed.getByLabel("Question", { exact: true }).fill("Last name");
    assert.equal(await ed.getByLabel("Key", { exact: true }).inputValue(), "first_name");
    // An emptied key follows the question again.
    await ed.getByLabel("Key", { exact: true }).fill("");
    await ed.getByLabel("Question", { exact: true }).fill("Surname");
    assert.equal(await ed.getByLabel("Key", { exact: true }).inputValue(), "surname");
    await status.getByRole("heading", { name: "Ready to publish" }).waitFor();

    // Option values follow their labels too.
    await step.click();
    await ed.getByLabel("New field").selectOption({ label: "Single choice" });
    await ed.getByRole("button", { name: "Add field" }).click();
    await ed.getByLabel("Question", { exact: true }).fill("Colour");
    await ed.getByLabel("Label 1", { exact: true }).fill("Deep red");
    assert.equal(await ed.getByLabel("Value 1", { exact: true }).inputValue(), "deep_red");

    // Visitor texts say what they are, with their English default.
    await ed.getByRole("button", { name: "Visitor texts" }).click();
    await ed.getByRole("button", { name: "Messages about answers" }).click();
    await ed.getByLabel("Not an email address").waitFor();
    assert.match(await ed.getByText("English default: “Please enter a valid email address.”").innerText(), /valid email/);
    await settled(page);
    await screen("07-live-keys");

    await page.keyboard.press("Control+s");
    await saved(page);
    await page.getByRole("button", { name: "Publish" }).click();
    await page.getByText("Version 1 of").waitFor();

    // Shared once published: the page's address to copy and open, the embed snippet to copy.
    const address = share.getByLabel("Address of the form’s page");
    assert.equal(await address.inputValue(), `${base}/f/signup`);
    assert.equal(await share.getByRole("link", { name: "Open the form in a new tab" }).getAttribute("href"), `${base}/f/signup`);
    const snippet = await share.getByLabel("Embed in a website").inputValue();
    assert.equal(snippet, `<div data-velmora="signup"></div>\n<script src="${base}/embed.js" async></script>`);
    await share.getByRole("button", { name: "Copy" }).last().click();
    await share.getByRole("button", { name: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), snippet);
    await settled(page);
    await screen("08-shared");

    // Once published, a key no longer follows its question.
    await ed.locator(".outline-item", { hasText: "First name" }).click();
    await ed.getByLabel("Question", { exact: true }).fill("Given name");
    assert.equal(await ed.getByLabel("Key", { exact: true }).inputValue(), "first_name");

    // The hosted page names the form before its script runs.
    const html = await (await fetch(`${base}/f/signup`)).text();
    assert.match(html, /<title>Sign-up &lt;b&gt;&amp;&lt;\/b&gt; more<\/title>/);
    assert.match(html, /<h1>Sign-up &lt;b&gt;&amp;&lt;\/b&gt; more<\/h1>/);

    // The list links each published form's page.
    page.once("dialog", (d) => void d.accept());
    await page.goto(`${base}/#/forms`);
    const listed = page.getByRole("row", { name: /Sign-up/ }).getByRole("link", { name: "/f/signup" });
    assert.equal(await listed.getAttribute("href"), `${base}/f/signup`);

    // On a phone the page fits the width, and Publish stays on the screen.
    await page.setViewportSize({ width: 390, height: 844 });
    await openForm(page, form.id, "Sign-up <b>&</b> more");
    await settled(page);
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(widths[0] <= widths[1], `the page scrolls sideways: ${widths}`);
    const publish = await page.getByRole("button", { name: "Publish", exact: true }).boundingBox();
    assert.ok(publish.x >= 0 && publish.x + publish.width <= 390, JSON.stringify(publish));
    await screen("09-phone-form");
    await page.goto(`${base}/#/forms`);
    await listed.waitFor();
    await screen("10-phone-forms");
    assert.deepEqual(a.pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure-keys").catch(() => {});
    throw e;
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
});
