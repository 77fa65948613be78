// Browser test of the scheduling statistics: a booking page and a date
// finding made through the API, their counters written into the instance's
// database with sqlite3 as the public pages would have counted them, and
// two votes beside them. Then Statistics → Scheduling is opened: the sums,
// the chart, the heat map and lead times of all booking pages, a range and a
// device filter changed, one page with its occupancy, the range refused by
// the server, and the date findings; last the votes view's CSV download,
// whose first bytes and header are checked. Screens are checked for
// accessibility in light and dark.
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "schedstats-e2e-setup-code";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

/** The number a tile of the sums shows. */
async function tile(label) {
  const text = await page
    .locator(".stat-tile", { has: page.locator("dt", { hasText: label }) })
    .locator(".stat-number")
    .textContent();
  return Number(text.replace(/,/g, ""));
}

/** Waits until the numbers of the current address have arrived. */
async function settled() {
  await page.locator(".stat-tile").first().waitFor();
  await page.waitForFunction(() => !document.querySelector(".stats-results.is-loading"));
}

let bookingPage;
let poll;

before(async () => {
  ({ base, dataDir } = await startServer("schedstats", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("schedstats", { acceptDownloads: true }));
  ({ shot, screen } = screenshots(page, "schedstats"));
  await setupAccount(context, base, setupCode);

  bookingPage = await api(context, base, "POST", "/booking-pages", {
    name: "City tours",
    key: "tours",
    types: [
      {
        name: "Old town",
        source: "fixed",
        capacity: 10,
        slots: [
          { date: "2030-03-05", start: "10:00", end: "11:00" },
          { date: "2030-03-06", start: "10:00", end: "11:00" },
        ],
      },
    ],
  });
  poll = await api(context, base, "POST", "/polls", {
    name: "Sommerfest!",
    slots: [
      { date: "2030-03-14", start: "09:00", end: "10:30" },
      { date: "2030-03-15" },
    ],
  });

  const option = bookingPage.types[0].id;
  const row = (kind, ref, day, device, site, event, target, n) =>
    sql(
      dataDir,
      "INSERT INTO sched_stats (kind, ref_id, day, device, site, source, campaign, event, target, n) VALUES (?, ?, ?, ?, ?, '', '', ?, ?, ?)",
      kind,
      ref,
      day,
      device,
      site,
      event,
      target,
      n,
    );
  row("booking", bookingPage.id, "2026-03-02", "mobile", "shop.example.org", "view", "", 12);
  row("booking", bookingPage.id, "2026-03-02", "desktop", "", "view", "", 5);
  row("booking", bookingPage.id, "2026-03-02", "mobile", "shop.example.org", "type", option, 6);
  row("booking", bookingPage.id, "2026-03-03", "mobile", "shop.example.org", "booked", option, 3);
  row("booking", bookingPage.id, "2026-03-03", "mobile", "shop.example.org", "seats", option, 4);
  row("booking", bookingPage.id, "2026-03-03", "mobile", "shop.example.org", "when", `${option}|0|10`, 3);
  row("booking", bookingPage.id, "2026-03-03", "mobile", "shop.example.org", "lead", `${option}|2-3`, 3);
  row("booking", bookingPage.id, "2026-03-20", "desktop", "", "view", "", 7);
  row("poll", poll.id, "2026-03-02", "desktop", "", "view", "", 9);
  row("poll", poll.id, "2026-03-02", "desktop", "", "vote", "", 2);

  const slots = poll.slots.map((s) => s.id);
  const vote = (id, name, answers) =>
    sql(
      dataDir,
      "INSERT INTO poll_votes (id, poll_id, name, email, answers, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, 1)",
      id,
      poll.id,
      name,
      `${name.toLowerCase()}@example.org`,
      JSON.stringify(answers),
    );
  vote("v_aaaaaaaaaaaaaaaa", "Ann", { [slots[0]]: "yes" });
  vote("v_bbbbbbbbbbbbbbbb", "=Bob", { [slots[1]]: "maybe" });
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("scheduling statistics: sums, chart, heat map, filters, occupancy, ranges, and the votes CSV", { timeout: 120000 }, async () => {
  try {
    // From the form statistics, the tab leads to the scheduling numbers.
    await page.goto(base + "/#/statistics");
    await page.getByRole("navigation", { name: "Statistics" }).getByRole("link", { name: "Scheduling" }).click();
    await page.getByRole("heading", { level: 1, name: "Statistics: scheduling" }).waitFor();
    await settled();

    await page.goto(base + "/#/statistics/scheduling?kind=booking&from=2026-03-01&to=2026-03-31");
    await settled();
    assert.equal(await tile("Views"), 24);
    assert.equal(await tile("Bookings"), 3);
    assert.equal(await tile("Places"), 4);
    await page.locator(".chart-plot canvas").first().waitFor();
    assert.match(
      await page.locator(".chart-summary").textContent(),
      /^31 days from Mar 1, 2026 to Mar 31, 2026: 24 views, 3 bookings and 0 cancellations\./,
    );
    const pages = page.getByRole("region", { name: "Booking pages" }).getByRole("table");
    await pages.getByRole("rowheader", { name: "City tours tours" }).waitFor();
    await page.getByText("Most bookings start on Sunday at 10:00 (3).").waitFor();
    const heat = page.getByRole("region", { name: "Bookings by weekday and hour" });
    assert.equal(await heat.locator("tbody tr").count(), 7);
    assert.equal(await heat.locator("tbody tr").first().locator("th").textContent(), "Sun");
    await page.getByRole("region", { name: "Lead time" }).getByText("2-3 days ahead").waitFor();
    await page.getByRole("region", { name: "Websites" }).getByRole("rowheader", { name: "shop.example.org" }).waitFor();
    await screen("01-booking-pages");

    // Another range, picked in the form.
    await page.getByLabel("From", { exact: true }).fill("2026-03-10");
    await page.getByLabel("To", { exact: true }).fill("2026-03-31");
    await page.getByRole("button", { name: "Show", exact: true }).click();
    await page.waitForURL(/from=2026-03-10/);
    await settled();
    assert.equal(await tile("Views"), 7);
    assert.equal(await tile("Bookings"), 0);

    // Back to the whole month, then only phones.
    await page.goto(base + "/#/statistics/scheduling?kind=booking&from=2026-03-01&to=2026-03-31");
    await settled();
    await page.getByLabel("Device", { exact: true }).selectOption({ label: "Mobile" });
    await page.waitForURL(/device=mobile/);
    await settled();
    assert.equal(await tile("Views"), 12);
    await page.getByRole("button", { name: "Clear filters" }).waitFor();

    // One page: its options and the occupancy of its dates.
    await page.getByLabel("Booking page", { exact: true }).selectOption({ label: "City tours" });
    await page.waitForURL(new RegExp(`id=${bookingPage.id}`));
    const occupancy = page.getByRole("region", { name: "Occupancy" });
    await occupancy.getByText("0 of 20 places taken").waitFor();
    await page.getByLabel("Option", { exact: true }).waitFor();
    await page.getByRole("radio", { name: "Dark" }).check();
    await screen("02-one-page-dark");
    await page.getByRole("radio", { name: "Light" }).check();

    // A range the server refuses, in its words, without numbers.
    await page.goto(base + "/#/statistics/scheduling?kind=booking&from=2025-01-01&to=2026-01-03");
    await page.reload();
    await page.getByRole("alert").getByText("The date range cannot be shown", { exact: false }).waitFor();
    assert.equal(await page.locator(".stat-tile").count(), 0);
    await screen("03-range-refused");

    // The date findings.
    await page.goto(base + "/#/statistics/scheduling?kind=poll&from=2026-03-01&to=2026-03-31");
    await settled();
    assert.equal(await tile("Views"), 9);
    assert.equal(await tile("Votes"), 2);
    await page.getByRole("region", { name: "Date findings" }).getByRole("rowheader", { name: "Sommerfest!" }).waitFor();
    assert.equal(await page.getByRole("region", { name: "Lead time" }).count(), 0);
    await page.getByRole("radio", { name: "Dark" }).check();
    await screen("04-date-findings-dark");
    await page.getByRole("radio", { name: "Light" }).check();

    // The votes as a CSV file.
    await page.goto(base + `/#/polls/${poll.id}/votes`);
    await page.getByRole("heading", { level: 1, name: "Votes of “Sommerfest!”" }).waitFor();
    const saved = page.waitForEvent("download");
    await page.getByRole("link", { name: "Download CSV" }).click();
    const download = await saved;
    assert.match(download.suggestedFilename(), /^Sommerfest-\d{4}-\d{2}-\d{2}\.csv$/);
    const bytes = readFileSync(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const lines = bytes.subarray(3).toString("utf8").split("\n");
    assert.equal(lines[0], "vote.id,vote.created_at,vote.updated_at,name,email,comment,2030-03-14 09:00–10:30,2030-03-15");
    assert.equal(lines[2], "v_bbbbbbbbbbbbbbbb,1970-01-01T00:00:01Z,1970-01-01T00:00:01Z,'=Bob,'=bob@example.org,,no,maybe");
    await screen("05-votes");

    assert.deepEqual(violations, [], "content security policy violations");
    assert.deepEqual(pageErrors, [], "errors of the page");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});
