// Browser test of the admin's screens on a phone (390×844): every list and
// page of the reading side, the settings, design and the lists of the automation side
// fit the screen without the page scrolling sideways, tables become cards
// whose row actions stay on the screen, and each screen passes the
// accessibility check in light and dark. On the desktop the submission list
// shows one column per field, choices by their labels, and the picker changes
// the columns and keeps the choice.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "phone-e2e-setup-code";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;
let form;

const definition = {
  steps: [
    {
      id: "s1",
      title: "Contact",
      fields: [
        { id: "name", type: "text", key: "name", label: "Your name" },
        { id: "email", type: "email", key: "email", label: "E-mail address" },
        {
          id: "topic",
          type: "radio",
          key: "topic",
          label: "Topic",
          options: [
            { value: "option_1", label: "Pricing and plans" },
            { value: "option_2", label: "Support" },
          ],
        },
        { id: "city", type: "text", key: "address.city", label: "City" },
        { id: "note", type: "textarea", key: "note", label: "Anything else" },
      ],
    },
  ],
  thanks: { mode: "message" },
};

before(async () => {
  ({ base, dataDir } = await startServer("phone", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("phone", { viewport: { width: 390, height: 844 } }));
  ({ shot, screen } = screenshots(page, "phone", {
    mask: () => [page.locator("td > span[title], dd > span[title], .token-prefix, [data-secret]")],
  }));
  await setupAccount(context, base, setupCode);
  const f = await api(context, base, "POST", "/forms", { name: "Contact with a rather long name", key: "contact", draft: definition });
  await api(context, base, "POST", `/forms/${f.id}/publish`, { base_updated_at: f.draft_updated_at });
  form = f;
  for (let i = 1; i <= 3; i++) {
    const data = {
      name: `Visitor number ${i}`,
      email: `visitor.with.a.long.address.${i}@example.org`,
      topic: i === 2 ? "option_2" : "option_1",
      address: { city: "Berlin" },
      note: "A longer answer that needs more than one line on a phone to be read in full.",
    };
    sql(
      dataDir,
      "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, updated_at) " +
        "VALUES (?, ?, 1, 'complete', ?, '{}', strftime('%s','now') - ?, strftime('%s','now') - ?)",
      `s_phonephonephon${"abc"[i - 1]}a`,
      f.id,
      JSON.stringify(data),
      i * 60,
      i * 60,
    );
  }
  await api(context, base, "POST", "/flows", { name: "Tell the team about each new contact" });
  await api(context, base, "POST", "/tokens", { name: "deploy script with a long name", can_write: true });
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

/** Fails when the page, rather than a region inside it, scrolls sideways. */
async function fitsWidth(label) {
  const { scroll, width } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    width: document.documentElement.clientWidth,
  }));
  assert.ok(scroll <= width, `${label}: the page is ${scroll} px wide on a ${width} px screen`);
}

async function visit(hash, heading, file, ready) {
  await page.goto(`${base}/#${hash}`);
  await page.getByRole("heading", { level: 1, name: heading }).waitFor();
  if (ready) await ready();
  await fitsWidth(file);
  await screen(file);
}

/** Whether the element lies within the screen's width. */
async function onScreen(locator) {
  const box = await locator.boundingBox();
  return box !== null && box.x >= 0 && box.x + box.width <= 390;
}

test("phone: every screen fits 390 px, rows become cards with their actions on the screen", { timeout: 240000 }, async () => {
  try {
    const row = (name) => page.getByRole("row", { name });
    await visit("/submissions", "Submissions", "01-submissions", () => row(/Contact with/).waitFor());
    await visit(`/submissions/${form.id}`, /Submissions of/, "02-submission-list", () => page.getByText("Visitor number 1").waitFor());
    await visit(`/submissions/${form.id}/s_phonephonephonaa`, "Submission", "03-submission", () => page.getByText("Pricing and plans").waitFor());
    await visit(`/submissions/${form.id}/deletions`, /Deletion log/, "04-deletion-log", () => page.getByText("Nothing deleted yet.").waitFor());
    await visit("/inbox", "Inbox", "05-inbox", async () => {
      await page.getByRole("button", { name: /Visitor number 1/ }).click();
      await page.locator(".inbox-detail").getByText("Pricing and plans").waitFor();
    });
    await visit("/forms", "Forms", "06-forms", () => row(/Contact with/).waitFor());
    assert.ok(await onScreen(row(/Contact with/).getByRole("button", { name: "Delete" })), "a form's Delete is on the screen");
    await visit("/statistics", "Statistics", "07-statistics");
    await visit(`/statistics?form=${form.id}`, "Statistics", "08-statistics-form", () => page.getByRole("heading", { name: "Funnel" }).waitFor());
    await visit("/workflows", "Workflows", "09-workflows", () => row(/Tell the team/).waitFor());
    await visit("/flow-nodes", "Custom nodes", "10-custom-nodes");
    await visit("/connections", "Connections", "11-connections");
    await visit("/settings/accounts", "Accounts", "12-accounts", () => row(/admin/).waitFor());
    await visit("/settings/tokens", "API tokens", "13-tokens", () => row(/deploy script/).waitFor());
    assert.ok(await onScreen(row(/deploy script/).getByRole("button", { name: "Revoke" })), "a token's Revoke is on the screen");
    await visit("/settings/mail", "Email", "14-mail");
    await visit("/design", "Field types", "17-field-types");
    await visit("/settings/remotes", "Remote instances", "18-remotes");
    await visit("/settings/backup", "Backup", "19-backup");
    await visit("/settings/system", "System", "20-system");
    await visit("/design/fonts", "Fonts", "21-fonts");
    await visit("/settings/sso", "Sign-in providers", "22-sign-in-providers");
    await visit("/manual", "Manual", "23-manual", () => page.getByRole("link", { name: "REST API" }).first().waitFor());
    // On a phone the theme switch waits behind the menu button with the areas.
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("radio", { name: "Dark" }).check();
    await fitsWidth("menu");
    await visit(`/submissions/${form.id}`, /Submissions of/, "15-submission-list-dark", () => page.getByText("Visitor number 1").waitFor());

    assert.deepEqual(violations, [], "no content security policy violation");
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

test("desktop: one column per field with its label, choices by label, a picker for more", { timeout: 120000 }, async () => {
  try {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${base}/#/submissions/${form.id}`);
    await page.getByText("Visitor number 1").waitFor();
    const headers = async () => (await page.locator(".sub-table th").allInnerTexts()).map((t) => t.trim().toLowerCase());
    assert.deepEqual(await headers(), ["", "received", "state", "your name", "e-mail address", "topic", "city", "version"]);
    await page.getByRole("row", { name: /Visitor number 2/ }).getByText("Support").waitFor();
    await page.getByRole("row", { name: /Visitor number 1/ }).getByText("Pricing and plans").waitFor();

    await page.getByText("Columns (4 of 5)").click();
    await page.getByRole("checkbox", { name: "Anything else" }).check();
    await page.getByRole("checkbox", { name: "E-mail address" }).uncheck();
    assert.deepEqual(await headers(), ["", "received", "state", "your name", "topic", "city", "anything else", "version"]);
    await screen("16-columns-picked");
    await page.reload();
    await page.getByText("Visitor number 1").waitFor();
    assert.deepEqual(await headers(), ["", "received", "state", "your name", "topic", "city", "anything else", "version"]);
    // The export sits on the Submissions pages.
    await page.getByRole("button", { name: "Export CSV" }).waitFor();
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});
