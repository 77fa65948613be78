// Browser tests of the public booking page /b/{key} and of booking pages
// embedded in a website of another origin, against the real server: a lone
// free date that opens at the details, a booking end to end with its funnel
// events and calendar file, the last place taken by someone else meanwhile,
// the visitor's own time zone, the languages, the errors the page shows, a
// booking made with the keyboard alone, and the embed events. Every view gets
// the accessibility check in light and dark and screenshots on a phone and a
// desktop; no page may violate its content security policy.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { newPage, publish, screener, start, stop } from "./formpage-setup.mjs";

let env;

const viewports = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };
const screen = screener("e2e-bookingpage");

// Dates in the month after next, so that every test day lies ahead and in
// one month: the 10th to the 15th.
const now = new Date();
const month = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + 2, 1));
const day = (n) => `${month.toISOString().slice(0, 7)}-${String(n).padStart(2, "0")}`;

const listen = `<script>
window.__events = [];
for (const name of ["velmora:ready", "velmora:booked"]) {
  document.addEventListener(name, (e) => window.__events.push([name, e.target.id, e.detail]));
}
</script>`;

/** Makes a booking page through the admin API; gives it with its options as stored. */
async function bookingPage(key, { name = key, timezone = "Europe/Berlin", lang = "en", types, description = "", location = "" }) {
  let res = await env.api.post(env.base + "/api/v1/booking-pages", { headers: { "X-VL-CSRF": "1" }, data: { name, key } });
  assert.equal(res.status(), 201, await res.text());
  const created = await res.json();
  res = await env.api.put(`${env.base}/api/v1/booking-pages/${created.id}`, {
    headers: { "X-VL-CSRF": "1" },
    data: { key, name, timezone, lang, description, location, types, settings: { min_notice_hours: 0, horizon_days: 0 } },
  });
  assert.equal(res.status(), 200, await res.text());
  return res.json();
}

const option = (id, name, slots, extra = {}) => ({ id, name, source: "fixed", capacity: 1, slots, ...extra });

/** Books a date as another visitor would, past the minimum fill time. */
async function bookElsewhere(key, type, slot, email) {
  const base = `${env.base}/api/v1/public/booking-pages/${key}`;
  const data = await (await env.api.get(`${base}?reload=1`)).json();
  await new Promise((r) => setTimeout(r, 3200));
  const res = await env.api.post(`${base}/bookings`, {
    data: { started: data.started, type, slot, name: "Other Visitor", email, seats: 1, lang: "en", website: "" },
  });
  assert.equal(res.status(), 201, await res.text());
}

/** Waits past the minimum fill time counted from the page data's load. */
const fillTime = () => new Promise((r) => setTimeout(r, 3200));

before(async () => {
  env = await start("bookingpage", {
    "/embed": (base) => `<!doctype html><html lang="en"><title>Embedding site</title>${listen}
<main><h1>Our site</h1><div id="one" data-velmora-booking="embedded"></div></main>
<script src="${base}/embed.js"></script>`,
  });
  await bookingPage("single", {
    name: "Consultation",
    location: "Main Street 1",
    description: "A first talk of half an hour.",
    types: [option("a_single", "First talk", [{ date: day(10), start: "10:00", end: "10:30" }])],
  });
  await bookingPage("race", {
    name: "Workshop",
    types: [option("a_race", "Workshop", [
      { date: day(11), start: "10:00", end: "11:00" },
      { date: day(11), start: "12:00", end: "13:00" },
      { date: day(11), start: "14:00", end: "15:00" },
    ], { show_remaining: true })],
  });
  await bookingPage("zones", {
    name: "Studio",
    types: [
      option("a_visit", "Visit", [
        { date: day(10), start: "10:00", end: "11:00" },
        { date: day(11) },
        { date: day(13), end_date: day(15) },
      ]),
      option("a_call", "Call", [{ date: day(12), start: "09:00", end: "09:15" }], { description: "On the phone." }),
    ],
  });
  await bookingPage("lingua", { name: "Sportello", lang: "it", types: [option("a_x", "Colloquio", [{ date: day(10), start: "09:00", end: "10:00" }, { date: day(12), start: "09:00", end: "10:00" }])] });
  await bookingPage("errors", { name: "Office hours", types: [option("a_err", "Office hour", [{ date: day(14), start: "15:00", end: "16:00" }], { capacity: 3, max_seats: 2, show_remaining: true })] });
  await bookingPage("keys", { name: "Keyboard", types: [option("a_k", "Talk", [{ date: day(12), start: "08:00", end: "08:30" }, { date: day(12), start: "09:00", end: "09:30" }])] });
  await bookingPage("embedded", { name: "Embedded booking", types: [option("a_e", "Meeting", [{ date: day(13), start: "14:00", end: "15:00" }, { date: day(14), start: "14:00", end: "15:00" }], { meeting_url: "https://meet.example.test/room" })] });
});

after(() => stop(env));

/** Records the page's requests to the public booking routes. */
function recordRequests(page) {
  const seen = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/v1/public/booking-pages/")) seen.push(r);
  });
  return seen;
}

test("a lone free date opens at the details; a booking end to end with events and calendar file", { timeout: 90000 }, async () => {
  const page = await newPage(env);
  await page.context().addCookies([{ name: "probe", value: "1", url: env.base }]);
  const seen = recordRequests(page);
  await page.goto(`${env.base}/b/single?utm_source=news`);
  const name = page.getByLabel("Name");
  await name.waitFor();
  assert.equal(await page.title(), "Consultation");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  assert.equal(await page.getByRole("button", { name: "Back" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Change" }).count(), 0);
  await page.getByText("Main Street 1").waitFor();
  await screen(page, "details-single");

  await name.fill("  Ann Example ");
  await page.getByLabel("Email address").fill("ann@example.com");
  await fillTime();
  await page.getByRole("button", { name: "Book now" }).click();
  await page.getByRole("heading", { name: "Booked!" }).waitFor();
  const link = await page.getByLabel("Your personal link").inputValue();
  assert.match(link, new RegExp(`^${env.base}/b/b_[a-z2-7]{16}#[A-Za-z0-9_-]{24}$`));
  await page.getByRole("button", { name: "Copy" }).waitFor();
  await page.getByText("Add the appointment to your calendar so you do not forget it.").waitFor();
  const ics = await page.getByRole("link", { name: "Add to calendar" }).getAttribute("href");
  const file = await env.api.get(ics);
  assert.equal(file.status(), 200);
  assert.match(file.headers()["content-type"], /^text\/calendar/);
  await screen(page, "confirmation");

  await page.getByRole("button", { name: "Book another appointment" }).click();
  await page.getByText("There are no dates available for booking at the moment.").waitFor();

  const loads = seen.filter((r) => r.method() === "GET").map((r) => new URL(r.url()).searchParams.toString());
  assert.equal(loads.length, 2);
  assert.equal(loads[0], "d=desktop&us=news");
  assert.equal(loads[1], "reload=1");
  const events = seen.filter((r) => r.url().endsWith("/event"));
  const bodies = events.map((r) => JSON.parse(r.postData()));
  assert.deepEqual(bodies.map((b) => b.e), ["type", "slot", "details"]);
  for (const b of bodies) assert.deepEqual(b, { e: b.e, id: "a_single", ctx: { d: "desktop", s: "", us: "news", uc: "" } });
  for (const r of [...events, ...seen]) {
    const headers = await r.allHeaders();
    assert.equal(headers.cookie, undefined, r.url());
  }
  for (const r of events) assert.equal((await r.allHeaders())["content-type"], "text/plain");
  const booking = seen.find((r) => r.url().endsWith("/bookings"));
  assert.deepEqual(
    { ...JSON.parse(booking.postData()), started: "" },
    { started: "", type: "a_single", slot: JSON.parse(booking.postData()).slot, name: "Ann Example", email: "ann@example.com", seats: 1, lang: "en", website: "", ctx: { d: "desktop", s: "", us: "news", uc: "" } },
  );
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});

test("the last place taken meanwhile leads back to the picker with the time disabled", { timeout: 90000 }, async () => {
  const page = await newPage(env);
  await page.goto(`${env.base}/b/race`);
  await page.getByRole("heading", { name: "Choose a day" }).waitFor();
  await page.getByText("Choose a day in the calendar to see its times.").waitFor();
  await screen(page, "picker");
  const longDay = new Intl.DateTimeFormat("en", { timeZone: "UTC", weekday: "long", day: "numeric", month: "long", year: "numeric" }).format(new Date(`${day(11)}T00:00:00Z`));
  await page.getByRole("button", { name: longDay, exact: true }).click();
  await page.getByRole("heading", { name: "Choose a time" }).waitFor();
  await page.getByText("1 place left").first().waitFor();
  await screen(page, "picker-day");
  await page.getByRole("button", { name: /10:00/ }).click();
  await page.getByLabel("Name").fill("Bea");
  await page.getByLabel("Email address").fill("bea@example.com");
  const slots = (await (await env.api.get(`${env.base}/api/v1/public/booking-pages/race?reload=1`)).json()).types[0].slots;
  await bookElsewhere("race", "a_race", slots[0].id, "other@example.com");
  await page.getByRole("button", { name: "Book now" }).click();
  await page.getByText("This date has just been booked – please choose another one.").waitFor();
  const taken = page.getByRole("button", { name: /10:00.*Fully booked/ });
  assert.ok(await taken.isDisabled());
  assert.ok(await page.getByRole("button", { name: /12:00.*1 place left/ }).isEnabled());
  await screen(page, "slot-taken");
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});

test("own time zone: timed dates move, all-day dates stay, a three-day date is one block", { timeout: 90000 }, async () => {
  const context = await env.browser.newContext({ viewport: viewports.desktop, timezoneId: "America/New_York", locale: "en-US" });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
  });
  const p = await context.newPage();
  await p.goto(`${env.base}/b/zones`);
  await p.getByText("Times in Europe/Berlin").waitFor();
  await p.getByRole("heading", { name: "What would you like to book?" }).waitFor();
  await p.getByRole("button", { name: /Visit/ }).click();
  const dayButton = (n) => p.locator(".vl-day").filter({ hasText: new RegExp(`^${n}$`) });
  await dayButton(10).click();
  await p.getByRole("button", { name: /10:00\s*–\s*11:00\s*AM/ }).waitFor();
  await dayButton(11).click();
  await p.getByRole("button", { name: /All day/ }).waitFor();
  await screen(p, "zones-page-time");

  await p.getByRole("button", { name: "Show in my time (America/New York)" }).click();
  await p.getByText("Times in America/New York (your time)").waitFor();
  await p.getByRole("button", { name: "Show page time (Europe/Berlin)" }).waitFor();
  await dayButton(10).click();
  await p.getByRole("button", { name: /4:00\s*–\s*5:00\s*AM/ }).waitFor();
  await dayButton(11).click();
  await p.getByRole("button", { name: /All day/ }).waitFor();

  // The three days 13 to 15 are one block; its second day chooses the date.
  assert.deepEqual(
    await Promise.all([13, 14, 15].map((n) => dayButton(n).getAttribute("class"))),
    ["vl-day vl-day-free vl-block-first", "vl-day vl-day-free vl-block-middle", "vl-day vl-day-free vl-block-last"],
  );
  await dayButton(14).click();
  assert.equal(await dayButton(13).getAttribute("aria-pressed"), "true");
  const block = p.locator(".vl-time");
  assert.equal(await block.count(), 1);
  assert.match(await block.innerText(), /13.*–.*15/s);
  await screen(p, "zones-own-time");
  await block.click();
  await p.getByLabel("Name").waitFor();
  await p.getByText("Visit").first().waitFor();
  await screen(p, "zones-details");
  assert.deepEqual(await p.evaluate(() => window.__violations), []);
  await context.close();
});

test("languages: the browser's when the page speaks it, else the page's", { timeout: 60000 }, async () => {
  for (const [locale, heading, lang] of [
    ["de-DE", "Wählen Sie einen Tag", "de"],
    ["pt-BR", "Scegli un giorno", "it"],
    ["fr-CH", "Choisissez un jour", "fr"],
    ["es-MX", "Elige un día", "es"],
  ]) {
    const context = await env.browser.newContext({ viewport: viewports.desktop, locale });
    const p = await context.newPage();
    await p.goto(`${env.base}/b/lingua`);
    await p.getByRole("heading", { name: heading }).waitFor();
    assert.equal(await p.evaluate(() => document.documentElement.lang), lang);
    if (lang === "de") await screen(p, "picker-de");
    await context.close();
  }
});

test("errors: field checks, an address that already booked, too many requests, an unknown page", { timeout: 90000 }, async () => {
  const page = await newPage(env, viewports.phone);
  await page.goto(`${env.base}/b/errors`);
  await page.getByLabel("Name").waitFor();
  await page.getByRole("button", { name: "Book now" }).click();
  await page.getByText("Please fill in this field.").first().waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.shadowRoot?.activeElement?.name), "name");
  await page.getByLabel("Name").fill("Cy");
  await page.getByLabel("Email address").fill("a@b");
  await page.getByRole("button", { name: "Book now" }).click();
  await page.getByText("Please enter a valid email address.").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.shadowRoot?.activeElement?.name), "email");
  assert.equal(await page.getByLabel("Email address").getAttribute("aria-invalid"), "true");
  await screen(page, "error-email");

  // Two places with one booking: the choice of places is offered.
  await page.getByLabel("Places").selectOption("2");
  await page.getByLabel("Email address").fill("cy@example.com");
  await fillTime();
  await page.getByRole("button", { name: "Book now" }).click();
  await page.getByRole("heading", { name: "Booked!" }).waitFor();
  await page.getByText("2 places").waitFor();
  await page.getByRole("button", { name: "Book another appointment" }).click();
  await page.getByLabel("Name").fill("Cy");
  await page.getByLabel("Email address").fill("CY@example.com");
  await fillTime();
  await page.getByRole("button", { name: "Book now" }).click();
  await page.getByText("This email address has already booked this date.").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.shadowRoot?.activeElement?.name), "email");
  await screen(page, "error-already-booked");

  await page.route("**/bookings", (route) =>
    route.fulfill({ status: 429, contentType: "application/json", body: JSON.stringify({ code: "booking.tooMany", error: "too many bookings – please try again later" }) }),
  );
  await page.getByLabel("Email address").fill("dee@example.com");
  await page.getByRole("button", { name: "Book now" }).click();
  await page.getByRole("alert").filter({ hasText: "Too many requests – please wait a moment and try again." }).waitFor();
  await screen(page, "error-too-many");

  await page.goto(`${env.base}/b/nope`);
  await page.getByText("This appointment booking does not exist (any more).").waitFor();
  await screen(page, "not-found");
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});

test("keyboard only: a day, a time, the details and the booking", { timeout: 90000 }, async () => {
  const page = await newPage(env);
  await page.goto(`${env.base}/b/keys`);
  await page.getByRole("heading", { name: "Choose a day" }).waitFor();
  const focused = () => page.evaluate(() => {
    const a = document.activeElement?.shadowRoot?.activeElement;
    return a ? `${a.className}|${a.getAttribute("aria-label") ?? a.textContent}` : "";
  });
  const tabTo = async (pattern) => {
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      if (pattern.test(await focused())) return;
    }
    throw new Error(`no focus on ${pattern}`);
  };
  await tabTo(/vl-day-free/);
  await page.keyboard.press("Enter");
  await tabTo(/vl-time.*8:00/);
  await page.keyboard.press("Enter");
  await page.keyboard.type("Kim Keys");
  await page.keyboard.press("Tab");
  await page.keyboard.type("kim@example.com");
  await fillTime();
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Booked!" }).waitFor();
  assert.match(await focused(), /vl-booked/);
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});

test("embedded on another origin: shadow root, events, host name as site, later placeholders once", { timeout: 90000 }, async () => {
  const page = await newPage(env);
  const seen = recordRequests(page);
  await page.goto(`${env.embedBase}/embed`);
  await page.getByRole("heading", { name: "Embedded booking" }).waitFor();
  assert.equal(await page.evaluate(() => document.getElementById("one").shadowRoot?.querySelectorAll(".vl-card").length), 1);
  assert.deepEqual(await page.evaluate(() => window.__events), [["velmora:ready", "one", { booking: "embedded", name: "Embedded booking" }]]);
  assert.equal(new URL(seen[0].url()).searchParams.get("s"), "127.0.0.1");

  await page.evaluate(() => {
    const two = document.createElement("div");
    two.id = "two";
    two.setAttribute("data-velmora-booking", "embedded");
    document.querySelector("main").append(two);
  });
  await page.waitForFunction(() => window.__events.some((e) => e[1] === "two"));
  await page.evaluate(() => document.querySelector("main").append(document.createElement("p")));
  await page.waitForTimeout(300);
  assert.equal((await page.evaluate(() => window.__events)).filter((e) => e[1] === "two").length, 1);
  await page.evaluate(() => document.getElementById("two").remove());
  await screen(page, "embed");

  const one = page.locator("#one");
  await one.locator(".vl-day-free").first().click();
  await one.locator(".vl-time").first().click();
  await one.getByLabel("Name").fill("Eve");
  await one.getByLabel("Email address").fill("eve@example.com");
  await fillTime();
  await one.getByRole("button", { name: "Book now" }).click();
  await one.getByRole("heading", { name: "Booked!" }).waitFor();
  assert.equal(await one.getByLabel("Meeting link").inputValue(), "https://meet.example.test/room");
  await one.getByRole("link", { name: "Join the meeting" }).waitFor();
  const booked = (await page.evaluate(() => window.__events)).filter((e) => e[0] === "velmora:booked");
  assert.equal(booked.length, 1);
  const [, target, detail] = booked[0];
  assert.equal(target, "one");
  assert.deepEqual(Object.keys(detail).sort(), ["booking", "date", "end", "id", "seats", "start", "type"]);
  assert.deepEqual({ ...detail, id: "" }, { booking: "embedded", id: "", type: "a_e", date: day(13), start: "14:00", end: "15:00", seats: 1 });
  assert.match(detail.id, /^b_[a-z2-7]{16}$/);
  await screen(page, "embed-confirmation");
  for (const r of seen.filter((r) => r.url().endsWith("/event"))) assert.equal(JSON.parse(r.postData()).ctx.s, "127.0.0.1");
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});

test("time to the first offered date beside the form page's time to its first field", { timeout: 90000 }, async () => {
  await publish(env, "timing", { steps: [{ id: "s1", fields: [{ id: "name", type: "text", key: "name", label: "Name" }] }], thanks: { mode: "message" } });
  const measure = async (url, selector) => {
    const page = await newPage(env);
    await page.goto(url);
    const at = await page.waitForFunction(
      (sel) => {
        const host = document.querySelector("#booking, #form");
        return host?.shadowRoot?.querySelector(sel) ? performance.now() : false;
      },
      selector,
      { polling: "raf" },
    );
    const ms = await at.jsonValue();
    await page.context().close();
    return ms;
  };
  const runs = { form: [], booking: [] };
  for (let i = 0; i < 5; i++) {
    runs.form.push(await measure(`${env.base}/f/timing`, "input"));
    runs.booking.push(await measure(`${env.base}/b/lingua`, ".vl-day-free"));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(
    `time to first field (form page): median ${median(runs.form).toFixed(0)} ms; ` +
      `time to first offered date (booking page): median ${median(runs.booking).toFixed(0)} ms`,
  );
});

test("the page editor offers the page's address and the embed snippet with copy buttons", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  const res = await page.context().request.post(env.base + "/api/v1/auth/login", {
    headers: { "X-VL-CSRF": "1" },
    data: { username: "admin", password: "correct horse 12" },
  });
  assert.ok(res.ok(), await res.text());
  const pages = await (await page.context().request.get(env.base + "/api/v1/booking-pages")).json();
  const single = pages.find((p) => p.key === "single");
  await page.goto(`${env.base}/#/booking/${single.id}`);
  const share = page.getByRole("region", { name: "Share" });
  assert.equal(await share.getByLabel("Address of the booking page").inputValue(), `${env.base}/b/single`);
  assert.equal(
    await share.getByLabel("Embed in a website").inputValue(),
    `<div data-velmora-booking="single"></div>\n<script src="${env.base}/embed.js" async></script>`,
  );
  assert.equal(await share.getByRole("button", { name: "Copy" }).count(), 2);
  await screen(page, "admin-share");
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});
