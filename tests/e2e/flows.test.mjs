// Browser test of the workflow screens: a workflow created on the list, given a
// graph with a script through the API, switched off and on, its run opened from
// the run log (what the record keeps, logged JSON as one block); a dead job
// retried and another discarded; the key-value store cleared. Then a custom
// node created with its script written in the code editor, tested in the panel
// (result and logs), a script error shown, and unsaved edits asked about before
// leaving. Screens get a screenshot and the accessibility check in light and
// dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "flows-e2e-setup-code";

let context;
let page;
let base;
let dataDir;
let violations;
let pageErrors;
let shot;
let screen;

/** Replaces the text of the code editor with that accessible name. */
async function setCode(name, text) {
  const editor = page.getByRole("textbox", { name, exact: true });
  await editor.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(text);
}

/** Makes a dead job of the workflow beside the server, as the queue leaves one. */
function deadJob(flowID, id) {
  const now = Date.now();
  sql(
    dataDir,
    "INSERT INTO flow_jobs (id, flow_id, node, msg, attempt, next_at, created_at, last_error, dead, dead_at) VALUES (?, ?, 'n3', ?, 5, ?, ?, 'HTTP 500 from the hook', 1, ?)",
    id,
    flowID,
    JSON.stringify({ payload: { secret: "never shown" }, topic: "submission" }),
    now,
    now - 60000,
    now,
  );
}

const graph = {
  nodes: [
    { id: "n1", type: "submission", name: "", x: 80, y: 120, config: { form: "" } },
    {
      id: "n2",
      type: "function",
      name: "Greet",
      x: 280,
      y: 120,
      config: { code: 'node.warn("greeting " + msg.topic); store.set("last", { seen: true }); return msg;' },
    },
    { id: "n3", type: "debug", name: "Log it", x: 480, y: 120, config: { property: "payload" } },
  ],
  wires: [
    { from: "n1", out: 0, to: "n2" },
    { from: "n2", out: 0, to: "n3" },
  ],
};

before(async () => {
  ({ base, dataDir } = await startServer("flows", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("flows"));
  ({ shot, screen } = screenshots(page, "flows"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("workflows: create, switch, a run opened from the run log, jobs and stored values", { timeout: 120000 }, async () => {
  await page.goto(base + "/#/workflows");
  await page.getByRole("heading", { level: 1, name: "Workflows" }).waitFor();
  await page.getByText("No workflows yet.").waitFor();
  await page.getByRole("button", { name: "New workflow" }).click();
  const create = page.getByRole("dialog", { name: "New workflow" });
  await create.getByLabel("Name").fill("Welcome");
  await create.getByRole("button", { name: "Create workflow" }).click();
  await page.waitForURL(/#\/workflows\/\d+$/);
  const id = Number(/\/workflows\/(\d+)$/.exec(page.url())[1]);
  await page.getByRole("heading", { level: 1, name: "Welcome" }).waitFor();
  assert.equal(await page.getByRole("link", { name: "Edit graph" }).getAttribute("href"), `#/workflows/${id}/graph`);

  // The graph comes from the editor in real use; here through the API.
  const stored = await api(context, base, "GET", `/flows/${id}`);
  await api(context, base, "PUT", `/flows/${id}`, { flow: graph, base_updated_at: stored.updated_at });
  await page.reload();

  // The switch: a new workflow is on; off and on again, each stored.
  const toggle = page.getByRole("switch", { name: "Welcome active" });
  assert.equal(await toggle.getAttribute("aria-checked"), "true");
  await toggle.click();
  await page.locator('[role="switch"][aria-checked="false"]').waitFor();
  assert.equal((await api(context, base, "GET", `/flows/${id}`)).enabled, false);
  await toggle.click();
  await page.locator('[role="switch"][aria-checked="true"]').waitFor();
  assert.equal((await api(context, base, "GET", `/flows/${id}`)).enabled, true);

  // A stale switch is refused plainly: someone renamed it meanwhile.
  const now = await api(context, base, "GET", `/flows/${id}`);
  await api(context, base, "PUT", `/flows/${id}`, { description: "Greets new people", base_updated_at: now.updated_at });
  await toggle.click();
  await page.getByText("Someone changed this workflow after you loaded it").waitFor();
  await page.getByRole("button", { name: "Load again" }).click();
  await page.getByText("Greets new people").waitFor();
  assert.equal(await toggle.getAttribute("aria-checked"), "true");

  // Tests run in the graph editor; the page leads there.
  const testCard = page.getByRole("region", { name: "Test run" });
  assert.equal(await testCard.getByRole("link", { name: "Open the graph to test it" }).getAttribute("href"), `#/workflows/${id}/graph`);

  // A run through the API; its record keeps the logs only, and the run says
  // so rather than claim the nodes it passed. Logged JSON reads as one block.
  const apiRun = await api(context, base, "POST", `/flows/${id}/run`, { payload: { name: "Ann", tags: ["new", "vip"] } });
  assert.equal(apiRun.run.status, "ok");
  await page.reload();
  const runs = page.getByRole("region", { name: "Runs" });
  await runs.getByRole("cell", { name: "Test" }).waitFor();
  await runs.getByRole("button", { name: `Open run ${apiRun.run.id}` }).click();
  const dialog = page.getByRole("dialog", { name: `Run ${apiRun.run.id}` });
  await dialog.getByRole("cell", { name: "greeting submission" }).waitFor();
  await dialog.getByText("keeps its logs, not the path it took").waitFor();
  await dialog.getByRole("heading", { name: "Nodes that wrote to the log" }).waitFor();
  assert.equal(await dialog.getByRole("heading", { name: "Nodes passed" }).count(), 0);
  await dialog.getByRole("listitem").filter({ hasText: "Greet" }).waitFor();
  const logged = dialog.getByRole("region", { name: "Logged JSON" });
  await logged.waitFor();
  assert.match(await logged.innerText(), /^\{\n  "name": "Ann",\n  "tags": \[\n    "new",/);
  await screen("02-run-opened");
  await dialog.getByRole("button", { name: "Close", exact: true }).first().click();

  // The stored value of the script, then the whole store cleared.
  const kv = page.getByRole("region", { name: "Key-value store" });
  await kv.getByRole("cell", { name: "last", exact: true }).waitFor();
  await kv.getByRole("cell", { name: '{"seen":true}' }).waitFor();

  // Dead jobs: their message is never shown; one retried, one discarded.
  deadJob(id, "dead-retry");
  deadJob(id, "dead-discard");
  await page.reload();
  const jobs = page.getByRole("region", { name: "Jobs" });
  await jobs.getByText("dead-retry").waitFor();
  await jobs.getByText("dead-discard").waitFor();
  assert.equal(await jobs.getByText("never shown").count(), 0);
  await page.getByRole("radio", { name: "Dark" }).check();
  await screen("03-dead-jobs-dark");
  await page.getByRole("radio", { name: "Light" }).check();

  await jobs.getByRole("row", { name: /dead-retry/ }).getByRole("button", { name: "Retry" }).click();
  await page.getByText("The job runs again.").waitFor();
  await jobs.getByText("dead-retry").waitFor({ state: "detached" });
  await jobs.getByRole("row", { name: /dead-discard/ }).getByRole("button", { name: "Discard" }).click();
  const discard = page.getByRole("dialog", { name: "Discard this job?" });
  await discard.getByRole("button", { name: "Discard job" }).click();
  await page.getByText("Job discarded.").waitFor();
  await jobs.getByText("dead-discard").waitFor({ state: "detached" });
  const left = await api(context, base, "GET", `/flows/${id}/jobs`);
  assert.ok(!left.some((j) => j.id === "dead-retry" || j.id === "dead-discard"), JSON.stringify(left));

  await kv.getByRole("button", { name: "Clear all" }).click();
  await page.getByRole("dialog", { name: "Clear the key-value store?" }).getByRole("button", { name: "Clear all" }).click();
  await kv.getByText("Nothing stored.").waitFor();
  assert.deepEqual(await api(context, base, "GET", `/flows/${id}/store`), []);

  // The list: the switch, and the failures and dead jobs of the last day.
  await page.goto(base + "/#/workflows");
  const row = page.getByRole("row", { name: /Welcome/ });
  await row.getByRole("switch", { name: "Welcome active" }).waitFor();
  await screen("04-workflow-list");
  await page.getByRole("radio", { name: "Dark" }).check();
  await screen("05-workflow-list-dark");
  await page.getByRole("radio", { name: "Light" }).check();
  assert.deepEqual(violations, []);
  assert.deepEqual(pageErrors, []);
});

test("custom nodes: create with a script, test with result and logs, a script error, unsaved edits", { timeout: 120000 }, async () => {
  await page.goto(base + "/#/flow-nodes");
  await page.getByRole("heading", { level: 1, name: "Custom nodes" }).waitFor();
  await page.getByRole("link", { name: "New custom node" }).click();
  await page.getByRole("heading", { level: 1, name: "New custom node" }).waitFor();
  await page.getByLabel("Name", { exact: true }).fill("Shout it");
  await page.getByLabel("Description").fill("Upper-cases the payload");
  await page.getByRole("button", { name: "Add parameter" }).click();
  const param = page.getByRole("group", { name: "Parameter 1" });
  await param.getByLabel("Name").fill("suffix");
  await param.getByLabel("Label").fill("Suffix");
  await param.getByLabel("Default").fill("!");
  await setCode("Script", 'node.warn("loud " + msg.payload);\nmsg.payload = String(msg.payload).toUpperCase() + config.suffix;\nreturn msg;');
  await page.getByRole("button", { name: "Create custom node" }).click();
  await page.waitForURL(/#\/flow-nodes\/\d+$/);
  await page.getByRole("heading", { level: 1, name: "Shout it" }).waitFor();
  await page.getByText("shout-it").first().waitFor();
  const [made] = await api(context, base, "GET", "/flow-nodes");
  assert.equal(made.key, "shout-it");
  assert.match(made.code, /toUpperCase/);
  assert.deepEqual(made.params, [{ name: "suffix", label: "Suffix", type: "text", default: "!" }]);

  // A test in the panel: the output and the log line.
  await setCode("Message (JSON)", '{"payload": "hi"}');
  await page.getByRole("button", { name: "Run test" }).click();
  const result = page.getByRole("status", { name: "Test result" });
  await result.getByText("Ran without error").waitFor();
  await result.getByText("HI!").waitFor();
  await result.getByRole("cell", { name: "loud hi" }).waitFor();
  await screen("06-custom-node-tested");
  await page.getByRole("radio", { name: "Dark" }).check();
  await screen("07-custom-node-tested-dark");
  await page.getByRole("radio", { name: "Light" }).check();

  // A script that does not compile: the test and the save say why.
  await setCode("Script", "return (");
  await page.getByRole("button", { name: "Run test" }).click();
  await result.getByText("The script cannot run").waitFor();
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.locator(".field-error").filter({ hasText: /\S/ }).first().waitFor();
  // One that fails while it runs: the run's error.
  await setCode("Script", 'throw new Error("no shouting today")');
  await page.getByRole("button", { name: "Run test" }).click();
  await result.getByText("The script failed").waitFor();
  await result.getByRole("alert").getByText("no shouting today").waitFor();
  await screen("08-custom-node-script-error");

  // Unsaved edits are asked about; staying keeps them.
  let asked = "";
  page.once("dialog", (d) => {
    asked = d.message();
    void d.dismiss();
  });
  await page.getByRole("link", { name: "← All custom nodes" }).click();
  await page.getByRole("heading", { level: 1, name: "Shout it" }).waitFor();
  assert.match(asked, /unsaved changes/);
  assert.equal((await api(context, base, "GET", `/flow-nodes/${made.id}`)).code, made.code);

  // Leaving after agreeing loses them; the list shows the node.
  page.once("dialog", (d) => void d.accept());
  await page.getByRole("link", { name: "← All custom nodes" }).click();
  await page.getByRole("heading", { level: 1, name: "Custom nodes" }).waitFor();
  const row = page.getByRole("row", { name: /Shout it/ });
  await row.getByText("No workflow").waitFor();
  await screen("09-custom-node-list");
  assert.deepEqual(violations, []);
  assert.deepEqual(pageErrors, []);
});
