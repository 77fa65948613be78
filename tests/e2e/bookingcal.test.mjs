// Browser test of a booking page's calendars: the subscription switched on,
// its address copied and fetched, renewed so that the old address answers
// 404, and switched off; the calendar download refusing a period over two
// years at its fields and then saving the file under the page's name; and one
// booking's calendar file downloaded from the bookings list. Every screen gets
// a screenshot and the accessibility check, in light and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { api, launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "bookingcal-e2e-setup-code";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base, dataDir } = await startServer("bookingcal", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("bookingcal", { acceptDownloads: true }));
  ({ shot, screen } = screenshots(page, "bookingcal", { mask: () => [page.getByLabel("Subscription address")] }));
  await setupAccount(context, base, setupCode);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("booking calendars: feed, renewal, download range, booking file", { timeout: 180000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

async function text(path) {
  const res = await fetch(base + path);
  return { status: res.status, type: res.headers.get("Content-Type"), body: await res.text() };
}

async function downloaded(click) {
  const saved = page.waitForEvent("download");
  await click();
  const download = await saved;
  return { name: download.suggestedFilename(), body: readFileSync(await download.path(), "utf8") };
}

async function walk() {
  const created = await api(context, base, "POST", "/booking-pages", { name: "Beratung" });
  await api(context, base, "PUT", `/booking-pages/${created.id}`, {
    types: [{ name: "Talk", source: "fixed", capacity: 2, slots: [{ date: "2030-03-04", start: "10:00", end: "11:00" }] }],
  });
  const types = JSON.parse(sql(dataDir, "SELECT types FROM booking_pages")[0][0]);
  const start = Date.UTC(2030, 2, 4, 10) / 1000;
  sql(
    dataDir,
    "INSERT INTO bookings (id, page_id, type_id, slot_id, date, start_time, end_time, starts_at, ends_at, name, email, " +
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "b_aaaaaaaaaaaaaaaa",
    created.id,
    types[0].id,
    types[0].slots[0].id,
    "2030-03-04",
    "10:00",
    "11:00",
    start,
    start + 3600,
    "Ann Example",
    "ann@example.com",
    1_800_000_000,
    1_800_000_000,
  );

  await page.goto(base + `/#/booking/${created.id}`);
  await page.getByRole("heading", { level: 1, name: "Beratung" }).waitFor();
  const feed = page.getByRole("region", { name: "Calendar subscription" });
  const toggle = feed.getByRole("switch");
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  await screen("01-feed-off");

  await toggle.click();
  await page.getByText("Calendar subscription switched on.").waitFor();
  const field = feed.getByLabel("Subscription address");
  const first = await field.inputValue();
  assert.match(first, new RegExp(`^${base}/cal/[A-Za-z0-9_-]{22}\\.ics$`));
  await feed.getByRole("button", { name: "Copy" }).click();
  await feed.getByRole("button", { name: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), first);
  const served = await text(first.slice(base.length));
  assert.equal(served.status, 200);
  assert.equal(served.type, "text/calendar; charset=utf-8");
  assert.match(served.body, /^BEGIN:VCALENDAR\r\n/);
  assert.match(served.body, /SUMMARY:Talk\r\n/);
  await screen("02-feed-on");

  await feed.getByRole("button", { name: "New address…" }).click();
  await page.getByRole("dialog").getByText("stops working at once", { exact: false }).waitFor();
  await screen("03-renew-asks");
  await page.getByRole("dialog").getByRole("button", { name: "Make new address" }).click();
  await page.getByText("New subscription address made", { exact: false }).waitFor();
  const second = await field.inputValue();
  assert.notEqual(second, first);
  assert.deepEqual(await text(first.slice(base.length)), { status: 404, type: "text/plain; charset=utf-8", body: "404 page not found\n" });
  assert.equal((await text(second.slice(base.length))).status, 200);

  await toggle.click();
  await page.getByText("Calendar subscription switched off", { exact: false }).waitFor();
  await field.waitFor({ state: "detached" });
  assert.equal((await text(second.slice(base.length))).status, 404);

  // A period of 733 days is refused at the fields; a shorter one downloads.
  await page.getByRole("button", { name: "Download calendar" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("From").fill("2026-01-01");
  await dialog.getByLabel("To").fill("2028-01-04");
  await dialog.getByRole("button", { name: "Download" }).click();
  await dialog.getByText("at most 732 days apart", { exact: false }).waitFor();
  assert.equal(await dialog.getByLabel("From").getAttribute("aria-invalid"), "true");
  await screen("04-range-refused");
  await dialog.getByLabel("From").fill("2029-06-01");
  await dialog.getByLabel("To").fill("2030-12-31");
  const calendar = await downloaded(() => dialog.getByRole("button", { name: "Download" }).click());
  assert.equal(calendar.name, "Beratung.ics");
  assert.match(calendar.body, /X-WR-CALNAME:Beratung\r\n/);
  assert.match(calendar.body, /DTSTART:20300304T100000Z\r\n/);
  await dialog.waitFor({ state: "detached" });

  await page.goto(base + `/#/booking/${created.id}/bookings`);
  const table = page.getByRole("table", { name: "Bookings" });
  await table.getByRole("button", { name: "Mar 4, 2030, 10:00 AM–11:00 AM" }).click();
  await screen("05-booking-detail");
  const file = await downloaded(() => page.getByRole("link", { name: "Calendar file" }).click());
  assert.equal(file.name, "Beratung.ics");
  assert.match(file.body, /UID:b_aaaaaaaaaaaaaaaa@/);
  assert.match(file.body, /METHOD:PUBLISH\r\n/);

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await table.getByRole("button", { name: "Mar 4, 2030, 10:00 AM–11:00 AM" }).click();
  await screen("06-booking-detail-dark");
  await page.goto(base + `/#/booking/${created.id}`);
  await page.getByRole("heading", { level: 1, name: "Beratung" }).waitFor();
  await feed.getByRole("switch").click();
  await feed.getByLabel("Subscription address").waitFor();
  await screen("07-feed-on-dark");
  await page.getByRole("button", { name: "Download calendar" }).click();
  await dialog.getByLabel("To").fill("2028-01-04");
  await dialog.getByLabel("From").fill("2026-01-01");
  await dialog.getByRole("button", { name: "Download" }).click();
  await dialog.getByText("at most 732 days apart", { exact: false }).waitFor();
  await screen("08-range-refused-dark");

  assert.deepEqual(violations, [], "no content security policy violation");
  assert.deepEqual(pageErrors, [], "no page errors");
}
