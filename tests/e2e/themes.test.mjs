// Browser test of Design → Themes: the empty list, a theme made in the editor
// with an uploaded font and a form background image, the preview following
// the accent and the font, the theme saved, chosen in a form's settings and
// found on the public page (its custom property in the form and the font's
// face in the document), its delete refused while the form uses it, and a
// copy deleted. Every screen gets a screenshot and the accessibility check,
// in light and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { api, launchBrowser, png, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "themes-e2e-setup-code";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base, dataDir } = await startServer("themes", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("themes"));
  ({ shot, screen } = screenshots(page, "themes"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("themes: create with font and image, preview, save, assign, public page, delete refused", { timeout: 180000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

async function upload(path, file) {
  const res = await context.request.fetch(base + "/api/v1" + path, { method: "POST", headers: { "X-VL-CSRF": "1" }, multipart: { file } });
  assert.equal(res.status(), 201, await res.text());
  return res.json();
}

// The value of a custom property on the preview's form.
function previewVar(name) {
  return page.evaluate((name) => {
    const host = document.querySelector('[data-testid="theme-preview"]');
    const card = host?.shadowRoot?.querySelector(".vl-card");
    return card ? getComputedStyle(card).getPropertyValue(name).trim() : "";
  }, name);
}

async function walk() {
  await upload("/fonts", { name: "DejaVuSans.ttf", mimeType: "font/ttf", buffer: readFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf") });
  const image = await upload("/images", { name: "paper.png", mimeType: "image/png", buffer: png(48, 48) });
  const form = await api(context, base, "POST", "/forms", {
    name: "Contact",
    key: "contact",
    draft: { steps: [{ id: "s1", fields: [{ id: "name", type: "text", key: "name", label: "Name" }] }], thanks: { mode: "message" } },
  });

  await page.goto(base + "/#/design/themes");
  await page.getByRole("heading", { level: 1, name: "Themes" }).waitFor();
  await page.getByText("No themes yet.", { exact: false }).waitFor();
  await screen("01-empty");

  await page.getByRole("link", { name: "New theme" }).click();
  await page.getByRole("heading", { level: 1, name: "New theme" }).waitFor();
  await page.getByRole("textbox", { name: "Name", exact: true }).fill("Brand");
  await page.getByRole("textbox", { name: "Accent", exact: true }).fill("blue");
  await page.getByText("A colour like #1e40af.").waitFor();
  await screen("02-refused-at-field");
  await page.getByRole("textbox", { name: "Accent", exact: true }).fill("#C0392B");
  await page.waitForFunction(
    () => {
      const card = document.querySelector('[data-testid="theme-preview"]')?.shadowRoot?.querySelector(".vl-card");
      return card && getComputedStyle(card).getPropertyValue("--vl-accent").trim() === "#c0392b";
    },
  );
  await page.getByLabel("Font", { exact: true }).selectOption("custom:Deja Vu Sans");
  assert.match(await previewVar("--vl-font"), /^"Deja Vu Sans"/);
  const form_ = page.getByRole("group", { name: "Form", exact: true });
  await form_.getByRole("button", { name: "Choose image for Form image" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "paper.png" }).click();
  await form_.getByRole("img", { name: `Image ${image.id}` }).waitFor();
  await page.getByRole("textbox", { name: "Form overlay colour", exact: true }).fill("#ffffff");
  await page.getByRole("radio", { name: "Phone" }).check();
  await screen("03-editor-phone");
  await page.getByRole("button", { name: "Create theme" }).click();
  await page.getByRole("heading", { level: 1, name: "Brand" }).waitFor();
  const [[id, settings]] = sql(dataDir, "SELECT id, settings FROM themes");
  assert.deepEqual(JSON.parse(settings), { accent: "#c0392b", bg_image: image.id, bg_overlay: "#ffffff", font: "custom:Deja Vu Sans" });

  // Chosen in the form's settings and published.
  await page.goto(`${base}/#/forms/${form.id}`);
  await page.getByRole("heading", { level: 1, name: "Contact" }).waitFor();
  const ed = page.getByRole("region", { name: "Editor" });
  await ed.locator(".outline-item", { hasText: "Form settings" }).click();
  await ed.getByLabel("Theme", { exact: true }).selectOption(String(id));
  await page.keyboard.press("Control+s");
  await ed.getByText("All changes saved").waitFor();
  const stored = await api(context, base, "GET", `/forms/${form.id}`);
  assert.equal(stored.draft.settings.theme, id);
  await api(context, base, "POST", `/forms/${form.id}/publish`, { base_updated_at: stored.draft_updated_at });

  // The public page: the accent on the form, the uploaded face in the document, the image behind the form.
  await page.goto(`${base}/f/contact`);
  await page.waitForFunction(() => document.querySelector("#form")?.shadowRoot?.querySelector(".vl-card"));
  const seen = await page.evaluate(async () => {
    await document.fonts.ready;
    const root = document.querySelector("#form").shadowRoot;
    const card = root.querySelector(".vl-card");
    return {
      accent: getComputedStyle(card).getPropertyValue("--vl-accent").trim(),
      image: getComputedStyle(card).backgroundImage,
      faces: [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Deja Vu Sans").length,
    };
  });
  assert.equal(seen.accent, "#c0392b");
  assert.match(seen.image, new RegExp(`/img/${image.id}`));
  assert.equal(seen.faces, 1);
  await shot("04-public-page");

  // The list names the user; its Delete is off.
  await page.goto(base + "/#/design/themes");
  const row = page.getByRole("row").filter({ has: page.getByRole("link", { name: "Brand", exact: true }) });
  await row.getByText("Contact", { exact: true }).waitFor();
  await row.getByRole("button", { name: "Duplicate Brand", exact: true }).click();
  await page.getByRole("link", { name: "Copy of Brand" }).waitFor();
  // A theme in use offers no Delete that would only be refused.
  assert.ok(await row.getByRole("button", { name: "Delete Brand", exact: true }).isDisabled());
  await screen("05-delete-off");
  await page.getByRole("button", { name: "Delete Copy of Brand", exact: true }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Delete theme" }).click();
  await page.getByRole("link", { name: "Copy of Brand" }).waitFor({ state: "detached" });
  assert.equal(sql(dataDir, "SELECT count(*) FROM themes")[0][0], 1);

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await page.getByRole("link", { name: "Brand", exact: true }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await screen("06-list-dark");
  await page.getByRole("link", { name: "Brand", exact: true }).click();
  await page.getByRole("heading", { level: 1, name: "Brand" }).waitFor();
  await screen("07-editor-dark");

  assert.deepEqual(violations, [], "no content security policy violation");
  assert.deepEqual(pageErrors, [], "no page errors");
}
