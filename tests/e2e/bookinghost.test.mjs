// Browser test of the host's booking actions: a page with a series of five
// dates, a booking made for someone from the administrator's offer, that
// booking cancelled with a reason (the counter of its 500 characters shown),
// the series cancelled from its third date with "following", and one of the
// marked dates reopened. Every screen gets a screenshot and the accessibility
// check, in light and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "bookinghost-e2e-setup-code";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base, dataDir } = await startServer("bookinghost", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("bookinghost"));
  ({ shot, screen } = screenshots(page, "bookinghost"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("booking for someone, cancelling it, cancelling a series and reopening a date", { timeout: 180000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

const days = ["2030-03-04", "2030-03-05", "2030-03-06", "2030-03-07", "2030-03-08"];

async function walk() {
  const made = await api(context, base, "POST", "/booking-pages", {
    name: "Yoga course",
    types: [
      {
        id: "a_course",
        name: "Course",
        capacity: 4,
        max_seats: 2,
        show_remaining: true,
        slots: days.map((date, i) => ({ id: `t_day${i + 1}`, date, start: "18:00", end: "19:00", series: "s_spring" })),
      },
    ],
  });
  const pageID = made.id;
  // A visitor's booking on the fourth date, to be cancelled with the series.
  const start = Date.UTC(2030, 2, 7, 18) / 1000;
  sql(
    dataDir,
    "INSERT INTO bookings (id, page_id, type_id, slot_id, date, start_time, end_time, starts_at, ends_at, name, email, created_at, updated_at) " +
      "VALUES ('b_aaaaaaaaaaaaaaaa', ?, 'a_course', 't_day4', '2030-03-07', '18:00', '19:00', ?, ?, 'Bea Visitor', 'bea@example.com', ?, ?)",
    pageID,
    start,
    start + 3600,
    start - 86400 * 30,
    start - 86400 * 30,
  );

  // Book for someone on the second date, from the administrator's offer.
  await page.goto(base + `/#/booking/${pageID}/bookings`);
  await page.getByRole("heading", { level: 1, name: "Bookings of “Yoga course”" }).waitFor();
  await page.getByRole("button", { name: "Book for someone" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Date").locator("option", { hasText: "Mar 5, 2030, 6:00 PM–7:00 PM (4 free)" }).waitFor({ state: "attached" });
  await dialog.getByLabel("Date").selectOption("t_day2");
  await dialog.getByLabel("Name").fill("Carl Caller");
  await dialog.getByLabel("E-mail address").fill("carl@example.com");
  await dialog.getByLabel("Places").fill("2");
  await dialog.getByLabel("Language of the mails").selectOption("de");
  await screen("01-book-for-someone");
  await dialog.getByRole("button", { name: "Book", exact: true }).click();
  await page.getByText("Booked Mar 5, 2030, 6:00 PM–7:00 PM for Carl Caller.").waitFor();
  const [booked] = sql(dataDir, "SELECT seats, lang, created_by, status FROM bookings WHERE name = 'Carl Caller'");
  assert.deepEqual(booked, [2, "de", "admin", "booked"]);

  // Cancel it with a reason; the counter follows the characters.
  const table = page.getByRole("table", { name: "Bookings" });
  await table.getByRole("button", { name: "Mar 5, 2030, 6:00 PM–7:00 PM" }).click();
  await page.getByText("by admin").waitFor();
  await page.getByRole("button", { name: "Cancel booking" }).click();
  const cancel = page.getByRole("dialog");
  // The way out of the dialog is not a second "Cancel" beside "Cancel booking".
  await cancel.getByRole("button", { name: "Keep booking" }).waitFor();
  assert.equal(await cancel.getByRole("button", { name: "Cancel", exact: true }).count(), 0);
  await cancel.getByLabel("Reason (optional)").fill(" Überbucht – sorry 😀 ");
  await cancel.getByText("19 / 500 characters").waitFor();
  await cancel.getByLabel("Reason (optional)").fill("x".repeat(501));
  await cancel.getByText("At most 500 characters.").waitFor();
  await screen("02-cancel-reason-too-long");
  await cancel.getByLabel("Reason (optional)").fill("The teacher is ill");
  assert.equal(await cancel.getByLabel("Tell the person by e-mail").isChecked(), true);
  await cancel.getByRole("button", { name: "Cancel booking" }).click();
  await page.getByText("Booking cancelled.").waitFor();
  await page.getByText("Reason: The teacher is ill").waitFor();
  await screen("03-cancelled-booking");
  const [gone] = sql(dataDir, "SELECT status, cancel_reason, cancelled_by FROM bookings WHERE name = 'Carl Caller'");
  assert.deepEqual(gone, ["cancelled", "The teacher is ill", "admin"]);

  // Cancel the series from its third date on.
  await page.goto(base + `/#/booking/${pageID}`);
  await page.getByRole("heading", { level: 1, name: "Yoga course" }).waitFor();
  const dates = page.getByRole("table", { name: "Dates of option 1" });
  await dates.getByRole("row").nth(3).getByRole("button", { name: "Cancel date" }).click();
  const ask = page.getByRole("dialog");
  await ask.getByText("1 date is cancelled:").waitFor();
  await ask.getByRole("button", { name: "Keep date" }).waitFor();
  assert.equal(await ask.getByRole("button", { name: "Cancel", exact: true }).count(), 0);
  await ask.getByLabel("This and the following dates").check();
  await ask.getByText("3 dates are cancelled:").waitFor();
  await ask.getByText("1 booking is cancelled with them.").waitFor();
  await ask.getByLabel("Reason (optional)").fill("Studio closed");
  await screen("04-cancel-following");
  await ask.getByRole("button", { name: "Cancel date" }).click();
  await page.getByText("3 dates cancelled, 1 booking with them.").waitFor();
  await page.getByText("– “Studio closed”").first().waitFor();
  const marked = JSON.parse(sql(dataDir, "SELECT types FROM booking_pages")[0][0])[0].slots.map((s) => [s.id, s.cancelled?.reason ?? null]);
  assert.deepEqual(marked, [
    ["t_day1", null],
    ["t_day2", null],
    ["t_day3", "Studio closed"],
    ["t_day4", "Studio closed"],
    ["t_day5", "Studio closed"],
  ]);
  assert.equal(sql(dataDir, "SELECT status FROM bookings WHERE id = 'b_aaaaaaaaaaaaaaaa'")[0][0], "cancelled");
  await screen("05-series-cancelled");

  // Reopen the fifth date; its mark goes, the other two stay.
  await page.getByRole("button", { name: "Reopen" }).nth(2).click();
  await page.getByRole("dialog").getByText("The bookings cancelled with it stay cancelled.").waitFor();
  await page.getByRole("dialog").getByRole("button", { name: "Reopen" }).click();
  await page.getByText("Date reopened.").waitFor();
  await page.waitForFunction(() => document.querySelectorAll("tr.is-cancelled").length === 2);
  const open = JSON.parse(sql(dataDir, "SELECT types FROM booking_pages")[0][0])[0].slots.map((s) => !!s.cancelled);
  assert.deepEqual(open, [false, false, true, true, false]);

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await page.getByRole("heading", { level: 1, name: "Yoga course" }).waitFor();
  await screen("06-editor-dark");
  await page.goto(base + `/#/booking/${pageID}/bookings`);
  await page.getByRole("button", { name: "Book for someone" }).click();
  await page.getByRole("dialog").getByLabel("Date").locator("option", { hasText: "Mar 5, 2030" }).waitFor({ state: "attached" });
  await screen("07-book-dark");

  assert.deepEqual(violations, [], "no content security policy violation");
  assert.deepEqual(pageErrors, [], "no page errors");
}
