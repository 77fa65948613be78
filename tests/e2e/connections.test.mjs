// Browser test of the connections screen against the local stand-in of the
// content-management product (tests/server/pagewell_stub.py): a connection is
// created, tested (the summary of what the product offers), tested again while
// the product refuses the token (its exact words), renamed without touching
// the token, and deleted. Every screen gets a screenshot and the
// accessibility check.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, root, screenshots, setupAccount, startChild, startServer, stopAll } from "./harness.mjs";

const setupCode = "connections-e2e-setup-code";

let context;
let page;
let base;
let stub;
let violations;
let pageErrors;
let shot;
let screen;

async function control(how) {
  const res = await fetch(stub + "/_control", { method: "POST", body: JSON.stringify(how) });
  assert.equal(res.status, 200);
}

async function listed() {
  const res = await context.request.get(base + "/api/v1/connections", { headers: { "X-VL-CSRF": "1" } });
  assert.equal(res.status(), 200);
  return res.text();
}

before(async () => {
  const m = await startChild("python3", [root + "/tests/server/pagewell_stub.py"], {}, /^(\d+)\s*$/m);
  stub = `http://127.0.0.1:${m[1]}`;
  ({ base } = await startServer("connections", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("connections"));
  ({ shot, screen } = screenshots(page, "connections"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("connections: create, test, a refused token, edit, delete", { timeout: 120000 }, async () => {
  await page.goto(base + "/#/connections");
  await page.getByRole("heading", { level: 1, name: "Connections" }).waitFor();
  await page.getByText("No connections yet.").waitFor();
  await screen("empty");

  await page.getByRole("button", { name: "New connection" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Product").selectOption("pagewell");
  await dialog.getByLabel("Name").fill(" Site ");
  await dialog.getByLabel("Address").fill(stub + "/?x=1");
  await dialog.getByLabel("API token").fill("secret-token");
  await screen("create");
  await dialog.getByRole("button", { name: "Create connection" }).click();
  const row = page.getByRole("row", { name: /Site/ });
  await row.waitFor();
  assert.match(await row.textContent(), new RegExp(stub.replace(/\./g, "\\.") + "(?!/)"));

  await row.getByRole("button", { name: "Test connection" }).click();
  await page.getByText("Connected: 1 collection, 1 folder.").waitFor();
  await screen("tested");

  await control({ status: 401, message: "bad token" });
  await row.getByRole("button", { name: "Test connection" }).click();
  await page.getByText("Site: HTTP 401: bad token", { exact: true }).waitFor();
  await screen("refused");
  await control({});

  await row.getByRole("button", { name: "Edit" }).click();
  await dialog.getByLabel("Name").fill("Website");
  assert.equal(await dialog.getByLabel("API token").inputValue(), "");
  await dialog.getByRole("button", { name: "Save connection" }).click();
  await page.getByRole("row", { name: /Website/ }).waitFor();
  const text = await listed();
  assert.match(text, /"has_token":true/);
  assert.doesNotMatch(text, /secret-token|token_enc/);

  await page.getByRole("row", { name: /Website/ }).getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Delete connection" }).click();
  await page.getByText("No connections yet.").waitFor();
  assert.equal(await listed(), "[]\n");

  assert.deepEqual(violations, []);
  assert.deepEqual(pageErrors, []);
});
