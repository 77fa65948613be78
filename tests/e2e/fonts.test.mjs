// Browser test of Design → Fonts: the empty list, three DejaVu files uploaded
// at once through the picker, shown as one family with three variants each
// drawn in its own face, a weight changed, a duplicate refused with its
// reason beside the file, a variant deleted, and the last file of a family a
// theme uses kept. Every screen gets a screenshot and the accessibility
// check, in light and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "fonts-e2e-setup-code";
const dejavu = "/usr/share/fonts/truetype/dejavu/";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base, dataDir } = await startServer("fonts", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("fonts"));
  ({ shot, screen } = screenshots(page, "fonts"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("fonts: upload three, one family, change, duplicate refused, delete", { timeout: 120000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

// Whether the sample of that font is drawn in its own loaded face.
async function drawnInFace(id) {
  return page.evaluate(async (id) => {
    await document.fonts.ready;
    const el = document.querySelector(`[data-font="${id}"]`);
    const s = getComputedStyle(el);
    return document.fonts.check(`${s.fontStyle} ${s.fontWeight} 16px "vl-font-${id}"`) &&
      [...document.fonts].some((f) => f.family === `vl-font-${id}` && f.status === "loaded");
  }, id);
}

async function walk() {
  await page.goto(base + "/#/design/fonts");
  await page.getByRole("heading", { level: 1, name: "Fonts" }).waitFor();
  await page.getByText("No fonts yet.", { exact: false }).waitFor();
  await screen("01-empty");

  await page
    .locator('input[type="file"]')
    .setInputFiles([dejavu + "DejaVuSans.ttf", dejavu + "DejaVuSans-Bold.ttf", dejavu + "DejaVuSans-Oblique.ttf"]);
  const uploads = page.getByRole("list", { name: "Uploads" });
  await uploads.getByText("Uploaded: Deja Vu Sans, Bold", { exact: false }).waitFor();
  await uploads.getByText("Uploaded: Deja Vu Sans, Regular italic").waitFor();
  const family = page.getByRole("region", { name: "Deja Vu Sans" });
  await family.getByText("3 variants").waitFor();
  const ids = sql(dataDir, "SELECT id FROM fonts ORDER BY id").map((r) => r[0]);
  assert.equal(ids.length, 3);
  for (const id of ids) assert.ok(await drawnInFace(id), `font ${id} drawn in its face`);
  await screen("02-family");

  // The regular file becomes a light one.
  await family.getByRole("button", { name: "Edit Regular", exact: true }).click();
  await page.getByRole("dialog").getByLabel("Weight").selectOption("300");
  await page.getByRole("dialog").getByRole("button", { name: "Save" }).click();
  await family.getByRole("button", { name: "Edit Light", exact: true }).waitFor();
  assert.deepEqual(sql(dataDir, "SELECT weight FROM fonts WHERE name = 'DejaVuSans.ttf'"), [[300]]);

  // The same bold file again is refused, with the reason beside it.
  await page.locator('input[type="file"]').setInputFiles([dejavu + "DejaVuSans-Bold.ttf"]);
  await uploads.getByText("Refused: Deja Vu Sans already has a file of weight 700 normal", { exact: false }).waitFor();
  await screen("03-duplicate-refused");

  // A theme names the family; the oblique file goes, the other two stay.
  sql(
    dataDir,
    "INSERT INTO themes (name, settings, css, created_at, updated_at) VALUES ('Brand', ?, '', 0, 0)",
    JSON.stringify({ font: "custom:Deja Vu Sans" }),
  );
  await page.reload();
  await family.getByText("used by Brand", { exact: false }).waitFor();
  await family.getByRole("button", { name: "Delete Regular italic" }).click();
  await page.getByRole("dialog").getByText("Used by the themes Brand.", { exact: false }).waitFor();
  await screen("04-delete-asks");
  await page.getByRole("button", { name: "Delete font" }).click();
  await family.getByText("2 variants").waitFor();
  assert.equal(sql(dataDir, "SELECT count(*) FROM fonts")[0][0], 2);

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await family.getByText("2 variants").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await screen("05-family-dark");
  await family.getByRole("button", { name: "Edit Light", exact: true }).click();
  await page.getByRole("dialog").getByLabel("Family").waitFor();
  await screen("06-edit-dark");
  await page.keyboard.press("Escape");

  assert.deepEqual(violations, [], "no content security policy violation");
  assert.deepEqual(pageErrors, [], "no page errors");
}
