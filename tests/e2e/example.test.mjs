// Browser test of the setup with example data: the choice on the setup page,
// the wait while the data is added, then the Design screens with the example
// fonts, themes and field types, and the two example field types in the
// preview: weekdays toggled and reported in week order, days of the calendar
// sheet before the earliest day and on weekends disabled. Screens get a screenshot and the
// accessibility check, in light and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, startServer, stopAll } from "./harness.mjs";

const setupCode = "example-e2e-setup-code";

let base;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base } = await startServer("example", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("example"));
  ({ shot, screen } = screenshots(page, "example"));
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("example data: setup with the choice, design screens, field types", { timeout: 180000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
  assert.deepEqual(violations, [], "no policy violations");
  assert.deepEqual(pageErrors, [], "no page errors");
});

async function openPreview(name) {
  await page.goto(base + "/#/design/field-types");
  await page.getByRole("link", { name, exact: true }).click();
  await page.getByRole("heading", { level: 1, name }).waitFor();
  await page.getByRole("button", { name: "Run preview" }).click();
  return page.getByRole("group", { name: "Element preview" });
}

async function walk() {
  await page.goto(base + "/");
  await page.getByRole("heading", { name: "Set up Velmora" }).waitFor();
  await page.getByLabel("Setup code").fill(setupCode);
  await page.getByLabel("User name").fill("admin");
  await page.getByLabel("Password", { exact: true }).fill("correct horse 12");
  await page.getByLabel("Repeat password").fill("correct horse 12");
  await page.getByLabel("Add example data").check();
  await page.getByText("Adds two example fonts", { exact: false }).waitFor();
  await screen("01-setup-choice");
  await page.getByRole("button", { name: "Create account" }).click();
  await page.getByRole("heading", { level: 1, name: "Submissions" }).waitFor({ timeout: 60000 });

  // Fonts: one family, both variants.
  await page.goto(base + "/#/design/fonts");
  const family = page.getByRole("region", { name: "Atkinson Hyperlegible" });
  await family.getByText("2 variants").waitFor();
  await screen("02-fonts");

  // Themes: the three examples, "Bakery warm" in the example font.
  await page.goto(base + "/#/design/themes");
  for (const name of ["Bakery warm", "Landscape", "Night"]) await page.getByRole("link", { name, exact: true }).waitFor();
  const list = await api(context, base, "GET", "/themes");
  assert.deepEqual(list.map((t) => t.name).sort(), ["Bakery warm", "Landscape", "Night"]);
  assert.equal(list.find((t) => t.name === "Bakery warm").fonts.length, 2);
  await screen("02-themes");
  const files = await api(context, base, "GET", "/images");
  assert.equal(files.length, 8);

  // Weekdays: five days without the weekend, reported in week order.
  await page.goto(base + "/#/design/field-types");
  await page.getByRole("link", { name: "Weekdays", exact: true }).waitFor();
  await page.getByRole("link", { name: "Calendar sheet", exact: true }).waitFor();
  await screen("03-field-types");
  let stage = await openPreview("Weekdays");
  const days = stage.getByRole("group", { name: "Weekdays" }).getByRole("button");
  assert.deepEqual(await days.allTextContents(), ["Mon", "Tue", "Wed", "Thu", "Fri"]);
  await stage.getByRole("button", { name: "Wed" }).click();
  await stage.getByRole("button", { name: "Mon" }).click();
  assert.equal(await stage.getByRole("button", { name: "Mon" }).getAttribute("aria-pressed"), "true");
  assert.equal(await stage.getByRole("button", { name: "Tue" }).getAttribute("aria-pressed"), "false");
  await page.getByRole("status", { name: "Reported value" }).getByText('["mon","wed"]').waitFor();
  await stage.getByRole("button", { name: "Wed" }).click();
  await page.getByRole("status", { name: "Reported value" }).getByText('["mon"]').waitFor();
  await screen("04-weekdays");

  // Calendar sheet: the earliest day is tomorrow, weekends are off.
  stage = await openPreview("Calendar sheet");
  await stage.getByRole("button", { name: "Next month" }).waitFor();
  const wrong = await page.evaluate(() => {
    const sheet = document.querySelector("vl-calendar-sheet");
    const earliest = new Date();
    earliest.setHours(0, 0, 0, 0);
    earliest.setDate(earliest.getDate() + 1);
    const now = new Date();
    const bad = [];
    for (const b of sheet.shadowRoot.querySelectorAll(".grid button")) {
      const d = new Date(now.getFullYear(), now.getMonth(), Number(b.textContent));
      const off = d < earliest || d.getDay() === 0 || d.getDay() === 6;
      if (b.disabled !== off) bad.push(b.textContent);
    }
    return bad;
  });
  assert.deepEqual(wrong, [], "days disabled exactly before the earliest day and on weekends");
  await screen("05-calendar-sheet");

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await page.getByRole("heading", { level: 1, name: "Calendar sheet" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.getByRole("button", { name: "Run preview" }).click();
  await page.getByRole("group", { name: "Element preview" }).getByRole("button", { name: "Next month" }).click();
  await screen("06-calendar-sheet-dark");
  await page.goto(base + "/#/design/fonts");
  await page.getByRole("region", { name: "Atkinson Hyperlegible" }).getByText("2 variants").waitFor();
  await screen("07-fonts-dark");
}
