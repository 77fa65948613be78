// Browser test of Booking pages: the empty list, a page created with an option
// of fixed dates and one from weekly hours, overlapping Monday windows refused
// on Monday's row, a stale save from a second tab shown as a conflict and
// reloaded, bookings seeded as rows, filtered, opened and deleted, one moved
// and one cancelled through their personal links and shown so, and the page
// deleted. Every screen gets a screenshot and the accessibility check, in
// light and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "booking-e2e-setup-code";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base, dataDir } = await startServer("booking", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("booking"));
  ({ shot, screen } = screenshots(page, "booking"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("booking pages: create, refuse, conflict, bookings, delete", { timeout: 180000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

// A booking row as a visitor's booking leaves it.
function seed(pageID, id, type, slot, date, start, end, startsAt, submission = "") {
  sql(
    dataDir,
    "INSERT INTO bookings (id, page_id, type_id, slot_id, date, start_time, end_time, starts_at, ends_at, name, email, " +
      "submission_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    id,
    pageID,
    type,
    slot,
    date,
    start,
    end,
    startsAt,
    startsAt + 3600,
    "Ann Example",
    "ann@example.com",
    submission,
    1_800_000_000,
    1_800_000_000,
  );
}

// A call of a booking's personal link, with the token the link carries.
async function byLink(id, route, body = {}) {
  // The instance's submit secret exists once a token has been asked for.
  await fetch(`${base}/api/v1/public/bookings/${id}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
  const [[secret]] = sql(dataDir, "SELECT value FROM settings WHERE key = 'submit_secret'");
  const token = createHmac("sha256", Buffer.from(secret, "hex"))
    .update("booking:" + id)
    .digest()
    .subarray(0, 18)
    .toString("base64url");
  const res = await fetch(`${base}/api/v1/public/bookings/${id}${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ token, ...body }),
  });
  const answer = await res.json();
  assert.equal(res.status, 200, JSON.stringify(answer));
  return answer;
}

async function walk() {
  await page.goto(base + "/#/booking");
  await page.getByRole("heading", { level: 1, name: "Booking pages" }).waitFor();
  await page.getByText("No booking pages yet.", { exact: false }).waitFor();
  await screen("01-empty");

  await page.getByRole("button", { name: "New booking page" }).click();
  await page.getByRole("dialog").getByLabel("Name").fill("Beratung");
  await page.getByRole("dialog").getByRole("button", { name: "Create" }).click();
  await page.getByRole("heading", { level: 1, name: "Beratung" }).waitFor();
  const pageID = sql(dataDir, "SELECT id FROM booking_pages")[0][0];

  // "UTC" is offered whatever the browser lists.
  assert.ok(await page.getByLabel("Time zone").locator('option[value="UTC"]').count());
  await page.getByRole("button", { name: "Option with fixed dates" }).click();
  const fixed = page.getByRole("group", { name: "Option 1" });
  await fixed.getByLabel("Name").fill("Talk");
  await fixed.getByLabel("Places per date").fill("2");
  await fixed.getByRole("button", { name: "Date" }).click();
  await fixed.getByLabel("Day", { exact: true }).fill("2030-03-04");
  await fixed.getByLabel("Start").fill("10:00");
  await fixed.getByLabel("End", { exact: true }).fill("11:00");
  await page.getByRole("button", { name: "Option from weekly hours" }).click();
  await page.getByRole("group", { name: "Option 2" }).getByLabel("Name").fill("Call");

  // Two Monday windows that overlap are refused on Monday's row.
  const monday = page.getByRole("group", { name: "Monday" });
  await monday.getByRole("button", { name: "Add a window on Monday" }).click();
  await monday.getByRole("button", { name: "Add a window on Monday" }).click();
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await monday.getByRole("alert").getByText("overlap", { exact: false }).waitFor();
  await screen("02-overlap-refused");
  await monday.getByLabel("Monday window 2 from").fill("13:00");
  await monday.getByLabel("Monday window 2 to").fill("15:00");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Booking page saved.").waitFor();
  const types = JSON.parse(sql(dataDir, "SELECT types FROM booking_pages")[0][0]);
  assert.deepEqual(
    types.map((t) => [t.name, t.source]),
    [
      ["Talk", "fixed"],
      ["Call", "availability"],
    ],
  );
  await screen("03-saved");

  // A second tab saves first; this tab's save is refused and offers a reload.
  const other = await context.newPage();
  await other.goto(base + `/#/booking/${pageID}`);
  await other.getByLabel("Location").fill("Room 2");
  await other.getByRole("button", { name: "Save", exact: true }).click();
  await other.getByText("Booking page saved.").waitFor();
  await other.close();
  await page.getByLabel("Location").fill("Room 1");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Someone saved this booking page", { exact: false }).waitFor();
  await screen("04-conflict");
  await page.getByRole("button", { name: "Load the saved version" }).click();
  await page.waitForFunction(() => document.querySelector("input[value='Room 2']") !== null);

  // Bookings as rows: one all-day, two on the full date of the fixed option.
  const slot = types[0].slots[0].id;
  const start = Date.UTC(2030, 2, 4, 10) / 1000;
  seed(pageID, "b_aaaaaaaaaaaaaaaa", types[0].id, slot, "2030-03-04", "10:00", "11:00", start);
  seed(pageID, "b_bbbbbbbbbbbbbbbb", types[0].id, slot, "2030-03-04", "10:00", "11:00", start);
  seed(pageID, "b_cccccccccccccccc", types[0].id, "t_gone", "2030-03-05", "", "", start + 86400);
  await page.goto(base + `/#/booking/${pageID}/bookings`);
  const table = page.getByRole("table", { name: "Bookings" });
  await table.getByText("Date full").first().waitFor();
  assert.equal(await table.locator("tbody tr").count(), 3);
  await screen("05-bookings");
  await page.getByLabel("Places", { exact: true }).selectOption("0");
  await table.getByText("Mar 5, 2030, all day").waitFor();
  await page.waitForFunction(() => document.querySelectorAll("table tbody tr").length === 1);
  await page.getByLabel("Places", { exact: true }).selectOption("");
  await page.getByLabel("Time").fill("10:00");
  await page.waitForFunction(() => document.querySelectorAll("table tbody tr").length === 2);
  await table.getByRole("button", { name: "Mar 4, 2030, 10:00 AM–11:00 AM" }).first().click();
  await page.getByRole("button", { name: "Delete booking" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Delete booking" }).click();
  await page.getByText("Booking deleted.").waitFor();
  await page.waitForFunction(() => document.querySelectorAll("table tbody tr").length === 1);
  assert.equal(sql(dataDir, "SELECT count(*) FROM bookings")[0][0], 2);

  // The person who booked moves the booking left on the date to a second
  // date, and the all-day one is cancelled, both through their links.
  const second = { id: "t_second1234", date: "2030-03-06", start: "10:00", end: "11:00" };
  types[0].slots.push(second);
  sql(dataDir, "UPDATE booking_pages SET types = ?, settings = json_set(settings, '$.horizon_days', 0)", JSON.stringify(types));
  const [[kept]] = sql(dataDir, "SELECT id FROM bookings WHERE slot_id = ?", slot);
  const moved = await byLink(kept, "/reschedule", { slot: second.id });
  assert.equal(moved.booking.date, "2030-03-06");
  assert.equal((await byLink("b_cccccccccccccccc", "/cancel")).ok, true);
  await page.reload();
  await table.getByText("Cancelled").waitFor();
  await table.getByRole("button", { name: "Mar 6, 2030, 10:00 AM–11:00 AM" }).click();
  await page.getByText("Moved").waitFor();
  await page.getByText("once", { exact: true }).waitFor();
  await screen("05b-moved-and-cancelled");
  await table.getByRole("button", { name: "Mar 5, 2030, all day" }).click();
  await page.locator(".booking-detail dt", { hasText: "Cancelled" }).waitFor();

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await page.getByRole("heading", { level: 1, name: "Bookings of “Beratung”" }).waitFor();
  await table.getByRole("button", { name: "Mar 6, 2030, 10:00 AM–11:00 AM" }).click();
  await page.getByText("once", { exact: true }).waitFor();
  await screen("06-bookings-dark");
  await page.goto(base + `/#/booking/${pageID}`);
  await page.getByRole("heading", { level: 1, name: "Beratung" }).waitFor();
  await screen("07-editor-dark");

  await page.goto(base + "/#/booking");
  await page.getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog").getByText("All 2 bookings are deleted", { exact: false }).waitFor();
  await screen("08-delete-asks-dark");
  await page.getByRole("button", { name: "Delete booking page" }).click();
  await page.getByText("No booking pages yet.", { exact: false }).waitFor();
  await page.getByText("By hand", { exact: false }).first().waitFor();
  assert.equal(sql(dataDir, "SELECT count(*) FROM booking_log")[0][0], 3);
  await screen("09-deleted-dark");

  assert.deepEqual(violations, [], "no content security policy violation");
  assert.deepEqual(pageErrors, [], "no page errors");
}
