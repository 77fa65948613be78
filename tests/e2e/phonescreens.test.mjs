// Browser test of every screen at phone width over the example data: each
// admin screen, list and editor, and each public page, at 390×844, where the
// document may never be wider than the screen (tables scroll inside their own
// box or become stacked rows). Every screen gets a screenshot and the
// accessibility check. On the desktop the votes of a date finding keep the
// time of voting and Delete within their box.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, endSession, startSession } from "./harness.mjs";

const setupCode = "phonescreens-e2e-setup-code";

let base;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;
let session;
let data;

before(async () => {
  session = await startSession("phonescreens", {
    setupCode,
    viewport: { width: 390, height: 844 },
    mask: () => [page.locator("td > span[title], dd > span[title], .token-prefix, [data-secret]")],
    account: true,
    demo: true,
  });
  ({ base, context, page, violations, pageErrors, shot, screen } = session);
  const [forms, flows, polls, booking, types, themes] = await Promise.all(
    ["/forms", "/flows", "/polls", "/booking-pages", "/field-types", "/themes"].map((p) => api(context, base, "GET", p)),
  );
  data = { forms, flows, polls, booking, types, themes };
});

after(() => endSession(session));

/** The items of a list answer, whichever member holds them. */
function items(answer) {
  if (Array.isArray(answer)) return answer;
  const list = Object.values(answer ?? {}).find(Array.isArray);
  return list ?? [];
}

/** How much wider than the screen the page is; 0 when it fits. */
async function overflow() {
  return page.evaluate(() => Math.max(0, document.documentElement.scrollWidth - document.documentElement.clientWidth));
}

/** Opens the admin view, waits until it has drawn its data, and checks that it fits. */
async function visit(hash, file, ready) {
  await page.goto(`${base}/#${hash}`);
  await page.locator(".main h1").first().waitFor();
  await page.waitForLoadState("networkidle");
  await page.locator(".main .loading").first().waitFor({ state: "detached", timeout: 10000 }).catch(() => {});
  if (ready) await ready();
  const over = await overflow();
  assert.equal(over, 0, `${hash}: the page is ${over} px wider than the 390 px screen`);
  await screen(file);
}

test("phone: every admin screen over the example data fits 390 px", { timeout: 600000 }, async () => {
  try {
    const form = items(data.forms).find((f) => f.version > 0 && f.usage !== "poll") ?? items(data.forms)[0];
    const flow = items(data.flows)[0];
    const poll = items(data.polls)[0];
    const pages = items(data.booking);
    const fixed = pages.find((p) => (p.types ?? []).some((t) => t.source === "fixed")) ?? pages[0];
    const type = items(data.types)[0];
    const theme = items(data.themes)[0];
    assert.ok(form && flow && poll && fixed && type && theme, "the example data has one of each");

    const screens = [
      ["/submissions", "s01-submissions"],
      [`/submissions/${form.id}`, "s02-submission-list"],
      ["/inbox", "s03-inbox"],
      ["/forms", "s04-forms"],
      [`/forms/${form.id}`, "s05-form"],
      ["/statistics", "s06-statistics"],
      [`/statistics?form=${form.id}`, "s07-statistics-form"],
      ["/statistics/scheduling?kind=booking", "s08-statistics-booking"],
      ["/statistics/scheduling?kind=poll", "s09-statistics-polls"],
      ["/workflows", "s10-workflows"],
      [`/workflows/${flow.id}`, "s11-workflow"],
      ["/flow-nodes", "s12-custom-nodes"],
      ["/connections", "s13-connections"],
      ["/polls", "s14-polls"],
      [`/polls/${poll.id}`, "s15-poll"],
      [`/polls/${poll.id}/votes`, "s16-poll-votes"],
      ["/polls/deletions", "s17-poll-deletions"],
      ["/booking", "s18-booking-pages"],
      [`/booking/${fixed.id}`, "s19-booking-page"],
      [`/booking/${fixed.id}/bookings`, "s20-bookings"],
      ["/design/field-types", "s21-field-types"],
      [`/design/field-types/${type.id}`, "s22-field-type"],
      ["/design/themes", "s23-themes"],
      [`/design/themes/${theme.id}`, "s24-theme"],
      ["/design/fonts", "s25-fonts"],
      ["/design/files", "s26-files"],
      ["/settings/accounts", "s27-accounts"],
      ["/settings/tokens", "s28-tokens"],
      ["/settings/sso", "s29-sign-in-providers"],
      ["/settings/mail", "s30-mail"],
      ["/settings/remotes", "s31-remotes"],
      ["/settings/backup", "s32-backup"],
      ["/settings/system", "s33-system"],
      ["/manual", "s34-manual"],
      ["/account", "s35-account"],
    ];
    const failures = [];
    for (const [hash, file] of screens) {
      try {
        await visit(hash, file);
      } catch (e) {
        failures.push(String(e.message ?? e).split("\n").slice(0, 6).join("\n"));
      }
    }
    assert.deepEqual(failures, [], "every screen fits and passes the check");

    // Words: the example data was written through a token, named in the admin's quotes;
    // the bookings list names deletions still to come as planned.
    await page.goto(`${base}/#/forms`);
    await page.getByText("by token “", { exact: false }).first().waitFor();
    assert.equal(await page.getByText("„").count(), 0, "no German quotation marks in the English admin");
    await page.goto(`${base}/#/booking/${fixed.id}/bookings`);
    await page.locator(".main h1").first().waitFor();
    assert.equal(await page.getByText("Deleted on").count(), 0);
    assert.deepEqual(violations, [], "no content security policy violation");
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

test("phone: every public page of the example data fits 390 px", { timeout: 300000 }, async () => {
  try {
    const form = items(data.forms).find((f) => f.version > 0 && f.usage !== "poll");
    const poll = items(data.polls)[0];
    const booking = items(data.booking)[0];
    const publicPages = [
      [`/f/${form.key}`, "p01-form"],
      [`/p/${poll.token}`, "p02-poll"],
      [`/b/${booking.key}`, "p03-booking"],
      ["/b/no-such-page", "p04-booking-missing"],
      ["/p/no-such-token", "p05-poll-missing"],
    ];
    const failures = [];
    for (const [path, file] of publicPages) {
      try {
        await page.goto(base + path);
        // Until the page has drawn what it read.
        await page.waitForFunction(() => document.querySelector("main")?.getAttribute("aria-busy") === "false", null, { timeout: 10000 }).catch(() => {});
        await page.waitForTimeout(300);
        const over = await overflow();
        assert.equal(over, 0, `${path}: the page is ${over} px wider than the 390 px screen`);
        await screen(file);
      } catch (e) {
        failures.push(String(e.message ?? e).split("\n").slice(0, 6).join("\n"));
      }
    }
    assert.deepEqual(failures, [], "every public page fits and passes the check");

    // A page that does not exist speaks the visitor's language in its title and lang.
    await context.addInitScript(() => Object.defineProperty(navigator, "languages", { get: () => ["de-DE", "de"] }));
    for (const [path, title] of [
      ["/b/no-such-page", "Termin buchen"],
      ["/p/no-such-token", "Terminfindung"],
    ]) {
      await page.goto(base + path);
      await page.waitForFunction(() => document.documentElement.lang === "de");
      assert.equal(await page.title(), title, path);
    }
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

test("desktop: the votes of a date finding show the time of voting and Delete without scrolling", { timeout: 120000 }, async () => {
  try {
    await page.setViewportSize({ width: 1280, height: 800 });
    const polls = items(data.polls);
    // The finding with the most dates among those with votes.
    const poll = polls.filter((p) => p.votes > 0).sort((a, b) => b.slots.length - a.slots.length)[0];
    await page.goto(`${base}/#/polls/${poll.id}/votes`);
    const region = page.getByRole("region", { name: "Votes by date" });
    await region.getByRole("row", { name: /Sums/ }).waitFor();
    const { scroll, width } = await region.evaluate((el) => ({ scroll: el.scrollWidth, width: el.clientWidth }));
    assert.ok(scroll <= width + 1, `the votes table is ${scroll} px wide in its ${width} px box`);
    await screen("d01-poll-votes");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});
