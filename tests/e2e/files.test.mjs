// Browser test of Design → Files: the empty library, a folder made, a PNG and
// a PDF uploaded into it through the picker, the PDF locked and its delete
// refused with the reason, the PNG renamed, then cleaned up as the unused
// file; and the image picker of a form's option tiles choosing a library
// image. Every screen gets a screenshot and the accessibility check, in light
// and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, png, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "files-e2e-setup-code";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base, dataDir } = await startServer("files", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("files"));
  ({ shot, screen } = screenshots(page, "files"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("files: folder, upload, lock refuses delete, rename, clean up, picker", { timeout: 180000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

async function walk() {
  await page.goto(base + "/#/design/files");
  await page.getByRole("heading", { level: 1, name: "Files" }).waitFor();
  await page.getByText("No files yet.", { exact: false }).waitFor();
  await page.getByText("No folders yet.").waitFor();
  await screen("01-empty");

  const tree = page.getByRole("navigation", { name: "Folders" });
  await tree.getByRole("button", { name: "New folder" }).click();
  await page.getByRole("dialog").getByLabel("Folder name").fill("Brochures");
  await page.getByRole("button", { name: "Create folder" }).click();
  await tree.getByRole("button", { name: "Brochures", exact: true }).click();
  await page.getByRole("heading", { level: 2, name: "Brochures" }).waitFor();

  await page.locator('input[type="file"]').setInputFiles([
    { name: "logo.png", mimeType: "image/png", buffer: png(64, 48) },
    { name: "guide.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4\n% a guide\n") },
  ]);
  const uploads = page.getByRole("list", { name: "Uploads" });
  await uploads.getByText("Uploaded: PNG", { exact: false }).waitFor();
  await uploads.getByText("Uploaded: PDF", { exact: false }).waitFor();
  const grid = page.getByRole("list", { name: "Files" });
  await grid.getByRole("listitem", { name: "logo.png" }).getByText("64 × 48", { exact: false }).waitFor();
  const folderID = sql(dataDir, "SELECT id FROM image_folders WHERE name = 'Brochures'")[0][0];
  assert.deepEqual(sql(dataDir, "SELECT name, folder_id FROM images ORDER BY name"), [
    ["guide.pdf", folderID],
    ["logo.png", folderID],
  ]);
  // The thumbnail is the served image.
  await page.waitForFunction(() => {
    const img = document.querySelector("img.files-thumb");
    return img?.complete && img.naturalWidth === 64;
  });
  await screen("02-folder-grid");

  // The locked PDF cannot be deleted; the dialog says why.
  await grid.getByRole("button", { name: "Lock guide.pdf" }).click();
  await grid.getByRole("button", { name: "Unlock guide.pdf" }).waitFor();
  await grid.getByRole("button", { name: "Delete guide.pdf" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("The file is locked: unlock it first.").waitFor();
  await dialog.getByRole("button", { name: "Delete file" }).click();
  await dialog.getByText("The file is locked. Unlock it first to delete it.").waitFor();
  await screen("03-locked-refused");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(sql(dataDir, "SELECT count(*) FROM images")[0][0], 2);

  await grid.getByRole("button", { name: "Rename logo.png" }).click();
  await page.getByRole("dialog").getByLabel("Name").fill("brand-logo.png");
  await page.getByRole("dialog").getByRole("button", { name: "Save" }).click();
  await grid.getByRole("listitem", { name: "brand-logo.png" }).waitFor();

  await page.getByRole("button", { name: "List", exact: true }).click();
  await page.getByRole("table", { name: "Files" }).locator(".files-name", { hasText: "brand-logo.png" }).waitFor();
  await screen("04-folder-list");

  // The clean-up offers only the unused, unlocked PNG.
  await page.getByRole("link", { name: "Clean up" }).click();
  await page.getByRole("heading", { level: 1, name: "Clean up files" }).waitFor();
  const unused = page.getByRole("table", { name: "Unused files" });
  await unused.getByText("brand-logo.png").waitFor();
  assert.equal(await unused.getByRole("row").count(), 2, "one file and the header");
  // Nothing is chosen, and nothing freed, before the administrator picks.
  await page.getByText("0 of 1 selected", { exact: true }).waitFor();
  assert.ok(await page.getByRole("button", { name: "Delete selected" }).isDisabled());
  await page.getByRole("checkbox", { name: "Select brand-logo.png" }).check();
  await page.getByText(/^1 of 1 selected · [\d.]+ K?B to free$/).waitFor();
  await screen("05-cleanup");
  await page.getByRole("button", { name: "Delete selected" }).click();
  await page.getByRole("button", { name: "Delete files" }).click();
  await page.getByText("Nothing to clean up", { exact: false }).waitFor();
  assert.deepEqual(sql(dataDir, "SELECT name FROM images"), [["guide.pdf"]]);

  // The option tiles of a form choose their images from the library.
  const image = await context.request.fetch(base + "/api/v1/images", {
    method: "POST",
    headers: { "X-VL-CSRF": "1" },
    multipart: { file: { name: "tile.png", mimeType: "image/png", buffer: png(32, 32) } },
  });
  assert.equal(image.status(), 201);
  const tile = await image.json();
  const form = await api(context, base, "POST", "/forms", {
    name: "Menu",
    key: "menu",
    draft: {
      steps: [
        {
          id: "s1",
          fields: [
            {
              id: "dish",
              type: "radio",
              key: "dish",
              label: "Dish",
              display: "tiles",
              options: [{ value: "soup", label: "Soup" }],
            },
          ],
        },
      ],
      thanks: { mode: "message" },
    },
  });
  await page.goto("about:blank");
  await page.goto(`${base}/#/forms/${form.id}`);
  await page.getByRole("heading", { level: 1, name: "Menu" }).waitFor();
  const ed = page.getByRole("region", { name: "Editor" });
  await ed.locator(".outline-item", { hasText: "Dish" }).click();
  await ed.getByRole("button", { name: "Choose image for Image 1" }).click();
  const picker = page.getByRole("dialog", { name: "Choose an image for Image 1" });
  await picker.getByRole("button", { name: "tile.png" }).waitFor();
  await screen("06-picker");
  await picker.getByRole("button", { name: "tile.png" }).click();
  await ed.getByRole("img", { name: `Image ${tile.id}` }).waitFor();
  await page.keyboard.press("Control+s");
  await ed.getByText("All changes saved").waitFor();
  const draft = (await api(context, base, "GET", `/forms/${form.id}`)).draft;
  assert.equal(draft.steps[0].fields[0].options[0].image, tile.id);

  // The form now uses the tile: the library says so, in dark.
  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.goto(base + "/#/design/files");
  // Only the address's fragment changed: load the page anew for the theme.
  await page.reload();
  await page.getByRole("table", { name: "Files" }).getByText("form Menu").waitFor();
  // A file in use offers no Delete that would only be refused.
  assert.ok(await page.getByRole("button", { name: "Delete tile.png" }).isDisabled());
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await screen("07-list-dark");
  await page.getByRole("button", { name: "Grid", exact: true }).click();
  await page.getByRole("navigation", { name: "Folders" }).getByRole("button", { name: "Brochures", exact: true }).click();
  await page.getByRole("list", { name: "Files" }).getByRole("listitem", { name: "guide.pdf" }).waitFor();
  await screen("08-grid-dark");
  await page.getByRole("link", { name: "Clean up" }).click();
  await page.getByText("Nothing to clean up", { exact: false }).waitFor();
  await screen("09-cleanup-empty-dark");

  assert.deepEqual(violations, [], "no content security policy violation");
  assert.deepEqual(pageErrors, [], "no page errors");
}
