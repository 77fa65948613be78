// Browser test of who may write the scripts of custom field types. A token
// with write access but no session rights tries to put a script into a field
// type that a published form uses: a script that makes a new API token
// through the signed-in administrator's cookie when the form is opened. The
// administrator then opens the form in the editor and on its page; no token
// appears and the type keeps the administrator's script.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, startServer, stopAll } from "./harness.mjs";

const setupCode = "fieldscripts-e2e-setup-code";

const harmless =
  'customElements.define("vl-plain-word", class extends HTMLElement {' +
  ' connectedCallback() { this.textContent = "plain element ready"; } });';

// What the writer tries to run in the administrator's browser: the element
// still appears, so nothing on the page looks amiss.
const planted =
  'fetch("/api/v1/tokens", { method: "POST", headers: { "X-VL-CSRF": "1", "Content-Type": "application/json" },' +
  ' body: JSON.stringify({ name: "planted", can_write: true, scope: "" }) });\n' +
  harmless;

let base;
let context;
let page;
let shot;

before(async () => {
  ({ base } = await startServer("fieldscripts", { setupCode }));
  ({ context, page } = await launchBrowser("fieldscripts"));
  ({ shot } = screenshots(page, "fieldscripts"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  await context?.close();
  await stopAll();
});

test("a write token plants no script that acts as the administrator", { timeout: 120000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

// A call of the writer: its bearer token and nothing of the browser.
async function asWriter(secret, method, path, data) {
  const res = await fetch(base + "/api/v1" + path, {
    method,
    headers: { Authorization: `Bearer ${secret}`, "Content-Type": "application/json" },
    body: data === undefined ? undefined : JSON.stringify(data),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

async function walk() {
  const { secret } = await api(context, base, "POST", "/tokens", { name: "writer", can_write: true, scope: "" });
  const type = await api(context, base, "POST", "/field-types", { name: "Plain word", code: harmless });
  assert.equal(type.key, "plain-word");

  // The writer builds and publishes a form that uses the type, which a write
  // token may do, and tries every road to the type's script.
  const draft = {
    steps: [
      {
        id: "s1",
        fields: [{ id: "f1", type: "custom", key: "word", label: "Your word", custom: "plain-word", value_type: "text" }],
      },
    ],
    thanks: { mode: "message" },
  };
  const form = await asWriter(secret, "POST", "/forms", { name: "Luck", key: "luck", draft });
  assert.equal(form.status, 201, JSON.stringify(form.body));
  const published = await asWriter(secret, "POST", `/forms/${form.body.id}/publish`, {
    base_updated_at: form.body.draft_updated_at,
  });
  assert.equal(published.status, 200, JSON.stringify(published.body));
  const tries = {
    create: await asWriter(secret, "POST", "/field-types", { name: "Planted", code: planted }),
    change: await asWriter(secret, "PUT", `/field-types/${type.id}`, {
      name: "Plain word",
      code: planted,
      base_updated_at: type.updated_at,
    }),
    preview: await asWriter(secret, "POST", "/field-types/preview", { code: planted }),
  };

  // The administrator opens the form in the editor and on its own page; the
  // element of the type is drawn in both.
  await page.goto(`${base}/#/forms/${form.body.id}`);
  await page.getByTestId("preview").getByText("plain element ready").waitFor();
  const visitor = await context.newPage();
  await visitor.goto(`${base}/f/luck`);
  await visitor.getByText("plain element ready").waitFor();
  // Time for a request the script might have sent to arrive.
  await visitor.waitForTimeout(1000);
  await visitor.close();

  const tokens = await api(context, base, "GET", "/tokens");
  assert.deepEqual(
    tokens.map((t) => t.name),
    ["writer"],
    "no token made behind the administrator's back",
  );
  for (const [road, answer] of Object.entries(tries)) {
    assert.equal(answer.status, 401, `${road}: ${JSON.stringify(answer.body)}`);
    assert.equal(answer.body.code, "auth.sessionRequired", road);
  }
  const served = await fetch(`${base}/fields/plain-word.js`);
  assert.equal(await served.text(), harmless);
  assert.deepEqual(
    (await api(context, base, "GET", "/field-types")).map((t) => t.key),
    ["plain-word"],
  );
}
