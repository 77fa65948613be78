// Browser tests of the personal page of a booking, /b/{booking id}#{token},
// and of booking options with an attached form, against the real server with
// a real SMTP server (the aiosmtpd sink of the C++ mail tests) so that the
// mails go out: the token leaving the address bar and living on in the tab,
// moving (also onto a date taken meanwhile), cancelling, the deadline and
// links that no longer work, a form that opens after the details with its
// files, its early resend and its field errors, changing the answers later,
// and the same in German. Every view gets the accessibility check in light
// and dark and screenshots on a phone and a desktop.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { root, startChild, stopAll, tempDir } from "./harness.mjs";
import { newPage, publish, screener, start, stop } from "./formpage-setup.mjs";

let env;
let sinkDir;

const viewports = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };
const screen = screener("e2e-bookingpersonal");
const csrf = { "X-VL-CSRF": "1" };

// Dates in the month after next, the 10th to the 15th, all ahead.
const now = new Date();
const month = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + 2, 1));
const day = (n) => `${month.toISOString().slice(0, 7)}-${String(n).padStart(2, "0")}`;
// Three weeks from today: inside a change deadline of a year.
const soon = new Date(Date.now() + 21 * 86400000).toISOString().slice(0, 10);
const longDay = (d, lang = "en") =>
  new Intl.DateTimeFormat(lang, { timeZone: "UTC", weekday: "long", day: "numeric", month: "long", year: "numeric" }).format(new Date(`${d}T00:00:00Z`));

const theme = { accent: "#0b5d3b", on_accent: "#ffffff", bg: "#fbfaf5", page_bg: "#dfe9e3" };

/** Makes a booking page through the admin API; gives it as stored. */
async function bookingPage(key, { name = key, lang = "en", types, settings = {} }) {
  let res = await env.api.post(env.base + "/api/v1/booking-pages", { headers: csrf, data: { name, key } });
  assert.equal(res.status(), 201, await res.text());
  const created = await res.json();
  res = await env.api.put(`${env.base}/api/v1/booking-pages/${created.id}`, {
    headers: csrf,
    data: { key, name, timezone: "Europe/Berlin", lang, types, settings: { min_notice_hours: 0, horizon_days: 0, ...settings } },
  });
  assert.equal(res.status(), 200, await res.text());
  pageIDs[key] = created.id;
  return res.json();
}

const pageIDs = {};

const option = (id, name, slots, extra = {}) => ({ id, name, source: "fixed", capacity: 1, slots, ...extra });

/** Books a date as a visitor would, past the minimum fill time; gives the answer (with id and token). */
async function bookVia(key, type, date, email, form) {
  const base = `${env.base}/api/v1/public/booking-pages/${key}`;
  const data = await (await env.api.get(`${base}?reload=1`)).json();
  const slot = data.types.find((t) => t.id === type).slots.find((s) => s.date === date);
  await new Promise((r) => setTimeout(r, 3200));
  const body = { started: data.started, type, slot: slot.id, name: "Ann Example", email, seats: 1, lang: "en", website: "" };
  if (form) body.form = { answers: form.answers, keep: [] };
  const res = await env.api.post(`${base}/bookings`, form?.file
    ? { multipart: { booking: JSON.stringify(body), [`file:${form.file.field}`]: form.file.data } }
    : { data: body });
  assert.equal(res.status(), 201, await res.text());
  return res.json();
}

const linkOf = (b) => `${env.base}/b/${b.id}#${b.token}`;

/** What the SMTP server received: the recipients and subject of each mail. */
function mails() {
  const file = join(sinkDir, "events.jsonl");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.ev === "data");
}

/** Waits until `count` mails went to the address. */
async function mailedTo(address, count) {
  for (let i = 0; i < 100; i++) {
    if (mails().filter((m) => m.rcpt.includes(address)).length >= count) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`no ${count} mails to ${address}: ${JSON.stringify(mails())}`);
}

let formID;
let formDraft;

before(async () => {
  sinkDir = tempDir("e2e-bookingpersonal-sink-");
  const sink = await startChild("/usr/bin/python3", [join(root, "tests/server/smtp_sink.py"), "--mode", "plain", "--dir", sinkDir], {}, /^(\d+)$/m);
  env = await start("bookingpersonal", {
    "/embed": (base) => `<!doctype html><html lang="en"><title>Embedding site</title>
<script>window.__booked = []; document.addEventListener("velmora:booked", (e) => window.__booked.push(e.detail));</script>
<main><h1>Our site</h1><div data-velmora-booking="intake"></div></main>
<script src="${base}/embed.js"></script>`,
  });
  let res = await env.api.put(env.base + "/api/v1/settings/mail", {
    headers: csrf,
    data: { host: "127.0.0.1", port: Number(sink[1]), user: "", password: "", from: "Velmora <noreply@example.org>" },
  });
  assert.equal(res.status(), 200, await res.text());
  res = await env.api.post(env.base + "/api/v1/themes", { headers: csrf, data: { name: "Forest", settings: theme } });
  assert.equal(res.status(), 201, await res.text());
  const themeID = (await res.json()).id;

  formDraft = {
    settings: { usage: "poll" },
    steps: [
      {
        id: "s1",
        fields: [
          { id: "topic", type: "text", key: "topic", label: "Topic", required: true },
          { id: "cv", type: "file", key: "cv", label: "Your notes", accept: ".txt" },
        ],
      },
    ],
    thanks: { mode: "message" },
  };
  formID = await publish(env, "intake", formDraft);

  await bookingPage("clinic", {
    name: "Clinic",
    settings: { theme: themeID },
    types: [option("a_talk", "Consultation", [10, 11, 12, 13].map((n) => ({ date: day(n), start: "10:00", end: "10:30" })), { meeting_url: "https://meet.example.test/clinic" })],
  });
  await bookingPage("intake", {
    name: "Intake",
    settings: { theme: themeID, form_editable: true },
    types: [option("a_intake", "First interview", [{ date: day(13), start: "09:00", end: "10:00" }], { capacity: 5, form: formID })],
  });
  await bookingPage("late", {
    name: "Late",
    settings: { change_until_hours: 8760, after_deadline_text: "Changes only by phone: 030 1234 567." },
    types: [option("a_late", "Visit", [{ date: soon, start: "10:00", end: "11:00" }], { capacity: 5 })],
  });
  await bookingPage("late-plain", {
    name: "Late plain",
    settings: { change_until_hours: 8760 },
    types: [option("a_plain", "Visit", [{ date: soon, start: "10:00", end: "11:00" }], { capacity: 5 })],
  });
  await bookingPage("praxis", {
    name: "Praxis",
    lang: "de",
    types: [option("a_de", "Beratung", [10, 11].map((n) => ({ date: day(n), start: "14:00", end: "15:00" })))],
  });
});

after(async () => {
  await stop(env);
  await stopAll();
});

/** The buttons that change a booking. */
const actions = (page) => page.getByRole("button", { name: /Cancel booking|Choose another date|Change my answers/ });

/** Records every request of the page with its Referer. */
function recordRequests(page) {
  const seen = [];
  page.on("request", async (r) => seen.push({ url: r.url(), referer: (await r.allHeaders()).referer ?? "" }));
  return seen;
}

test("the personal link: the token leaves the address, stays in the tab, and opens on another device", { timeout: 120000 }, async () => {
  const booked = await bookVia("clinic", "a_talk", day(13), "ann@example.org");
  const page = await newPage(env);
  const seen = recordRequests(page);
  await page.goto(linkOf(booked));
  await page.getByRole("heading", { name: "Your booking" }).waitFor();
  assert.equal(page.url(), `${env.base}/b/${booked.id}`);
  assert.equal(await page.evaluate((id) => sessionStorage.getItem(`vl-booking:${id}`), booked.id), booked.token);
  assert.equal(await page.title(), "Clinic");
  await page.getByText(longDay(day(13))).waitFor();
  await page.getByText("Consultation").waitFor();
  await page.getByLabel("Meeting link").waitFor();
  await page.getByText(/You can change or cancel this booking until /).waitFor();
  const ics = await page.getByRole("link", { name: "Add to calendar" }).getAttribute("href");
  assert.equal((await env.api.get(ics)).status(), 200);
  await screen(page, "overview");

  await page.reload();
  await page.getByRole("heading", { name: "Your booking" }).waitFor();
  await page.getByRole("button", { name: "Cancel booking" }).waitFor();

  const other = await newPage(env, viewports.phone);
  const seenOther = recordRequests(other);
  await other.goto(linkOf(booked));
  await other.getByRole("button", { name: "Choose another date" }).waitFor();
  assert.equal(other.url(), `${env.base}/b/${booked.id}`);

  for (const r of [...seen, ...seenOther]) {
    assert.ok(!r.url.includes(booked.token), r.url);
    assert.ok(!r.referer.includes(booked.token), r.referer);
  }
  // The page data is asked for with the token in the body.
  assert.ok(seen.some((r) => r.url === `${env.base}/api/v1/public/bookings/${booked.id}`));
  assert.deepEqual(await page.violations(), []);
  await other.context().close();
  await page.context().close();
});

test("moving: a date taken meanwhile, then another date; cancelling with the keyboard", { timeout: 120000 }, async () => {
  const booked = await bookVia("clinic", "a_talk", day(10), "bob@example.org");
  const page = await newPage(env);
  await page.goto(linkOf(booked));
  await page.getByRole("button", { name: "Choose another date" }).click();
  await page.getByRole("heading", { name: "Choose a day" }).waitFor();
  // The booking's own date is no date to move to.
  assert.ok(await page.getByRole("button", { name: longDay(day(10)), exact: true }).count() === 0);
  await page.getByRole("button", { name: longDay(day(11)), exact: true }).click();
  await screen(page, "pick");
  await page.getByRole("button", { name: /10:00/ }).click();
  const ask = page.getByRole("dialog", { name: "Move your booking to this date?" });
  await ask.waitFor();
  await ask.getByText(longDay(day(11))).waitFor();
  assert.equal(await page.evaluate(() => document.querySelector("#booking").shadowRoot.activeElement?.textContent), "Back");
  await screen(page, "confirm-move");

  // Someone else takes the date first.
  const taker = await bookVia("clinic", "a_talk", day(11), "carl@example.org");
  assert.ok(taker.id);
  await ask.getByRole("button", { name: "Yes, move" }).click();
  await page.getByText("This date has just been booked – please choose another one.").waitFor();
  await page.getByRole("heading", { name: "Choose a day" }).waitFor();
  assert.equal(await page.getByRole("dialog").count(), 0);
  await screen(page, "move-taken");

  await page.getByRole("button", { name: longDay(day(12)), exact: true }).click();
  await page.getByRole("button", { name: /10:00/ }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Yes, move" }).click();
  const moved = page.getByText("Your booking has been moved – we have sent you the updated calendar invitation.");
  await moved.waitFor();
  assert.equal(await page.evaluate(() => document.querySelector("#booking").shadowRoot.activeElement?.textContent), await moved.textContent());
  await page.getByText(longDay(day(12))).waitFor();
  assert.equal(await page.getByText(longDay(day(10))).count(), 0);
  await screen(page, "moved");
  await mailedTo("bob@example.org", 2);

  // Cancelling: Escape leaves the question and gives the focus back to its button.
  const cancel = page.getByRole("button", { name: "Cancel booking" });
  await cancel.focus();
  await page.keyboard.press("Enter");
  const question = page.getByRole("dialog", { name: "Do you really want to cancel this booking? Your place becomes free for others." });
  await question.waitFor();
  await screen(page, "confirm-cancel");
  await page.keyboard.press("Escape");
  await question.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.querySelector("#booking").shadowRoot.activeElement?.textContent), "Cancel booking");
  await page.keyboard.press("Enter");
  await question.waitFor();
  // The focus stays inside the question.
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("Tab");
    const inside = await page.evaluate(() => {
      const active = document.querySelector("#booking").shadowRoot.activeElement;
      return !!active?.closest("dialog") || active === null;
    });
    assert.ok(inside, "focus left the dialog");
  }
  await question.getByRole("button", { name: "Yes, cancel" }).click();
  await page.getByText("Your booking has been cancelled – we have sent you a confirmation.").waitFor();
  assert.equal(await actions(page).count(), 0);
  await screen(page, "cancelled");
  await mailedTo("bob@example.org", 3);

  await page.reload();
  await page.getByText("This booking has been cancelled.").waitFor();
  assert.equal(await actions(page).count(), 0);
  assert.equal(await page.getByRole("link").count(), 0);
  assert.equal(await page.getByText(longDay(day(12))).count(), 0);
  await screen(page, "is-cancelled");
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});

test("past the deadline the note or the default text and no actions; a deleted booking's link is gone", { timeout: 120000 }, async () => {
  const [late, plain] = await Promise.all([
    bookVia("late", "a_late", soon, "dora@example.org"),
    bookVia("late-plain", "a_plain", soon, "emil@example.org"),
  ]);
  const page = await newPage(env);
  await page.goto(linkOf(late));
  await page.getByText("Changes only by phone: 030 1234 567.").waitFor();
  assert.equal(await actions(page).count(), 0);
  await page.getByRole("link", { name: "Add to calendar" }).waitFor();
  await screen(page, "too-late-note");

  await page.goto(linkOf(plain));
  await page.getByText("This booking can no longer be changed online – please get in touch with us.").waitFor();
  assert.equal(await actions(page).count(), 0);
  await screen(page, "too-late");

  const res = await env.api.delete(`${env.base}/api/v1/booking-pages/${pageIDs["late-plain"]}/bookings/${plain.id}`, { headers: csrf });
  assert.ok(res.ok(), await res.text());
  // Only the fragment would change: a navigation within the same document.
  await page.goto("about:blank");
  await page.goto(linkOf(plain));
  await page.getByText("This link to change a booking is no longer valid.").waitFor();
  assert.equal(await actions(page).count(), 0);
  await screen(page, "gone");
  // A wrong token opens nothing either.
  await page.goto(`${env.base}/b/${late.id}#${"A".repeat(24)}`);
  await page.getByText("This link to change a booking is no longer valid.").waitFor();
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});

/** The shadow root of the attached form: its card. */
const formCard = (page) => page.locator(".vl-form-host");

test("an attached form: opens after the details in the page's theme, sent early and again, multipart, field errors, back", { timeout: 120000 }, async () => {
  const page = await newPage(env);
  const posts = [];
  let refuse = false;
  await page.route(`${env.base}/api/v1/public/booking-pages/intake/bookings`, (route) => {
    const r = route.request();
    if (refuse) {
      return route.fulfill({ status: 422, contentType: "application/json", body: JSON.stringify({ error: "invalid", code: "submission.invalid", errors: [{ field: "topic", message: "Please name one topic." }] }) });
    }
    posts.push({ type: r.headers()["content-type"], body: r.postDataBuffer().toString("latin1") });
    // The first send gets the server's answer to a send before the minimum
    // fill time: on a busy machine filling the page can take longer than
    // that, and the server would take the first send at once.
    if (posts.length === 1) {
      return route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ error: "submitted too fast", code: "submission.tooFast" }) });
    }
    return route.continue();
  });
  const answers = [];
  page.on("response", async (r) => {
    if (r.request().method() === "POST" && r.url().endsWith("/intake/bookings")) answers.push({ status: r.status(), body: await r.json().catch(() => ({})) });
  });
  const events = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/intake/event")) events.push(JSON.parse(r.postData()).e);
  });
  let renderer = false;
  page.on("request", (r) => {
    if (/\/assets\/renderer-/.test(r.url())) renderer = true;
  });
  await page.goto(`${env.base}/b/intake`);
  // The lone date opens at the details; the form waits behind "Next".
  await page.getByLabel("Name").fill("Fay Example");
  await page.getByLabel("Email address").fill("fay@example.org");
  assert.equal(renderer, false, "the renderer is loaded only when the form opens");
  await page.getByRole("button", { name: "Next" }).click();
  const topic = formCard(page).getByLabel("Topic");
  await topic.waitFor();
  assert.equal(renderer, true);
  const accent = await formCard(page).locator(".vl-card").evaluate((card) => getComputedStyle(card).getPropertyValue("--vl-accent").trim());
  assert.equal(accent.toLowerCase(), theme.accent);
  await topic.fill("Taxes");
  await formCard(page).getByLabel("Your notes").setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("my notes") });
  await page.getByRole("button", { name: "Submit" }).click();
  await page.getByRole("heading", { name: "Booked!" }).waitFor({ timeout: 15000 });
  assert.deepEqual(events, ["type", "slot", "details", "form"]);
  // The answers are read as they come: the last may still be on its way.
  for (let i = 0; i < 100 && answers.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
  // Sent before the minimum fill time, and once more three seconds later.
  assert.equal(answers[0].body.code, "submission.tooFast");
  assert.equal(answers.length, 2);
  assert.equal(answers[1].status, 201);
  assert.equal(posts.length, 2);
  for (const { type, body } of posts) {
    assert.match(type, /^multipart\/form-data/);
    const first = body.indexOf('name="booking"');
    const file = body.indexOf('name="file:cv"; filename="notes.txt"');
    assert.ok(first >= 0 && file > first, body.slice(0, 300));
    const json = JSON.parse(body.slice(body.indexOf("{"), body.indexOf("\r\n--", body.indexOf("{"))));
    assert.deepEqual(json.form, { answers: { topic: "Taxes" }, keep: [] });
    assert.equal(json.email, "fay@example.org");
  }
  assert.equal(await formCard(page).count(), 0);
  await screen(page, "form-booked");
  await mailedTo("fay@example.org", 1);

  // A field error from the server is shown at its field; back keeps the details.
  await page.getByRole("button", { name: "Book another appointment" }).click();
  await page.getByLabel("Name").fill("Gus");
  await page.getByLabel("Email address").fill("gus@example.org");
  await page.getByRole("button", { name: "Next" }).click();
  await formCard(page).getByLabel("Topic").waitFor();
  await screen(page, "form-open");
  await formCard(page).getByRole("button", { name: "Back" }).click();
  await page.getByLabel("Name").waitFor();
  assert.equal(await page.getByLabel("Name").inputValue(), "Gus");
  assert.equal(await page.getByLabel("Email address").inputValue(), "gus@example.org");
  assert.equal(await formCard(page).isVisible(), false);
  await page.getByRole("button", { name: "Next" }).click();
  refuse = true;
  await formCard(page).getByLabel("Topic").fill("Everything");
  await page.getByRole("button", { name: "Submit" }).click();
  await formCard(page).getByText("Please name one topic.").waitFor();
  assert.equal(await formCard(page).getByLabel("Topic").getAttribute("aria-invalid"), "true");
  await screen(page, "form-field-error");
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});

test("an attached form on a booking page embedded in another website", { timeout: 120000 }, async () => {
  const page = await newPage(env, viewports.phone);
  await page.goto(`${env.embedBase}/embed`);
  await page.getByLabel("Name").fill("Ina");
  await page.getByLabel("Email address").fill("ina@example.org");
  await page.getByRole("button", { name: "Next" }).click();
  await formCard(page).getByLabel("Topic").fill("Moving abroad");
  await screen(page, "embedded-form");
  await page.getByRole("button", { name: "Submit" }).click();
  await page.getByRole("heading", { name: "Booked!" }).waitFor({ timeout: 15000 });
  const booked = await page.evaluate(() => window.__booked);
  assert.equal(booked.length, 1);
  assert.equal(booked[0].booking, "intake");
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});

test("changing the answers: saved answers and file shown, saved again; a newer form version says so", { timeout: 120000 }, async () => {
  const booked = await bookVia("intake", "a_intake", day(13), "hal@example.org", {
    answers: { topic: "Pension" },
    file: { field: "cv", data: { name: "pension.txt", mimeType: "text/plain", buffer: Buffer.from("pension notes") } },
  });
  const page = await newPage(env);
  const saves = [];
  page.on("request", (r) => {
    if (r.url().endsWith(`/api/v1/public/bookings/${booked.id}/form`)) saves.push(r);
  });
  await page.goto(linkOf(booked));
  await page.getByRole("button", { name: "Change my answers" }).click();
  const topic = formCard(page).getByLabel("Topic");
  await topic.waitFor();
  assert.equal(await topic.inputValue(), "Pension");
  await formCard(page).getByText("pension.txt").waitFor();
  assert.equal(await page.getByText("The form has changed since you filled it in – please check your answers.").count(), 0);
  await screen(page, "answers-open");
  await topic.fill("Pension and savings");
  await page.getByRole("button", { name: "Submit" }).click();
  await page.getByText("Your answers have been saved.").waitFor();
  const body = JSON.parse(saves[0].postData());
  assert.deepEqual(body, { token: booked.token, form: { answers: { topic: "Pension and savings" }, keep: ["cv"] } });
  await screen(page, "answers-saved");

  // A newer version of the form: the saved answers belong to the older one.
  const draft = structuredClone(formDraft);
  draft.steps[0].fields.push({ id: "phone", type: "text", key: "phone", label: "Phone" });
  let form = await (await env.api.get(`${env.base}/api/v1/forms/${formID}`)).json();
  let res = await env.api.put(`${env.base}/api/v1/forms/${formID}`, { headers: csrf, data: { draft, base_updated_at: form.draft_updated_at } });
  assert.ok(res.ok(), await res.text());
  form = await (await env.api.get(`${env.base}/api/v1/forms/${formID}`)).json();
  res = await env.api.post(`${env.base}/api/v1/forms/${formID}/publish`, { headers: csrf, data: { base_updated_at: form.draft_updated_at } });
  assert.ok(res.ok(), await res.text());
  await page.reload();
  await page.getByRole("button", { name: "Change my answers" }).click();
  await page.getByText("The form has changed since you filled it in – please check your answers.").waitFor();
  assert.equal(await formCard(page).getByLabel("Topic").inputValue(), "Pension and savings");
  await formCard(page).getByLabel("Phone").waitFor();
  await screen(page, "answers-form-changed");
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});

test("in German with de-DE: the personal page, a move and a cancellation", { timeout: 120000 }, async () => {
  const booked = await bookVia("praxis", "a_de", day(10), "ida@example.org");
  const page = await newPage(env, viewports.desktop, { locale: "de-DE" });
  await page.goto(linkOf(booked));
  await page.getByRole("heading", { name: "Ihre Buchung" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
  await page.getByText(longDay(day(10), "de")).waitFor();
  await page.getByText(/Sie können diese Buchung bis /).waitFor();
  await screen(page, "de-overview");
  await page.getByRole("button", { name: "Anderen Termin wählen" }).click();
  await page.getByRole("button", { name: longDay(day(11), "de"), exact: true }).click();
  await page.getByRole("button", { name: /14:00/ }).click();
  await page.getByRole("dialog").waitFor();
  await screen(page, "de-confirm-move");
  await page.getByRole("button", { name: "Ja, verschieben" }).click();
  await page.getByText("Ihre Buchung wurde verschoben – wir haben Ihnen die aktualisierte Kalendereinladung geschickt.").waitFor();
  await page.getByText(longDay(day(11), "de")).waitFor();
  await screen(page, "de-moved");
  await page.getByRole("button", { name: "Buchung absagen" }).click();
  await page.getByRole("dialog").waitFor();
  await screen(page, "de-confirm-cancel");
  await page.getByRole("button", { name: "Ja, absagen" }).click();
  await page.getByText("Ihre Buchung wurde abgesagt – wir haben Ihnen eine Bestätigung geschickt.").waitFor();
  await screen(page, "de-cancelled");
  await page.reload();
  await page.getByText("Diese Buchung wurde abgesagt.").waitFor();
  await mailedTo("ida@example.org", 3);
  assert.deepEqual(await page.violations(), []);
  await page.context().close();
});
