// Browser test of the statistics: two forms made and one published through the
// API, then start and event beacons sent to the public routes as a form page
// sends them (text/plain, with device, website and campaign), so that the
// server counts real numbers. Then the Statistics area is opened: the sums, the
// chart with its words and table of days, the breakdowns, one form with its
// funnel, a dimension filter, a range refused on the page and one refused by
// the server; then the form's own numbers on its page. Every screen gets a
// screenshot and the accessibility check in light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, startServer, stopAll } from "./harness.mjs";

const setupCode = "stats-e2e-setup-code";

let context;
let page;
let base;
let violations;
let pageErrors;
let shot;
let screen;

/** A beacon as the form page sends it: no cookies, a text/plain body. */
async function beacon(key, kind, body) {
  const res = await fetch(`${base}/api/v1/public/forms/${key}/${kind}`, {
    method: "POST",
    headers: { "Content-Type": "text/plain;charset=UTF-8" },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 204, `${kind} beacon`);
}

/** The number a tile of the sums shows. */
async function tile(label) {
  const text = await page.locator(".stat-tile", { has: page.locator("dt", { hasText: label }) }).locator(".stat-number").textContent();
  return Number(text.replace(/,/g, ""));
}

/** The cells of the row that a table's row header names, as texts. */
async function row(table, header) {
  const r = table.locator("tr", { has: page.getByRole("rowheader", { name: header, exact: true }) });
  return (await r.locator("td").allTextContents()).map((t) => t.trim());
}

const definition = {
  steps: [
    {
      id: "contact",
      title: "Contact",
      fields: [
        { id: "email", type: "email", key: "email", label: "E-mail" },
        { id: "phone", type: "tel", key: "phone", label: "Phone" },
        { id: "note", type: "html", text: "<p>We answer within a day.</p>" },
      ],
    },
    {
      id: "details",
      title: "Details",
      fields: [{ id: "message", type: "textarea", key: "message", label: "Message" }],
    },
  ],
};

let form;
let other;

before(async () => {
  ({ base } = await startServer("stats", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("stats"));
  ({ shot, screen } = screenshots(page, "stats"));
  await setupAccount(context, base, setupCode);

  form = await api(context, base, "POST", "/forms", { name: "Contact form", key: "contact", draft: definition });
  form = await api(context, base, "POST", `/forms/${form.id}/publish`, {});
  assert.equal(form.version, 1);
  other = await api(context, base, "POST", "/forms", { name: "Survey", key: "survey", draft: definition });

  // Three visitors start: two on phones on a shop's page from a newsletter, one
  // on the hosted page at a desktop. Two pass the first step; the html block and
  // an unknown step are sent too and must not count.
  const phone = { d: "mobile", s: "shop.example.org", us: "newsletter", uc: "spring" };
  const desk = { d: "desktop" };
  for (const ctx of [phone, phone, desk]) {
    await beacon("contact", "start", { version: 1, ctx });
    await beacon("contact", "event", { e: "step", id: "contact", version: 1, ctx });
    await beacon("contact", "event", { e: "field", id: "email", version: 1, ctx });
  }
  for (const ctx of [phone, desk]) {
    await beacon("contact", "event", { e: "done", id: "contact", version: 1, ctx });
    await beacon("contact", "event", { e: "step", id: "details", version: 1, ctx });
  }
  await beacon("contact", "event", { e: "field", id: "phone", version: 1, ctx: desk });
  await beacon("contact", "event", { e: "step", id: "nowhere", version: 1, ctx: desk });
  // A form that was never published counts nothing.
  await beacon("survey", "start", { version: 1, ctx: desk });

  // Counts may reach the database a moment after their beacons were answered.
  const deadline = Date.now() + 15000;
  let starts = 0;
  while (Date.now() < deadline) {
    starts = (await api(context, base, "GET", "/stats")).totals.starts;
    if (starts >= 3) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.equal(starts, 3, "the server counted the three starts");
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("statistics: sums, chart, breakdowns, funnel, filters, ranges, and a form's own numbers", { timeout: 120000 }, async () => {
  try {
    await page.goto(base + "/#/statistics");
    await page.getByRole("heading", { level: 1, name: "Statistics" }).waitFor();
    await page.locator(".stat-tile").first().waitFor();
    assert.equal(await tile("Starts"), 3);

    // Every form is listed, the one without counters too.
    const forms = page.getByRole("region", { name: "Forms" }).getByRole("table");
    assert.deepEqual((await row(forms, "Contact form contact")).slice(1, 2), ["3"]);
    assert.deepEqual((await row(forms, "Survey survey")).slice(0, 4), ["0", "0", "0", "0"]);

    // The chart is drawn, and said in words; its table has today's row.
    await page.locator(".chart-plot canvas").first().waitFor();
    const caption = await page.locator(".chart-summary").textContent();
    assert.match(caption, /^30 days from .*: 0 views, 3 starts and 0 completions\.( Most starts on .*)?$/);
    await page.getByText("Numbers per day").click();
    const days = page.locator(".chart-table table");
    assert.equal(await days.locator("tbody tr").count(), 30);
    assert.deepEqual((await days.locator("tbody tr").last().locator("td").allTextContents()).slice(0, 3), ["0", "3", "0"]);

    const devices = page.getByRole("region", { name: "Devices" }).getByRole("table");
    assert.deepEqual((await row(devices, "Mobile")).slice(1, 2), ["2"]);
    assert.deepEqual((await row(devices, "Desktop")).slice(1, 2), ["1"]);
    const sites = page.getByRole("region", { name: "Websites" }).getByRole("table");
    assert.deepEqual((await row(sites, "shop.example.org")).slice(1, 2), ["2"]);
    assert.deepEqual((await row(sites, "Hosted form page")).slice(1, 2), ["1"]);
    await page.getByRole("region", { name: "Campaigns" }).getByRole("rowheader", { name: "spring" }).waitFor();
    await screen("01-all-forms");

    // One form: its funnel by step and field, without the html block.
    await page.getByLabel("Form", { exact: true }).selectOption({ label: "Contact form" });
    const funnel = page.getByRole("region", { name: "Funnel" });
    await funnel.getByText("Steps of version 1").waitFor();
    assert.match(page.url(), /#\/statistics\?form=\d+$/);
    const steps = funnel.getByRole("table");
    assert.deepEqual(await row(steps, "Contact"), ["3", "2 (67%)", ""]);
    assert.deepEqual(await row(steps, "E-mail"), ["", "", "3 (100%)"]);
    assert.deepEqual(await row(steps, "Phone"), ["", "", "1 (33%)"]);
    assert.deepEqual(await row(steps, "Details"), ["2", "0 (0%)", ""]);
    assert.deepEqual(await row(steps, "Message"), ["", "", "0 (0%)"]);
    assert.equal(await steps.getByRole("rowheader", { name: "note" }).count(), 0, "html blocks have no row");
    await page.getByRole("region", { name: "Versions" }).getByRole("rowheader", { name: "Version 1" }).waitFor();
    await screen("02-one-form-funnel");

    // A dimension filter narrows every figure.
    await page.getByLabel("Device", { exact: true }).selectOption({ label: "Mobile" });
    await page.waitForURL(/device=mobile/);
    await funnel.getByRole("rowheader", { name: "Contact" }).waitFor();
    await page.waitForFunction(() => !document.querySelector(".stats-results.is-loading"));
    assert.equal(await tile("Starts"), 2);
    assert.deepEqual((await row(steps, "Contact")).slice(0, 1), ["2"]);
    await page.getByRole("button", { name: "Clear filters" }).waitFor();
    await page.getByRole("radio", { name: "Dark" }).check();
    await screen("03-filtered-dark");
    await page.getByRole("radio", { name: "Light" }).check();

    // A range whose end lies before its start is caught before it is sent.
    await page.getByLabel("From", { exact: true }).fill("2026-03-10");
    await page.getByLabel("To", { exact: true }).fill("2026-03-01");
    await page.getByRole("button", { name: "Show", exact: true }).click();
    await page.getByText("The last day lies before the first.").waitFor();
    assert.equal(await page.getByLabel("To", { exact: true }).getAttribute("aria-invalid"), "true");
    await screen("04-range-caught");

    // One that arrives by the address is the server's to refuse, in its words.
    await page.goto(`${base}/#/statistics?from=2026-02-30&to=2026-03-05`);
    await page.reload();
    await page
      .getByRole("alert")
      .getByText("The date range cannot be shown", { exact: false })
      .waitFor();
    assert.equal(await page.locator(".stat-tile").count(), 0, "no numbers under a refused range");
    await screen("05-range-refused");

    // A preset range is one click and shows numbers again.
    await page.getByRole("button", { name: "Last 7 days" }).click();
    await page.locator(".stat-tile").first().waitFor();
    assert.equal(await page.getByRole("button", { name: "Last 7 days" }).getAttribute("aria-pressed"), "true");
    assert.equal(await tile("Starts"), 3);
    assert.equal(await page.locator(".chart-table tbody tr").count(), 7);

    // The form's own numbers on its page.
    await page.goto(`${base}/#/forms/${form.id}`);
    await page.getByRole("heading", { level: 1, name: "Contact form" }).waitFor();
    const numbers = page.getByRole("region", { name: "Numbers" });
    await numbers.getByText("In these 30 days: 0 views, 3 starts, 0 completions and 0 partial saves.").waitFor();
    await numbers.locator(".chart-plot canvas").first().waitFor();
    await numbers.getByLabel("Period").selectOption({ label: "Last 7 days" });
    await numbers.getByText("In these 7 days:", { exact: false }).waitFor();
    await screen("06-form-numbers");
    await numbers.getByRole("link", { name: "Funnel and breakdowns" }).click();
    await page.getByRole("region", { name: "Funnel" }).getByText("Steps of version 1").waitFor();
    assert.match(page.url(), /#\/statistics\?form=\d+&from=\d{4}-\d{2}-\d{2}&to=\d{4}-\d{2}-\d{2}$/);

    // The unpublished form's page says why it has no numbers.
    await page.goto(`${base}/#/forms/${other.id}`);
    await page.getByRole("region", { name: "Numbers" }).getByText("once the form is published", { exact: false }).waitFor();
    await page.getByRole("radio", { name: "Dark" }).check();
    await screen("07-unpublished-form-dark");

    assert.deepEqual(violations, [], "no content security policy violation");
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});
