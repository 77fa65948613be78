// Browser test of the setup with example data: the choice on the setup page,
// the wait while the data is added, then the Design screens with the example
// fonts, themes and field types, and the two example field types in the
// preview: weekdays toggled and reported in week order, days of the calendar
// sheet before the earliest day and on weekends disabled. Then the example
// content: the forms list in its three states, a submission with its file,
// the date findings, and the example forms as a visitor meets them (the
// partial save's resume link, the download ending that stores nothing, the
// conditional company fields, the full workshop, the appointment's custom
// fields). Then the statistics over the 42 days of history and today, the
// funnel of "lead-seo", and the example booking pages with the bookings of
// "Trainings". Screens get a screenshot and the accessibility check, in light
// and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { api, launchBrowser, screenshots, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "example-e2e-setup-code";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base, dataDir } = await startServer("example", { setupCode }));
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
  await page.getByText("Adds example forms with submissions", { exact: false }).waitFor();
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
  // The preview runs the type's script first: its buttons come after the click.
  await days.nth(4).waitFor();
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

test("example data: forms, submissions and date findings; the forms as a visitor", { timeout: 180000 }, async () => {
  try {
    await content();
    await visitor();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
  assert.deepEqual(violations, [], "no policy violations");
  assert.deepEqual(pageErrors, [], "no page errors");
});

const inbox = async (key) => (await api(context, base, "GET", `/submissions?limit=50&form=${key}`)).items;

async function content() {
  await page.evaluate(() => localStorage.setItem("vl-theme", "light"));
  // Forms: a draft, published forms and one with unpublished changes.
  await page.goto(base + "/#/forms");
  const row = (name) => page.getByRole("row").filter({ has: page.getByRole("link", { name, exact: true }) });
  await row("Quick poll").getByText("Draft", { exact: true }).waitFor();
  await row("Lead SEO").getByText("Unpublished changes").waitFor();
  await row("Contact").getByText("Published", { exact: true }).waitFor();
  await screen("10-forms");

  // The full lead with its briefing in the inbox.
  await page.goto(base + "/#/inbox");
  const lead = page.getByRole("row").filter({ hasText: "Backstube Sonnenkorn GmbH" });
  await lead.getByRole("button").first().click();
  await page.getByRole("link", { name: "briefing.pdf" }).waitFor();
  await screen("11-submission-with-file");

  // The four date findings.
  await page.goto(base + "/#/polls");
  for (const name of ["Team Christmas dinner", "Board meeting Q1", "Team offsite weekend", "Interviews – Frontend developer"]) {
    await page.getByRole("link", { name, exact: true }).waitFor();
  }
  await screen("12-polls");

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.goto(base + "/#/forms");
  await page.reload();
  await page.getByRole("link", { name: "Quick poll", exact: true }).waitFor();
  await screen("13-forms-dark");
  await page.goto(base + "/#/polls");
  await page.getByRole("link", { name: "Board meeting Q1", exact: true }).waitFor();
  await screen("14-polls-dark");
  await page.evaluate(() => localStorage.setItem("vl-theme", "light"));
}

// The continue token of a partial save, as the server signs it: the
// installer notes the link with it, and so does the visitor's page.
function resumeLink(key, id) {
  const [[secret]] = sql(dataDir, "SELECT value FROM settings WHERE key = 'submit_secret'");
  const mac = createHmac("sha256", Buffer.from(secret, "hex")).update("continue:" + id).digest();
  return `${base}/f/${key}#vl-resume=${key}.${id}.${mac.subarray(0, 18).toString("base64url")}`;
}

async function visitor() {
  // The partial lead continues after its saved first step, whose answers
  // are there on the way back.
  const partial = (await inbox("lead-seo")).find((s) => s.submission.status === "partial");
  assert.ok(partial, "a partial lead");
  await page.goto(resumeLink("lead-seo", partial.submission.id));
  const reach = page.getByRole("heading", { name: "How can we reach you?" });
  const welcome = page.getByRole("heading", { name: "Welcome back!" });
  await reach.or(welcome).waitFor();
  if (await welcome.isVisible()) {
    await screen("15-resume-prompt");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
  }
  await reach.waitFor();
  await page.getByRole("button", { name: "Back" }).click();
  const company = page.getByLabel("Company name");
  await company.waitFor();
  assert.equal(await company.inputValue(), "Radhaus Nord");
  assert.equal(await page.getByLabel("Your monthly budget (EUR)").inputValue(), "2500");
  assert.equal(await page.getByLabel("a company").isChecked(), true);
  assert.equal(await page.getByLabel("Google Ads").isChecked(), true);
  await screen("15-resumed-lead");

  // "company" and "employees" appear only for a company; a small budget
  // with social media ends at the guide download and stores nothing.
  await page.goto(base + "/f/lead-seo");
  const first = page.getByRole("heading", { name: "About your project" });
  await first.or(welcome).waitFor();
  if (await welcome.isVisible()) await page.getByRole("button", { name: "Start over" }).click();
  await first.waitFor();
  // Tiles: the visitor clicks the option's text.
  const tile = (name) => page.getByText(name, { exact: true }).click();
  await tile("a private person");
  await page.getByLabel("Company name").waitFor({ state: "hidden" });
  assert.equal(await page.getByLabel("How many people work at your company?").isVisible(), false);
  await tile("a company");
  await page.getByLabel("Company name").waitFor();
  await page.getByLabel("How many people work at your company?").waitFor();
  await tile("a private person");
  await page.getByLabel("Company name").waitFor({ state: "hidden" });
  await page.getByLabel("Your monthly budget (EUR)").fill("600");
  await tile("Social media");
  const before = (await inbox("lead-seo")).length;
  const guide = page.waitForRequest((r) => /\/dl\/\d+\/social-media-guide\.pdf$/.test(r.url()), { timeout: 15000 });
  await page.locator(".vl-main").click();
  await guide;
  assert.equal((await inbox("lead-seo")).length, before, "the guide ending stores nothing");

  // The fourth registration takes the last place; the fifth visitor finds
  // the form closed with its own text.
  await page.goto(base + "/f/workshop");
  await page.getByText("Only 1 of 4 places left.").waitFor();
  await page.getByLabel("Your name").fill("Sara Klein");
  await page.getByLabel("Your email").fill("sara.klein@example.com");
  await page.locator(".vl-main").click();
  await page.getByText("See you there, Sara Klein!").waitFor({ timeout: 15000 });
  await page.reload();
  await page.getByText("All 4 places are taken – registration is closed. Write to us to join the waiting list.").waitFor();
  await screen("16-workshop-full");

  // The appointment form draws the two example field types.
  await page.goto(base + "/f/appointment");
  await page.locator("vl-calendar-sheet").waitFor();
  await page.locator("vl-weekdays").waitFor();
  await page.getByText("Which day suits you?").waitFor();
  await page.getByText("Other days that would work").waitFor();
  await screen("17-appointment");
}

test("example data: statistics with their history, booking pages and bookings", { timeout: 120000 }, async () => {
  try {
    await statistics();
    await bookingPages();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
  assert.deepEqual(violations, [], "no policy violations");
  assert.deepEqual(pageErrors, [], "no page errors");
});

// A day `offset` days from today on this machine's calendar, as the server
// counts it.
function dayOf(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

async function statistics() {
  await page.evaluate(() => localStorage.setItem("vl-theme", "light"));
  await page.goto(`${base}/#/statistics?from=${dayOf(-42)}&to=${dayOf(0)}`);
  await page.getByRole("heading", { level: 1, name: "Statistics" }).waitFor();
  await page.locator(".stat-tile").first().waitFor();
  await page.getByText("Numbers per day").click();
  const rows = page.locator(".chart-table table tbody tr");
  assert.equal(await rows.count(), 43);
  // Every day of the history and today has views.
  const views = await rows.evaluateAll((trs) => trs.map((tr) => Number(tr.querySelector("td").textContent.replace(/,/g, ""))));
  assert.ok(views.every((n) => n > 0), `views on every day: ${views}`);
  await screen("20-statistics-history");

  await page.getByLabel("Form", { exact: true }).selectOption({ label: "Lead SEO" });
  const funnel = page.getByRole("region", { name: "Funnel" });
  await funnel.getByText("Steps of version 1").waitFor();
  await funnel.getByRole("rowheader", { name: "How can we reach you?" }).or(funnel.getByRole("rowheader", { name: "Contact" })).first().waitFor();
  await screen("21-lead-seo-funnel");

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await funnel.getByText("Steps of version 1").waitFor();
  await screen("22-lead-seo-funnel-dark");
  await page.evaluate(() => localStorage.setItem("vl-theme", "light"));
}

async function bookingPages() {
  await page.goto(base + "/#/booking");
  await page.getByRole("heading", { level: 1, name: "Booking pages" }).waitFor();
  for (const name of ["Trainings", "Recruiting – Frontend developer", "New Year's Eve party"]) {
    await page.getByRole("link", { name, exact: true }).waitFor();
  }
  await screen("23-booking-pages");

  const trainings = (await api(context, base, "GET", "/booking-pages")).find((p) => p.key === "trainings");
  await page.goto(base + `/#/booking/${trainings.id}/bookings`);
  await page.getByRole("heading", { level: 1, name: "Bookings of “Trainings”" }).waitFor();
  await screen("24-trainings-bookings");

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await page.getByRole("heading", { level: 1, name: "Bookings of “Trainings”" }).waitFor();
  await screen("25-trainings-bookings-dark");
  await page.goto(base + "/#/booking");
  await page.getByRole("link", { name: "Trainings", exact: true }).waitFor();
  await screen("26-booking-pages-dark");
  await page.evaluate(() => localStorage.setItem("vl-theme", "light"));
}
