// Browser test of Design → Field types: an empty list, a new type whose
// element reports what is typed, tried in the preview before it is saved,
// then used by a published form whose page loads the element from the
// server; the value typed there arrives in the submission. Deleting the type
// is refused while the form uses it, with the form named. Every screen gets a
// screenshot and the accessibility check, in light and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, endSession, startSession } from "./harness.mjs";

const setupCode = "fieldtypes-e2e-setup-code";

let base;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;
let session;

before(async () => {
  session = await startSession("fieldtypes", { setupCode, account: true });
  ({ base, context, page, violations, pageErrors, shot, screen } = session);
});

after(() => endSession(session));

test("field types: preview, use in a form, value in the submission, delete refused", { timeout: 120000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

/** How far the script editor's line numbers stand from the tops of their lines: the largest gap, and how many were compared. */
async function gutterDrift() {
  return page.evaluate(() => {
    const lines = [...document.querySelectorAll(".cm-content .cm-line")];
    const numbers = [...document.querySelectorAll(".cm-lineNumbers .cm-gutterElement")].filter(
      (n) => n.style.visibility !== "hidden" && /^\d+$/.test(n.textContent ?? ""),
    );
    let worst = 0;
    let checked = 0;
    for (const n of numbers) {
      const line = lines[Number(n.textContent) - 1];
      if (!line) continue;
      checked++;
      worst = Math.max(worst, Math.abs(n.getBoundingClientRect().top - line.getBoundingClientRect().top));
    }
    return { worst, checked };
  });
}

async function walk() {
  await page.goto(base + "/#/design");
  await page.getByRole("heading", { level: 1, name: "Field types" }).waitFor();
  await page.getByText("No field types yet.", { exact: false }).waitFor();
  await screen("01-empty");

  await page.getByRole("link", { name: "New field type" }).click();
  await page.getByRole("heading", { level: 1, name: "New field type" }).waitFor();
  await page.getByLabel("Name", { exact: true }).fill("Lucky word");
  // The starter script follows the tag the name gives.
  await page.getByText('customElements.define("vl-lucky-word"', { exact: false }).waitFor();
  await page.getByRole("button", { name: "Add parameter" }).click();
  await page.getByLabel("Name", { exact: true }).nth(1).fill("hint");
  await page.getByLabel("Default").fill("Say it");

  // The preview runs the unsaved script and shows what the element reports.
  await page.getByRole("button", { name: "Run preview" }).click();
  const stage = page.getByRole("group", { name: "Element preview" });
  await stage.getByRole("textbox", { name: "Lucky word" }).fill("clover");
  await page.getByRole("status", { name: "Reported value" }).getByText('"clover"').waitFor();
  await screen("02-new-with-preview");

  await page.getByRole("button", { name: "Create field type" }).click();
  await page.locator(".toast").getByText("Field type “Lucky word” created.").waitFor();
  await page.getByRole("heading", { level: 1, name: "Lucky word" }).waitFor();
  const [type] = await api(context, base, "GET", "/field-types");
  assert.equal(type.key, "lucky-word");
  assert.equal(type.tag, "vl-lucky-word");
  assert.deepEqual(type.params, [{ name: "hint", label: "", type: "text", default: "Say it" }]);

  // The form editor offers it among the new fields; a form uses it and is published.
  const form = await api(context, base, "POST", "/forms", { name: "Luck", key: "luck", lang: "en" });
  await page.goto(`${base}/#/forms/${form.id}`);
  const ed = page.getByRole("region", { name: "Editor" });
  await ed.getByRole("navigation", { name: "Parts of the form" }).waitFor();
  await ed.getByRole("button", { name: "Step 1", exact: true }).click();
  await ed.getByLabel("New field").selectOption({ label: "Lucky word (own field type)" });
  await ed.getByRole("button", { name: "Add field" }).click();
  await ed.getByLabel("Question", { exact: true }).fill("Your word");
  await ed.getByLabel("Key", { exact: true }).fill("word");
  // The editor's preview draws the element of the type, loaded from the server.
  await page.getByTestId("preview").getByRole("textbox", { name: "Your word" }).waitFor();
  await ed.getByRole("button", { name: "Save draft" }).click();
  await ed.getByText("All changes saved").waitFor();
  const draft = await api(context, base, "GET", `/forms/${form.id}`);
  const field = draft.draft.steps[0].fields[0];
  assert.equal(field.custom, "lucky-word");
  assert.equal(field.value_type, "text");
  assert.deepEqual(field.config, { hint: "Say it" });
  await api(context, base, "POST", `/forms/${form.id}/publish`, { base_updated_at: draft.draft_updated_at });

  // The public page loads the element from the server; its value is submitted.
  const visitor = await context.newPage();
  visitor.on("pageerror", (e) => pageErrors.push(String(e)));
  await visitor.goto(`${base}/f/luck`);
  await visitor.getByRole("textbox", { name: "Your word" }).fill("horseshoe");
  // The form takes a submission only after its minimum fill time.
  await visitor.waitForTimeout(3200);
  await visitor.getByRole("button", { name: "Submit" }).click();
  await visitor.getByText("Thank you", { exact: false }).waitFor();
  await visitor.close();
  const subs = await api(context, base, "GET", `/forms/${form.id}/submissions`);
  assert.equal(subs.items.length, 1);
  assert.equal(subs.items[0].data.word, "horseshoe");

  // The list names its user; deleting is refused with the form named.
  await page.goto(base + "/#/design/field-types");
  const row = page.getByRole("row", { name: /Lucky word/ });
  await row.getByText("1 form").waitFor();
  await screen("03-list");
  await row.getByRole("button", { name: "Delete Lucky word" }).click();
  await page.getByRole("button", { name: "Delete field type" }).click();
  await page.getByRole("dialog").getByText("The field type is still used by: Luck.").waitFor();
  await screen("04-delete-refused");
  await page.keyboard.press("Escape");

  // The editor locks the kind of value while it is used, and says why.
  await page.getByRole("link", { name: "Lucky word" }).click();
  await page.getByRole("heading", { level: 1, name: "Lucky word" }).waitFor();
  await page.getByText("Cannot change while forms use the field type: Luck.").waitFor();
  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await page.getByText("Cannot change while forms use the field type: Luck.").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  // Opened directly, the script's line numbers stand beside their lines.
  await page.locator(".cm-content .cm-line").nth(9).waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const drift = await gutterDrift();
  assert.ok(drift.checked >= 10, `line numbers were found (${drift.checked})`);
  assert.ok(drift.worst < 1.5, `a line number stands ${drift.worst} px from its line`);
  await screen("05-editor-dark");
  await page.goto(base + "/#/design/field-types");
  await page.getByRole("row", { name: /Lucky word/ }).waitFor();
  await screen("06-list-dark");

  assert.deepEqual(violations, [], "no content security policy violation");
  assert.deepEqual(pageErrors, [], "no page errors");
}
