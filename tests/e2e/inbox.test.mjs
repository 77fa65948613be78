// Browser test of the inbox and the CSV export: two forms published through
// the API receive submissions through the public road as visitors send them,
// and a partial one is stored directly. The Inbox shows them newest first with
// the new ones marked and their number beside "Inbox" in the navigation;
// opening one marks it read, "mark all read" works for one form and for all,
// and the count follows each change without a reload. Then a form with many
// submissions is exported on its page over a slowed connection, so that the
// progress shows, and the saved file is checked. Every screen gets a
// screenshot and the accessibility check in light and dark.
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "inbox-e2e-setup-code";

let dataDir;
let context;
let page;
let base;
let violations;
let pageErrors;
let shot;
let screen;

/** The start of a visit: the form's data with its start time, as the form page fetches it. */
async function visit(key) {
  const res = await fetch(`${base}/api/v1/public/forms/${key}`);
  assert.equal(res.status, 200, `form ${key}`);
  return (await res.json()).started;
}

/** A submission as the form page sends it, from a visit started earlier. */
async function send(key, started, answers) {
  const fd = new FormData();
  fd.append("submission", JSON.stringify({ started, answers }));
  const res = await fetch(`${base}/api/v1/public/forms/${key}/submissions`, { method: "POST", body: fd });
  assert.ok(res.ok, `submit to ${key}: ${res.status} ${await res.text()}`);
}

/** The count beside "Inbox" in the navigation; 0 when none is shown. */
async function navCount() {
  const badge = page.getByRole("navigation", { name: "Areas" }).locator(".nav-count");
  if ((await badge.count()) === 0) return 0;
  return Number((await badge.textContent()).replace(/\D/g, ""));
}

async function waitNavCount(n) {
  await page.waitForFunction((want) => {
    const el = document.querySelector("#nav .nav-count");
    return (el ? Number(el.textContent.replace(/\D/g, "")) : 0) === want;
  }, n);
}

function definition(title) {
  return {
    steps: [
      {
        id: "s1",
        title,
        fields: [
          { id: "name", type: "text", key: "name", label: "Name" },
          { id: "email", type: "email", key: "email", label: "E-mail" },
          {
            id: "topics",
            type: "checkboxes",
            key: "topics",
            label: "Topics",
            options: [
              { value: "pricing", label: "Pricing" },
              { value: "support", label: "Support" },
            ],
          },
        ],
      },
    ],
    thanks: { mode: "message" },
  };
}

let contact;
let survey;
let bulk;

before(async () => {
  ({ base, dataDir } = await startServer("inbox", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("inbox", { acceptDownloads: true }));
  ({ shot, screen } = screenshots(page, "inbox"));
  await setupAccount(context, base, setupCode);
  // Only what arrives after the account was made is new for it.
  await new Promise((r) => setTimeout(r, 1100));

  for (const [name, key] of [["Contact", "contact"], ["Survey", "survey"], ["Bulk import", "bulk"]]) {
    const f = await api(context, base, "POST", "/forms", { name, key, draft: definition(name) });
    await api(context, base, "POST", `/forms/${f.id}/publish`, { base_updated_at: f.draft_updated_at });
  }
  const forms = await api(context, base, "GET", "/forms");
  [contact, survey, bulk] = ["contact", "survey", "bulk"].map((k) => forms.find((f) => f.key === k));

  // Four visitors; the form road wants a few seconds between start and send.
  const starts = [await visit("contact"), await visit("contact"), await visit("survey"), await visit("contact")];
  await new Promise((r) => setTimeout(r, 3100));
  await send("contact", starts[0], { name: "Ann Example", email: "ann@example.org", topics: ["pricing"] });
  await send("contact", starts[1], { name: "Bo Builder", email: "bo@example.org", topics: ["pricing", "support"] });
  await send("survey", starts[2], { name: "Cy Survey", email: "cy@example.org" });
  await send("contact", starts[3], { name: "=1+1", email: "dee@example.org" });
  // A visitor who stopped half-way: listed, never new.
  sql(
    dataDir,
    "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, updated_at) " +
      "VALUES ('s_partialpartial22', ?, 1, 'partial', '{\"name\":\"Half Way\"}', '{}', strftime('%s','now') - 60, strftime('%s','now') - 60)",
    contact.id,
  );
  // Many submissions of the third form, for an export that takes a moment.
  sql(
    dataDir,
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) " +
      "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, updated_at) " +
      "SELECT printf('s_bulk%012d', i), ?, 1, 'complete', " +
      "json_object('name', 'Person ' || i, 'email', 'person' || i || '@example.org', 'topics', json_array('pricing','support')), " +
      "'{\"utm\":{\"source\":\"import\"}}', strftime('%s','now') - 86400 - i, strftime('%s','now') - 86400 - i FROM n",
    bulk.id,
  );
  // A visitor's text that looks like a file answer: its address is theirs, not
  // the instance's. The real file address of this submission names another host.
  sql(
    dataDir,
    "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, updated_at) " +
      "VALUES ('s_linklinklinklin2', ?, 1, 'complete', ?, '{}', strftime('%s','now') - 30, strftime('%s','now') - 30)",
    contact.id,
    JSON.stringify({
      name: "Eve Links",
      link: { url: "data:text/html,<script>alert(1)</script>", name: "Click me" },
      other: { url: "http://127.0.0.1:1/api/v1/submissions/s_bbbbbbbbbbbbbbbb/files/f_cccccccccccccccc", name: "not yours.pdf" },
      cv: { url: "http://forms.example.org/api/v1/submissions/s_linklinklinklin2/files/f_dddddddddddddddd", name: "cv.pdf" },
    }),
  );
  // They were read before; only the four above are new for the account.
  await api(context, base, "POST", "/submissions/read", { all: true, form: bulk.id });
  await api(context, base, "POST", "/submissions/read", { ids: ["s_linklinklinklin2"] });
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("inbox: new submissions marked and counted, opened ones read, mark all read per form and for all", { timeout: 120000 }, async () => {
  try {
    await page.goto(base + "/#/inbox");
    await page.getByRole("heading", { level: 1, name: "Inbox" }).waitFor();
    await page.getByText("4 new submissions across all forms.").waitFor();
    await waitNavCount(4);

    const rows = page.locator("tbody .inbox-row");
    assert.equal(await rows.count(), 50, "a page of fifty");
    // Newest first: the last sent on top, the partial one among them but not new.
    const first = await rows.nth(0).innerText();
    assert.match(first, /New/);
    // The answers in the form's order: name, then e-mail.
    assert.match(first, /=1\+1 · dee@example\.org/);
    const partial = page.locator("tbody .inbox-row", { hasText: "Half Way" });
    assert.match(await partial.innerText(), /Partial/);
    assert.doesNotMatch(await partial.innerText(), /New/);
    assert.equal(await page.locator("tbody .inbox-row.is-new").count(), 4);
    await screen("01-inbox");

    // Opening one shows its answers and marks it read; the count follows.
    await page.getByRole("button", { name: /Bo Builder/ }).click();
    const detail = page.locator(".inbox-detail");
    // Labels and order of the form version; choices by their option labels.
    await detail.getByText("Pricing, Support").waitFor();
    assert.deepEqual(await detail.locator("dt").allInnerTexts(), ["Name", "E-mail", "Topics"]);
    await waitNavCount(3);
    await page.getByText("3 new submissions across all forms.").waitFor();
    assert.equal(await page.locator("tbody .inbox-row.is-new").count(), 3);
    await screen("02-opened");

    // Only this submission's own files are links, and to this instance.
    await page.getByRole("button", { name: /Eve Links/ }).click();
    const eve = page.locator(".inbox-detail", { hasText: "Click me" });
    await eve.waitFor();
    assert.deepEqual(
      await eve.locator("a[download]").evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")])),
      [["cv.pdf", "/api/v1/submissions/s_linklinklinklin2/files/f_dddddddddddddddd"]],
    );
    await eve.getByText("not yours.pdf").waitFor();
    await page.getByRole("button", { name: /Eve Links/ }).click();

    // One form: only its submissions; mark all of it read, the survey stays new.
    await page.getByLabel("Form", { exact: true }).selectOption({ label: "Contact" });
    await page.getByRole("button", { name: "Mark all of “Contact” read" }).click();
    await page.getByText("All submissions of “Contact” marked read.").waitFor();
    await waitNavCount(1);
    await page.getByText("1 new submission across all forms.").waitFor();
    // The list is read again after the marking: its rows follow the message.
    await page.waitForFunction(() => document.querySelectorAll("tbody .inbox-row.is-new").length === 0);

    // Only the new ones, of all forms.
    await page.getByLabel("Form", { exact: true }).selectOption({ label: "All forms" });
    await page.getByLabel("Only new").check();
    // "Cy Survey" is in the unfiltered list too: wait for the filtered one.
    await page.waitForFunction(() => document.querySelectorAll("tbody .inbox-row").length === 1);
    await page.locator("tbody .inbox-row", { hasText: "Cy Survey" }).waitFor();
    assert.equal(await rows.count(), 1);
    await page.getByRole("radio", { name: "Dark" }).check();
    await screen("03-only-new-dark");
    await page.getByRole("radio", { name: "Light" }).check();

    await page.getByRole("button", { name: "Mark all read" }).click();
    await page.getByText("No new submissions.").waitFor();
    await waitNavCount(0);
    assert.equal(await navCount(), 0);
    await screen("04-all-read");

    assert.deepEqual(violations, [], "no content security policy violation");
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

test("export: a large CSV shows its progress and is saved under the form's key and date", { timeout: 120000 }, async () => {
  try {
    await page.goto(`${base}/#/forms/${bulk.id}`);
    await page.getByRole("heading", { level: 1, name: "Bulk import" }).waitFor();
    // A slow line, so that the download takes long enough to be watched.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", {
      offline: false,
      latency: 0,
      downloadThroughput: 1_000_000,
      uploadThroughput: -1,
    });
    const saved = page.waitForEvent("download", { timeout: 60000 });
    await page.getByRole("button", { name: "Export CSV" }).click();
    await page.getByText(/Downloading… \d+%/).waitFor();
    const bar = page.getByRole("progressbar", { name: "Export progress" });
    assert.ok(Number(await bar.getAttribute("value")) < 100);
    await screen("05-export-progress");
    const download = await saved;
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

    assert.match(download.suggestedFilename(), /^bulk-\d{4}-\d{2}-\d{2}\.csv$/);
    const text = readFileSync(await download.path(), "utf8");
    assert.ok(text.startsWith("\ufeffsubmission.id,submission.created_at,submission.status,form.version,name,email,topics,"));
    const lines = text.split("\n");
    assert.equal(lines.length, 40002, "the header, every submission and the final line feed");
    assert.match(lines[1], /^s_bulk000000000001,\S+Z,complete,1,Person 1,person1@example\.org,"pricing, support",import,/);
    await page.getByRole("status").filter({ hasText: "Downloading" }).waitFor({ state: "detached" });

    assert.deepEqual(violations, [], "no content security policy violation");
    assert.deepEqual(pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});
