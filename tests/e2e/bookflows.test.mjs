// Browser test of a booking on its way into a workflow: a workflow whose
// start node waits for bookings of one booking page (chosen from the list of
// pages in the editor) and logs the booker's name, a booking made through
// the public API as the booking page makes it, the workflow's run, and a
// test run of the start node with the server's example, which is that
// booking. Every screen gets a screenshot and the accessibility check, in
// light and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, endSession, startSession } from "./harness.mjs";

const setupCode = "bookflows-e2e-setup-code";

let base;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;
let session;

before(async () => {
  session = await startSession("bookflows", { setupCode, account: true, mask: () => [page.locator(".toast")] });
  ({ base, context, page, violations, pageErrors, shot, screen } = session);
});

after(() => endSession(session));

test("bookflows: a booking page chosen in the editor, a booking, its run and the example", { timeout: 180000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
  assert.deepEqual(violations, []);
  assert.deepEqual(pageErrors, []);
});

async function publicCall(method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, body: await res.json() };
}

function nextWeek() {
  const d = new Date(Date.now() + 7 * 86400000);
  return d.toISOString().slice(0, 10);
}

async function walk() {
  const types = [{ name: "Talk", source: "fixed", capacity: 2, slots: [{ date: nextWeek(), start: "10:00", end: "10:30" }] }];
  const consult = await api(context, base, "POST", "/booking-pages", { name: "Consultation", key: "consult", timezone: "Europe/Berlin", lang: "en", types });
  await api(context, base, "POST", "/booking-pages", { name: "Workshop", key: "workshop", timezone: "Europe/Berlin", lang: "en", types });
  const flow = await api(context, base, "POST", "/flows", {
    name: "Booking log",
    flow: {
      nodes: [
        { id: "n1", type: "booking-created", name: "", x: 80, y: 120, config: { page: "" } },
        { id: "n2", type: "debug", name: "Log the booker", x: 320, y: 120, config: { property: "payload.booking.name" } },
      ],
      wires: [{ from: "n1", out: 0, to: "n2" }],
    },
  });

  // The start node picks its booking page from the list; empty is every page.
  await page.goto(`${base}/#/workflows/${flow.id}/graph`);
  await page.getByRole("heading", { level: 1, name: "Booking log" }).waitFor();
  await page.locator('.react-flow__node[data-id="n1"]').click();
  const side = page.getByRole("complementary", { name: "Node and test run" });
  const choice = side.getByLabel("Booking page", { exact: true });
  await choice.waitFor();
  const options = await choice.locator("option").allTextContents();
  assert.equal(options[0], "Every booking page");
  assert.ok(options.includes(`Consultation (#${consult.id})`), options.join(", "));
  assert.ok(options.some((o) => o.startsWith("Workshop (#")), options.join(", "));
  await choice.selectOption(String(consult.id));
  await screen("01-start-node");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("All changes saved").waitFor();
  const stored = await api(context, base, "GET", `/flows/${flow.id}`);
  assert.equal(stored.flow.nodes.find((n) => n.id === "n1").config.page, String(consult.id));

  // A booking as the booking page makes it, once the minimum fill time has passed.
  const data = await publicCall("GET", "/api/v1/public/booking-pages/consult");
  assert.equal(data.status, 200);
  await new Promise((r) => setTimeout(r, 3200));
  const booked = await publicCall("POST", "/api/v1/public/booking-pages/consult/bookings", {
    started: data.body.started,
    type: data.body.types[0].id,
    slot: data.body.types[0].slots[0].id,
    name: "Ann Vogel",
    email: "ann@example.org",
    lang: "en",
  });
  assert.equal(booked.status, 201, JSON.stringify(booked.body));
  assert.equal(booked.body.mailed, false);

  let runs = [];
  for (let i = 0; i < 100 && runs.length === 0; i++) {
    runs = await api(context, base, "GET", `/flows/${flow.id}/runs`);
    if (runs.length === 0) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(runs.length, 1);
  assert.equal(runs[0].status, "ok");

  // A test run with the server's example: the booking just made.
  await page.reload();
  await page.getByRole("heading", { level: 1, name: "Booking log" }).waitFor();
  await page.locator('.react-flow__node[data-id="n1"]').click();
  await page.getByRole("tab", { name: "Test run" }).click();
  await side.getByLabel("The example payload").check();
  await side.getByRole("button", { name: "Run test" }).click();
  await side.getByText("Run succeeded", { exact: false }).waitFor();
  await side.getByText("Outputs of Booking received").click();
  await side.getByLabel("Output 1 of Booking received").filter({ hasText: '"name":"Ann Vogel"' }).waitFor();
  await screen("02-test-run");

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await page.getByRole("heading", { level: 1, name: "Booking log" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.locator('.react-flow__node[data-id="n1"]').click();
  await side.getByLabel("Booking page", { exact: true }).waitFor();
  await screen("03-start-node-dark");
  await page.getByRole("tab", { name: "Test run" }).click();
  await side.getByLabel("The example payload").check();
  await side.getByRole("button", { name: "Run test" }).click();
  await side.getByText("Outputs of Booking received").click();
  await side.getByLabel("Output 1 of Booking received").filter({ hasText: '"name":"Ann Vogel"' }).waitFor();
  await screen("04-test-run-dark");
}
