// Browser tests of the date-finding page /p/{token} against the real server,
// with date findings made through the API: languages, what the page's calls
// carry, a vote sent again after "too fast", the edit link, a remembered vote
// that is gone, the password with its limit, the best and the fixed date with
// its calendar file, zones, an attached form with a file, and the views of
// ended, closed, empty and unknown date findings. Every view is checked with
// axe in light and dark and shot on a phone and a desktop viewport.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { checkA11y } from "./axe.mjs";
import { newPage, publish, shoot, start, stop, viewports } from "./formpage-setup.mjs";

let env;
// A vote cast through the page in one test, opened by its edit link in another.
let editURL = "";

const headers = { "X-VL-CSRF": "1" };

async function adminCall(method, path, data) {
  const res = await env.api.fetch(`${env.base}/api/v1${path}`, { method, headers, data });
  assert.ok(res.ok(), `${method} ${path}: ${res.status()} ${await res.text()}`);
  return res.status() === 204 ? null : res.json();
}

/** Makes a date finding; gives {id, token}. */
async function makePoll(body) {
  return adminCall("POST", "/polls", { timezone: "Europe/Berlin", lang: "en", ...body });
}

async function publicCall(path, data) {
  const res = await env.api.post(`${env.base}/api/v1/public/${path}`, { data });
  return { status: res.status(), body: await res.json().catch(() => ({})) };
}

/** Casts votes through the public road once its start token is old enough; gives their ids and tokens. */
async function castVotes(poll, votes) {
  const opened = await publicCall(`polls/${poll.token}`, {});
  assert.equal(opened.status, 200);
  await new Promise((r) => setTimeout(r, 3100));
  const out = [];
  for (const v of votes) {
    const cast = await publicCall(`polls/${poll.token}/votes`, { started: opened.body.started, ...v });
    assert.equal(cast.status, 201, JSON.stringify(cast.body));
    out.push(cast.body);
  }
  return out;
}

const card = (page) => page.locator("#poll .vp-card");

/** Screenshots on both viewports and the accessibility check of the view shown now. */
async function view(page, name) {
  await shoot(page, name, "pollpage");
  await checkA11y(page, `date-finding page: ${name}`);
}

async function noViolations(page) {
  assert.deepEqual(await page.violations(), []);
}

before(async () => {
  env = await start("pollpage");
});

after(() => stop(env));

test("languages: the browser's, else the date finding's; a missing text in English", { timeout: 60000 }, async () => {
  const poll = await makePoll({ name: "Fête", lang: "fr", slots: [{ id: "t_a", date: "2027-03-01" }] });

  let page = await newPage(env, viewports.desktop, { locale: "de-DE" });
  await page.goto(`${env.base}/p/${poll.token}`);
  await page.getByRole("heading", { name: "Welche Termine passen Ihnen?" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
  assert.equal(await page.getByRole("button", { name: "Stimme abgeben" }).count(), 1);
  assert.equal(await page.title(), "Fête");
  await page.context().close();

  page = await newPage(env, viewports.desktop, { locale: "ja-JP" });
  await page.goto(`${env.base}/p/${poll.token}`);
  await page.getByRole("heading", { name: "Quelles dates vous conviennent ?" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "fr");
  await page.context().close();

  // The same page with one French text taken out of its table.
  page = await newPage(env, viewports.desktop, { locale: "ja-JP" });
  await page.route(/\/assets\/poll-[^/]+\.js$/, async (route) => {
    const res = await route.fetch();
    const body = await res.text();
    const cut = body.replace('datesTitle:"Quelles dates vous conviennent ?",', "");
    assert.notEqual(cut, body, "the French text was not found in the page script");
    await route.fulfill({ response: res, body: cut });
  });
  await page.goto(`${env.base}/p/${poll.token}`);
  await page.getByRole("heading", { name: "Which dates suit you?" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Envoyer mon vote" }).count(), 1);
  await noViolations(page);
  await page.context().close();
});

test("a vote: the calls, a resend after “too fast”, the thanks view and the edit link", { timeout: 90000 }, async () => {
  const poll = await makePoll({
    name: "Summer party",
    location: "Garden",
    description: "Bring a salad.",
    slots: [
      { id: "t_a", date: "2027-06-04", start: "18:00", end: "22:00" },
      { id: "t_b", date: "2027-06-05" },
    ],
    settings: { maybe: true, vote_until: "2027-06-01T12:00" },
  });
  const page = await newPage(env, { width: 500, height: 900 }, { permissions: ["clipboard-read", "clipboard-write"] });
  await page.context().addCookies([{ name: "vl_session", value: "not-for-this-page", url: env.base }]);
  const calls = [];
  page.on("request", async (req) => {
    if (!req.url().includes("/api/v1/public/")) return;
    calls.push({ url: req.url(), headers: await req.allHeaders(), body: req.postData() });
  });
  // The first vote is answered as too early, whatever the time a busy machine
  // took to get here; the next goes to the server.
  let early = true;
  await page.route(`${env.base}/api/v1/public/polls/${poll.token}/votes`, async (route) => {
    if (!early) return route.continue();
    early = false;
    await route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ error: "submitted too fast", code: "submission.tooFast" }) });
  });
  await page.clock.install();
  await page.goto(`${env.base}/p/${poll.token}?utm_source=News&utm_campaign=June`);
  await page.getByRole("heading", { name: "Summer party" }).waitFor();
  assert.equal(await page.locator("#poll").getAttribute("aria-busy"), "false");
  const facts = await page.locator(".vp-facts").innerText();
  assert.match(facts, /Location: Garden/);
  assert.match(facts, /Jun 4, 2027 – Jun 5, 2027/);
  assert.match(facts, /Vote until June 1 at 12:00 PM/);

  await page.getByRole("radiogroup", { name: /Friday, June 4, 2027/ }).getByRole("radio", { name: "Yes" }).check();
  await page.getByRole("radiogroup", { name: /Saturday, June 5, 2027/ }).getByRole("radio", { name: "Maybe" }).check();
  await page.getByRole("button", { name: "Send vote" }).click();
  // The refusal stands at its field, which is marked and has the focus.
  await page.getByText("Please enter your name.").waitFor();
  assert.equal(await page.getByLabel("Name").getAttribute("aria-invalid"), "true");
  assert.equal(await page.evaluate(() => (document.activeElement?.shadowRoot ?? document).activeElement?.id), "vp-name");
  assert.equal(await page.locator("#vp-name-error").innerText(), "Please enter your name.");
  await page.getByLabel("Name").fill("Ann");
  await page.getByLabel("E-mail").fill("not an address");
  await page.getByRole("button", { name: "Send vote" }).click();
  await page.getByText("Please enter a valid e-mail address.").waitFor();
  assert.equal(await page.getByLabel("E-mail").getAttribute("aria-invalid"), "true");
  assert.equal(await page.getByLabel("Name").getAttribute("aria-invalid"), null);
  await page.getByLabel("E-mail").fill("");
  assert.equal(await page.getByLabel("Remember my vote on this device").isChecked(), true);
  // The page's clock stands still from here until it is moved on.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.getByRole("button", { name: "Send vote" }).click();
  await page.getByRole("button", { name: "Sending …" }).waitFor();

  // Refused as too fast; the page waits three seconds of its own clock,
  // while the server's three seconds pass for real.
  const votes = () => calls.filter((c) => c.url.endsWith("/votes"));
  await new Promise((r) => setTimeout(r, 3200));
  assert.equal(votes().length, 1);
  assert.equal(early, false);
  await page.clock.runFor(3000);
  await page.getByRole("heading", { name: "Thank you, Ann!" }).waitFor({ timeout: 10000 });
  assert.equal(votes().length, 2);
  const sent = JSON.parse(votes()[1].body);
  assert.deepEqual(sent.answers, { t_a: "yes", t_b: "maybe" });
  assert.equal(sent.lang, "en");

  const link = await page.getByRole("textbox", { name: "Your personal link" }).inputValue();
  assert.match(link, new RegExp(`^${env.base}/p/v_[a-z2-7]{16}#[A-Za-z0-9_-]+$`));
  editURL = link;
  await page.getByRole("button", { name: "Copy" }).click();
  await page.getByRole("button", { name: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
  await page.clock.runFor(2100);
  await page.getByRole("button", { name: "Copy" }).waitFor();
  await page.clock.resume();
  const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), `vl-poll:${poll.token}`);
  assert.equal(stored.id, link.split("/p/")[1].split("#")[0]);
  assert.match(await page.locator(".vp-slot").first().innerText(), /Yes: 1 – you/);
  await view(page, "thanks");

  // Every call: JSON POST without cookie and referrer; the statistics context only on the first load.
  const loads = calls.filter((c) => c.url.endsWith(`/polls/${poll.token}`));
  assert.equal(loads.length, 2);
  assert.deepEqual(JSON.parse(loads[0].body).ctx, { d: "mobile", s: "", us: "News", uc: "June" });
  assert.equal(JSON.parse(loads[1].body).ctx, undefined);
  assert.ok(JSON.parse(loads[1].body).vote.token);
  for (const c of calls) {
    assert.equal(c.headers.cookie, undefined, c.url);
    assert.equal(c.headers.referer, undefined, c.url);
    assert.equal(c.headers["content-type"], "application/json", c.url);
  }

  // Back on the page later: the remembered vote, ready to change.
  await page.reload();
  await page.getByText("You have already voted as Ann. Change your answers below and save.").waitFor();
  assert.equal(await page.getByRole("radiogroup", { name: /Friday/ }).getByRole("radio", { name: "Yes" }).isChecked(), true);
  assert.equal(await page.getByRole("button", { name: "Save changes" }).count(), 1);

  // The vote deleted meanwhile: the page forgets it after its first load.
  await adminCall("DELETE", `/polls/${poll.id}/votes/${stored.id}`);
  await page.reload();
  await page.getByRole("button", { name: "Send vote" }).waitFor();
  assert.equal(await page.getByText("You have already voted").count(), 0);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), `vl-poll:${poll.token}`), null);
  assert.equal(await page.getByLabel("Remember my vote on this device").isChecked(), false);
  await view(page, "voting");
  await noViolations(page);

  const wide = await newPage(env, { width: 1280, height: 800 });
  const first = wide.waitForRequest((r) => r.url().endsWith(`/polls/${poll.token}`));
  await wide.goto(`${env.base}/p/${poll.token}`);
  assert.equal(JSON.parse((await first).postData()).ctx.d, "desktop");
  await wide.context().close();
  await page.context().close();
});

test("an edit link sends only its token and leaves the address bar", { timeout: 60000 }, async () => {
  const poll = await makePoll({ name: "Edit link", slots: [{ id: "t_a", date: "2027-01-01" }] });
  const [vote] = await castVotes(poll, [{ name: "Bo", answers: { t_a: "yes" } }]);
  const page = await newPage(env);
  const bodies = [];
  page.on("request", (req) => {
    if (req.url().includes("/api/v1/public/")) bodies.push({ url: req.url(), body: JSON.parse(req.postData()) });
  });
  await page.goto(`${env.base}/p/${vote.id}#${vote.token}`);
  await page.getByText("You have already voted as Bo. Change your answers below and save.").waitFor();
  assert.equal(page.url(), `${env.base}/p/${vote.id}`);
  assert.deepEqual(bodies, [{ url: `${env.base}/api/v1/public/votes/${vote.id}`, body: { token: vote.token } }]);
  assert.equal(await page.getByLabel("Name").inputValue(), "Bo");
  assert.equal(await page.getByRole("radio", { name: "Yes" }).isChecked(), true);
  assert.equal(await page.getByLabel("Remember my vote on this device").count(), 0);
  await page.context().close();

  // The link of a vote that was deleted.
  assert.ok(editURL, "needs the vote of the test before");
  const gone = await newPage(env);
  await gone.goto(editURL);
  await gone.getByText("This edit link is no longer valid.").waitFor();
  await gone.context().close();
});

test("a password: asked for, refused, and refused for good after ten wrong tries", { timeout: 60000 }, async () => {
  const poll = await makePoll({ name: "Board meeting", slots: [{ id: "t_a", date: "2027-02-01", start: "10:00" }] });
  await adminCall("PUT", `/polls/${poll.id}/password`, { password: "open sesame" });

  let page = await newPage(env);
  await page.goto(`${env.base}/p/${poll.token}`);
  await page.getByRole("heading", { name: "Password required" }).waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  await view(page, "password");
  // Empty: nothing is sent, the input has the focus.
  await page.getByRole("button", { name: "Open" }).click();
  assert.equal(await page.evaluate(() => document.querySelector("#poll").shadowRoot.activeElement?.id), "vp-password");
  assert.equal(await page.getByLabel("Password").getAttribute("maxlength"), "200");
  await page.getByLabel("Password").fill("wrong one");
  await page.getByRole("button", { name: "Open" }).click();
  await page.getByText("Wrong password.").waitFor();
  await page.getByLabel("Password").fill("open sesame");
  await page.getByRole("button", { name: "Open" }).click();
  await page.getByRole("heading", { name: "Board meeting" }).waitFor();
  await page.context().close();

  // Eight more wrong tries from the same address, and the tenth on the page.
  for (let i = 0; i < 8; i++) {
    assert.equal((await publicCall(`polls/${poll.token}`, { password: `nope ${i}` })).status, 401);
  }
  page = await newPage(env);
  await page.goto(`${env.base}/p/${poll.token}`);
  await page.getByLabel("Password").fill("still wrong");
  await page.getByRole("button", { name: "Open" }).click();
  await page.getByText("Wrong password.").waitFor();
  // The eleventh is refused even with the right password.
  await page.getByLabel("Password").fill("open sesame");
  await page.getByRole("button", { name: "Open" }).click();
  await page.getByText("Too many attempts – please try again later.").waitFor();
  assert.equal(await page.getByRole("heading", { name: "Password required" }).count(), 1);
  await noViolations(page);
  await page.context().close();
});

test("the best date, then the fixed one with its calendar file; days in another zone", { timeout: 60000 }, async () => {
  const poll = await makePoll({
    name: "Team dinner: March",
    timezone: "America/New_York",
    slots: [
      { id: "t_a", date: "2027-03-01", start: "19:00", end: "22:00" },
      { id: "t_b", date: "2027-03-02", start: "19:00", end: "22:00" },
    ],
    settings: { results_always: true },
  });
  await castVotes(
    poll,
    ["Ann", "Bo", "Cy"].map((name) => ({ name, answers: { t_a: "yes", t_b: "yes" } })),
  );
  // Honolulu is ten hours behind UTC: a day computed in the browser's zone would move back.
  const page = await newPage(env, viewports.desktop, { timezoneId: "Pacific/Honolulu", acceptDownloads: true });
  await page.goto(`${env.base}/p/${poll.token}`);
  await page.getByText("All times in America/New York").waitFor();
  assert.match(await page.locator(".vp-facts").innerText(), /Votes so far: 3/);
  const cards = page.locator(".vp-slot");
  assert.match(await cards.nth(0).innerText(), /Monday, March 1, 2027\s+7:00 PM – 10:00 PM\s+Most yes votes/);
  assert.equal(await cards.nth(1).getByText("Most yes votes").count(), 0);
  const second = await cards.nth(1).innerText();
  assert.match(second, /^Tuesday, March 2, 2027/);
  // The voters in the order the server lists them: the newest first, in one second any order.
  const [, names] = /Yes: 3 – (.*)/.exec(second);
  assert.deepEqual(names.split(", ").sort(), ["Ann", "Bo", "Cy"]);

  await adminCall("POST", `/polls/${poll.id}/fix`, { slot: "t_b" });
  await page.reload();
  await page.getByRole("heading", { name: "The date is fixed" }).waitFor();
  assert.equal(await page.getByText("Most yes votes").count(), 0);
  assert.equal(await cards.nth(1).getByText("Fixed date").count(), 1);
  assert.equal(await cards.nth(0).getByText("Fixed date").count(), 0);
  assert.equal(await page.getByText("Voting has ended.").count(), 0);
  await view(page, "fixed");
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Add to calendar" }).click()]);
  assert.equal(download.suggestedFilename(), "Team-dinner-March.ics");
  const ics = await new Promise((resolve, reject) => {
    download.createReadStream().then((s) => {
      let text = "";
      s.on("data", (c) => (text += c));
      s.on("end", () => resolve(text));
    }, reject);
  });
  assert.match(ics, /BEGIN:VCALENDAR/);
  // 19:00 in New York on 2 March is midnight UTC.
  assert.match(ics, /DTSTART:20270303T000000Z/);
  await noViolations(page);
  await page.context().close();
});

test("an attached form with a file: multipart, field errors, back to the dates", { timeout: 90000 }, async () => {
  const formID = await publish(env, "dinner-order", {
    settings: { usage: "poll" },
    steps: [
      {
        id: "s1",
        fields: [
          { id: "dish", type: "text", key: "dish", label: "Dish", required: true },
          { id: "doc", type: "file", key: "doc", label: "Menu card", accept: ".txt" },
        ],
      },
    ],
    thanks: { mode: "message" },
  });
  const poll = await makePoll({ name: "Dinner", slots: [{ id: "t_a", date: "2027-04-01" }], settings: { form: formID } });
  const page = await newPage(env, viewports.phone);
  let refused = false;
  const sent = [];
  await page.route(`${env.base}/api/v1/public/polls/${poll.token}/votes`, async (route) => {
    const req = route.request();
    sent.push({ type: req.headers()["content-type"], body: req.postDataBuffer().toString("latin1") });
    if (refused) return route.continue();
    refused = true;
    await route.fulfill({
      status: 422,
      contentType: "application/json",
      body: JSON.stringify({ error: "invalid", code: "submission.invalid", errors: [{ field: "dish", message: "Not on the menu." }] }),
    });
  });
  await page.goto(`${env.base}/p/${poll.token}`);
  await page.getByLabel("Name").fill("Dee");
  await page.getByRole("radio", { name: "Yes" }).check();
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("Dish").waitFor();
  assert.equal(await card(page).isVisible(), false);
  // Back from the form's first step: the dates again, as they were.
  await page.getByRole("button", { name: "Back" }).click();
  await page.getByLabel("Name").waitFor();
  assert.equal(await page.getByLabel("Name").inputValue(), "Dee");
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("Dish").fill("Soup");
  await page.getByLabel("Menu card").setInputFiles({ name: "menu.txt", mimeType: "text/plain", buffer: Buffer.from("soup, bread") });
  await page.getByText("Replace file").waitFor();
  await page.getByRole("button", { name: /Remove file/ }).waitFor();
  await view(page, "form");
  await page.getByRole("button", { name: "Submit" }).click();
  await page.getByText("Not on the menu.").waitFor();
  assert.equal(await page.getByLabel("Dish").getAttribute("aria-invalid"), "true");

  await page.getByLabel("Dish").fill("Salad");
  await page.getByRole("button", { name: "Submit" }).click();
  await page.getByRole("heading", { name: "Thank you, Dee!" }).waitFor({ timeout: 15000 });
  for (const s of sent) {
    assert.match(s.type, /^multipart\/form-data/);
    const vote = s.body.indexOf('name="vote"');
    const file = s.body.indexOf('name="file:doc"; filename="menu.txt"');
    assert.ok(vote >= 0 && file > vote, s.body.slice(0, 400));
  }
  const last = sent.at(-1).body;
  const json = JSON.parse(last.slice(last.indexOf("{"), last.indexOf("\r\n--")));
  assert.deepEqual(json.form, { answers: { dish: "Salad" }, keep: [] });

  // The stored answers come back with the vote; its file is kept unless replaced.
  await page.getByRole("button", { name: "Change my vote" }).click();
  await page.getByRole("button", { name: "Next" }).click();
  assert.equal(await page.getByLabel("Dish").inputValue(), "Salad");
  await page.getByText("menu.txt").waitFor();
  await noViolations(page);
  await page.context().close();
});

test("ended, closed, empty and unknown date findings", { timeout: 60000 }, async () => {
  const ended = await makePoll({ name: "Past", slots: [{ id: "t_a", date: "2027-05-01" }], settings: { vote_until: "2020-01-01T00:00" } });
  const closed = await makePoll({ name: "Shut", slots: [{ id: "t_a", date: "2027-05-01" }] });
  await adminCall("POST", `/polls/${closed.id}/close`);
  const empty = await makePoll({ name: "Nothing yet", description: "Dates follow.", slots: [] });
  const cases = [
    [ended, "ended", "Voting has ended."],
    [closed, "closed", "This date finding is closed."],
    [empty, "empty", "No dates have been proposed yet."],
    [{ token: "AAAAAAAAAAAAAAAAAAAAAA" }, "not-found", "This date finding does not exist (any more)."],
  ];
  const page = await newPage(env);
  for (const [poll, name, text] of cases) {
    await page.goto(`${env.base}/p/${poll.token}`);
    await page.getByText(text).waitFor();
    assert.equal(await page.locator("#poll").getAttribute("aria-busy"), "false");
    assert.equal(await page.getByRole("radio").count(), 0, name);
    assert.equal(await page.getByRole("button", { name: "Send vote" }).count(), 0, name);
    await view(page, name);
  }
  assert.equal(await page.locator(".vp-slot").count(), 0);
  await noViolations(page);
  await page.context().close();
});
