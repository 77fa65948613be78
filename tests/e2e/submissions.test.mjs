// Browser test of a form's submissions: a form with a picture upload is made
// and published through the API, then three visitors send it through the
// public road as a form page does (one with a PNG, from a page with campaign
// values) and a fourth saves only its first step. Then the Submissions area is
// opened: the forms to choose from, the list with search, state and date
// filters, one submission with its answers by label, its picture shown inline
// and its meta data, deletion of that one and of two selected in the list,
// and the deletion log. Every screen gets a screenshot and the accessibility
// check in light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, startServer, stopAll } from "./harness.mjs";

const setupCode = "submissions-e2e-setup-code";

let context;
let page;
let base;
let violations;
let pageErrors;
let shot;
let screen;

/** A submission as a form page sends it: multipart, the JSON part first, then the files. */
async function send(body, files = {}) {
  const fd = new FormData();
  fd.append("submission", JSON.stringify(body));
  for (const [field, [name, bytes, type]] of Object.entries(files)) {
    fd.append(`file:${field}`, new Blob([bytes], { type }), name);
  }
  const res = await fetch(`${base}/api/v1/public/forms/apply/submissions`, { method: "POST", body: fd });
  const text = await res.text();
  assert.equal(res.status, 201, text);
  return JSON.parse(text);
}

/** The rows of the submissions table's body. */
function rows() {
  return page.locator(".sub-table tbody tr");
}

async function waitForRows(n) {
  await page.waitForFunction(
    (want) => {
      const table = document.querySelector(".sub-table");
      return table && !table.closest("[aria-busy=true]") && table.querySelectorAll("tbody tr:not(.skeleton-row)").length === want;
    },
    n,
  );
}

const definition = {
  settings: { partial: true, resume_link: true },
  steps: [
    {
      id: "about",
      title: "About you",
      fields: [
        { id: "name", type: "text", key: "name", label: "Full name", required: true },
        { id: "mail", type: "email", key: "contact.email", label: "E-mail" },
        { id: "ref", type: "hidden", key: "ref" },
      ],
    },
    {
      id: "more",
      title: "More",
      fields: [
        { id: "photo", type: "file", key: "photo", label: "Photo" },
        { id: "why", type: "textarea", key: "why", label: "Why you?" },
      ],
    },
  ],
};

// A 2×2 PNG: red and green above blue and white.
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAAMIM/4EAAB/uBfsL2WiLAAAAAElFTkSuQmCC",
  "base64",
);

before(async () => {
  ({ base } = await startServer("submissions", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("submissions"));
  ({ shot, screen } = screenshots(page, "submissions"));
  await setupAccount(context, base, setupCode);

  const form = await api(context, base, "POST", "/forms", { name: "Application", key: "apply", draft: definition });
  await api(context, base, "POST", `/forms/${form.id}/publish`, {});

  const fetched = await (await fetch(`${base}/api/v1/public/forms/apply`)).json();
  // A partial save may come at once; the final ones wait the minimum time.
  const saved = await send({ started: fetched.started, partial: true, step: 0, answers: { name: "Dora Partial" } });
  assert.match(saved.token, /./);
  await new Promise((r) => setTimeout(r, 3100));
  await send({ started: fetched.started, answers: { name: "Anna Alpha", mail: "anna@example.org", why: "Alpha" } });
  await send(
    {
      started: fetched.started,
      answers: { name: "Berta Bild", mail: "berta@example.org", why: "Pictures\nof all kinds" },
      hidden: { ref: "flyer-7" },
      page: "https://shop.example.org/jobs?utm_source=newsletter&utm_campaign=spring&x=1",
      utm: { utm_source: "newsletter", utm_campaign: "spring" },
    },
    { photo: ["berta ä.png", png, "image/png"] },
  );
  await send({ started: fetched.started, answers: { name: "Carl Cee" } });
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("submissions: choose a form, filter the list, read one with its picture, delete, and the deletion log", { timeout: 120000 }, async () => {
  // The forms to choose from, with their counts.
  await page.goto(base + "/#/submissions");
  await page.getByRole("heading", { level: 1, name: "Submissions" }).waitFor();
  const choice = page.getByRole("row", { name: /Application/ });
  await choice.waitFor();
  assert.match(await choice.textContent(), /4/);
  await screen("01-forms");

  // The list: newest first, the partial save marked.
  await page.getByRole("link", { name: "Application" }).click();
  await page.getByRole("heading", { level: 1, name: "Submissions of “Application”" }).waitFor();
  await waitForRows(4);
  assert.match(await rows().first().textContent(), /Carl Cee/);
  assert.match(await page.locator(".sub-range").textContent(), /1–4 of 4/);
  assert.equal(await page.locator(".sub-table .badge", { hasText: "Partial" }).count(), 1);
  await screen("02-list");

  // Search, state and date range, each kept in the address.
  await page.getByLabel("Search", { exact: true }).fill("Berta");
  await page.getByRole("button", { name: "Show" }).click();
  await waitForRows(1);
  assert.match(page.url(), /q=Berta/);
  await page.getByRole("button", { name: "Clear" }).click();
  await waitForRows(4);
  await page.getByLabel("State", { exact: true }).selectOption("partial");
  await page.getByRole("button", { name: "Show" }).click();
  await waitForRows(1);
  assert.match(await rows().first().textContent(), /Dora Partial/);
  await page.getByRole("button", { name: "Clear" }).click();
  await waitForRows(4);
  await page.getByLabel("From", { exact: true }).fill("2020-01-01");
  await page.getByLabel("To", { exact: true }).fill("2020-01-31");
  await page.getByRole("button", { name: "Show" }).click();
  await page.getByText("No submissions match this filter.").waitFor();
  await screen("03-filtered-empty");
  await page.getByRole("button", { name: "Clear" }).click();
  await waitForRows(4);

  // One submission: answers by label in the form's order, the picture inline,
  // and where it came from.
  await page.locator(".sub-table tr", { hasText: "Berta Bild" }).getByRole("link").first().click();
  await page.getByRole("heading", { level: 1, name: "Submission" }).waitFor();
  const answers = page.locator(".sub-answers");
  await answers.getByText("Berta Bild").waitFor();
  assert.deepEqual(
    (await answers.locator("dt").allTextContents()).map((t) => t.trim()),
    ["Full name", "E-mail", "Photo", "Why you?"],
  );
  const preview = page.getByRole("img", { name: "Preview of berta ä.png" }).first();
  await preview.waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll(".sub-preview")].every((i) => i.complete && i.naturalWidth === 2));
  const download = page.getByRole("link", { name: "berta ä.png" }).first();
  assert.match(await download.getAttribute("href"), /\/api\/v1\/submissions\/s_[a-z2-7]{16}\/files\/f_[a-z2-7]{16}$/);
  const details = page.locator("section", { has: page.getByRole("heading", { name: "Details" }) });
  assert.match(await details.textContent(), /shop\.example\.org\/jobs\?utm_campaign=spring&utm_source=newsletter/);
  assert.match(await details.textContent(), /flyer-7/);
  await screen("04-submission");

  // Deleting it asks first and returns to the list.
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await page.getByRole("dialog", { name: "Delete this submission?" }).waitFor();
  await screen("05-delete-one");
  await page.getByRole("button", { name: "Delete submission" }).click();
  await page.getByRole("heading", { level: 1, name: "Submissions of “Application”" }).waitFor();
  await waitForRows(3);

  // Two selected in the list go together.
  await page.getByRole("checkbox", { name: /Select submission/ }).nth(0).check();
  await page.getByRole("checkbox", { name: /Select submission/ }).nth(1).check();
  await page.getByRole("button", { name: "Delete 2 selected" }).click();
  await page.getByRole("dialog", { name: "Delete 2 submissions?" }).waitFor();
  await screen("06-delete-many");
  await page.getByRole("dialog").getByRole("button", { name: "Delete", exact: true }).click();
  await waitForRows(1);
  assert.match(await rows().first().textContent(), /Dora Partial/);
  await screen("07-after-delete");

  // The log names each deletion, its reason and who did it.
  await page.getByRole("link", { name: "Deletion log" }).click();
  await page.getByRole("heading", { level: 1, name: "Deletion log of “Application”" }).waitFor();
  const logRows = page.locator("tbody tr:not(.skeleton-row)");
  await page.waitForFunction(() => document.querySelectorAll("tbody tr:not(.skeleton-row)").length === 3);
  for (const text of await logRows.allTextContents()) {
    assert.match(text, /Deleted by hand/);
    assert.match(text, /admin/);
  }
  await screen("08-deletion-log");

  assert.deepEqual(violations, [], "no content security policy violation");
  assert.deepEqual(pageErrors, [], "no script error");
});
