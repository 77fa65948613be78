// Browser test of the workflow graph editor: a form with two stored
// submissions, then the workflow "submission → switch → web request / mail"
// built on the canvas (kinds dragged from the palette, one wire drawn with the
// pointer, the others from the settings' wire lists), a save the server refuses
// with the web request marked, the fixed save, a test run with the chosen
// submission against a small HTTP server of the test whose trace shows on the
// canvas, and a save against a graph saved meanwhile in a second browser. Then
// a custom node with named outputs, a function node, and Pagewell and Tabulo
// nodes whose collections, tables and fields come from the connections' live
// schema (the stub product servers). Then the room the canvas gets: panels
// folded, full screen, a minimap, new nodes placed beside the selection, tidy
// up, and the editor and the workflow page on a phone.
// Screenshots with the accessibility check in light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { api, launchBrowser, root, screenshots, setupAccount, startChild, startServer, stopAll } from "./harness.mjs";

const setupCode = "floweditor-e2e-setup-code";

let base;
let a;
let shot;
let screen;
let hook;
let stub;
const received = [];

/** A submission as a form page sends it. */
async function send(key, body) {
  const fd = new FormData();
  fd.append("submission", JSON.stringify(body));
  const res = await fetch(`${base}/api/v1/public/forms/${key}/submissions`, { method: "POST", body: fd });
  assert.equal(res.status, 201, await res.text());
}

const definition = {
  steps: [
    {
      id: "s1",
      title: "Contact",
      fields: [
        { id: "topic", type: "text", key: "topic", label: "Topic" },
        { id: "email", type: "email", key: "email", label: "E-mail" },
      ],
    },
  ],
};

let form;
let flow;

before(async () => {
  // The web request's target: records what arrives and answers with JSON.
  stub = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      received.push({ method: req.method, url: req.url, body });
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ accepted: true }));
    });
  });
  await new Promise((r) => stub.listen(0, "127.0.0.1", r));
  hook = `http://127.0.0.1:${stub.address().port}/hook`;

  ({ base } = await startServer("floweditor", { setupCode }));
  a = await launchBrowser("floweditor", { viewport: { width: 1440, height: 960 } });
  ({ shot, screen } = screenshots(a.page, "floweditor", { mask: () => [a.page.locator(".toast"), a.page.locator(".notice [title]")] }));
  await setupAccount(a.context, base, setupCode);

  form = await api(a.context, base, "POST", "/forms", { name: "Contact", key: "contact", draft: definition });
  await api(a.context, base, "POST", `/forms/${form.id}/publish`, {});
  const fetched = await (await fetch(`${base}/api/v1/public/forms/contact`)).json();
  await new Promise((r) => setTimeout(r, 3100));
  await send("contact", { started: fetched.started, answers: { topic: "sales", email: "anna@example.org" } });
  await send("contact", { started: fetched.started, answers: { topic: "press", email: "bert@example.org" } });
  // Made after the submissions, so that none of them starts it in the background.
  flow = await api(a.context, base, "POST", "/flows", { name: "Route contacts" });
});

after(async () => {
  await a?.context.close();
  await stopAll();
  await new Promise((r) => (stub ? stub.close(r) : r()));
});

const side = (page) => page.getByRole("complementary", { name: "Node and test run" });
const canvasNode = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);

async function saved(page) {
  await page.getByText("All changes saved").waitFor();
}

/** Drags a kind from the palette onto the canvas, at a point given in parts of its width and height. */
async function drop(page, label, fx, fy) {
  const canvas = page.locator(".fe-canvas");
  const box = await canvas.boundingBox();
  await page.getByRole("button", { name: `Add ${label}`, exact: true }).dragTo(canvas, { targetPosition: { x: box.width * fx, y: box.height * fy } });
}

test("build, refuse, save and test-run a workflow; its trace shows on the canvas", { timeout: 180000 }, async () => {
  const { page } = a;
  try {
    await page.goto(`${base}/#/workflows/${flow.id}/graph`);
    await page.getByRole("heading", { level: 1, name: "Route contacts" }).waitFor();
    await canvasNode(page, "n2").waitFor();

    // The new workflow's debug node goes; deleting it can be undone and redone.
    await canvasNode(page, "n2").click();
    await side(page).getByRole("heading", { name: "Debug" }).waitFor();
    await page.getByRole("button", { name: "Delete selected" }).click();
    await canvasNode(page, "n2").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Undo" }).click();
    await canvasNode(page, "n2").waitFor();
    await page.getByRole("button", { name: "Redo" }).click();
    await canvasNode(page, "n2").waitFor({ state: "detached" });

    await canvasNode(page, "n1").click();
    await side(page).getByLabel("Form", { exact: true }).selectOption("contact");

    await drop(page, "Switch", 0.45, 0.5);
    await drop(page, "HTTP request", 0.75, 0.3);
    await drop(page, "Email", 0.75, 0.7);
    await canvasNode(page, "n4").waitFor();

    // One wire drawn with the pointer: from the start node's output to the switch's input.
    const from = await canvasNode(page, "n1").locator(".react-flow__handle.source").boundingBox();
    const to = await canvasNode(page, "n2").locator(".react-flow__handle.target").boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 12 });
    await page.mouse.up();
    await page.locator('.react-flow__edge[data-id="n1:0>n2"]').waitFor({ state: "attached" });

    // The switch: topic "sales" to the web request, anything else to the mail.
    await canvasNode(page, "n2").click();
    const s = side(page);
    await s.getByLabel("Value to test").fill("payload.data.topic");
    await s.getByLabel("Value of rule 1").fill("sales");
    await canvasNode(page, "n2").getByText("equals sales").waitFor();
    await canvasNode(page, "n2").getByText("otherwise").waitFor();
    await s.getByLabel("Wire output 1: equals sales to").selectOption("n3");
    await s.getByRole("button", { name: "Wire", exact: true }).first().click();
    await s.getByLabel("Wire output 2: otherwise to").selectOption("n4");
    await s.getByRole("button", { name: "Wire", exact: true }).nth(1).click();
    await page.locator('.react-flow__edge[data-id="n2:0>n3"]').waitFor({ state: "attached" });
    await page.locator('.react-flow__edge[data-id="n2:1>n4"]').waitFor({ state: "attached" });

    // From the keyboard: a kind added from the palette is selected, and Ctrl+Z takes it back.
    await page.getByRole("button", { name: "Add Debug", exact: true }).focus();
    await page.keyboard.press("Enter");
    await s.getByRole("heading", { name: "Debug" }).waitFor();
    await canvasNode(page, "n5").waitFor();
    await page.getByRole("button", { name: "Add Debug", exact: true }).focus();
    await page.keyboard.press("Control+z");
    await canvasNode(page, "n5").waitFor({ state: "detached" });

    await canvasNode(page, "n4").click();
    await s.getByLabel("To", { exact: true }).fill("team@example.org");
    await s.getByLabel("Subject").fill("New contact: {{ msg.payload.data.topic }}");

    // The web request has no address yet: the server refuses the save and names it.
    await page.keyboard.press("Control+s");
    await page.getByRole("alert").getByText("The workflow was not saved", { exact: false }).waitFor();
    await canvasNode(page, "n3").locator(".fe-node-problem").waitFor();
    await s.getByRole("heading", { name: "HTTP request" }).waitFor();
    await s.getByRole("alert").getByText("URL missing", { exact: false }).waitFor();
    await screen("01-refused");

    await s.getByLabel("Address").fill(hook);
    await s.getByRole("button", { name: "Add header" }).click();
    await s.getByLabel("Header 1 name").fill("X-Topic");
    await s.getByLabel("Header 1 value").fill("{{ msg.payload.data.topic }}");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await saved(page);
    assert.equal(await canvasNode(page, "n3").locator(".fe-node-problem").count(), 0, "the mark goes with the fixed save");

    const stored = await api(a.context, base, "GET", `/flows/${flow.id}`);
    assert.deepEqual(
      stored.flow.nodes.map((n) => n.type),
      ["submission", "switch", "http-request", "mail"],
    );
    assert.deepEqual(stored.flow.wires, [
      { from: "n1", out: 0, to: "n2" },
      { from: "n2", out: 0, to: "n3" },
      { from: "n2", out: 1, to: "n4" },
    ]);
    assert.equal(stored.flow.nodes[1].config.property, "payload.data.topic");
    assert.equal(stored.flow.nodes[2].config.url, hook);

    // A test run with the "sales" submission: the request goes out, the mail does not.
    const subs = await api(a.context, base, "GET", `/forms/${form.id}/submissions`);
    const sales = subs.items.find((x) => x.data.topic === "sales");
    await page.getByRole("tab", { name: "Test run" }).click();
    await s.getByLabel("Submission", { exact: true }).selectOption(sales.submission.id);
    await s.getByRole("button", { name: "Run test" }).click();
    await s.getByText("Run succeeded", { exact: false }).waitFor();
    assert.equal(received.length, 1);
    assert.equal(received[0].method, "POST");
    assert.equal(received[0].url, "/hook");
    assert.equal(JSON.parse(received[0].body).data.email, "anna@example.org");

    for (const id of ["n1", "n2", "n3"]) await canvasNode(page, id).locator(".fe-node-passed").waitFor();
    assert.equal(await canvasNode(page, "n4").locator(".fe-node-passed, .fe-node-failed").count(), 0, "the mail was not reached");
    assert.ok(await page.locator('.react-flow__edge[data-id="n2:0>n3"].fe-edge-passed').count(), "the wire taken is marked");
    await s.getByText("Outputs of HTTP request").click();
    await s.getByText(/"accepted":\s*true/).first().waitFor();
    await page.getByRole("button", { name: "Fit to view" }).click();
    await screen("02-trace-light");
    await page.getByRole("radio", { name: "Dark" }).check();
    await screen("03-trace-dark");
    await canvasNode(page, "n2").click();
    await page.getByRole("tab", { name: "Settings" }).click();
    // The selected node tells what it sent on in the run: the first rule's output only.
    const ran = s.getByRole("region", { name: "In the test run" });
    await ran.getByText("Output 2: otherwise – nothing sent").waitFor();
    await ran.getByLabel("What output 1 sent").waitFor();
    await screen("04-switch-dark");
    await page.getByRole("radio", { name: "Light" }).check();

    assert.deepEqual(a.violations, [], "no content security policy violation");
    assert.deepEqual(a.pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure-build").catch(() => {});
    throw e;
  }
});

test("a save against a graph saved meanwhile shows the conflict and may overwrite it", { timeout: 120000 }, async () => {
  const b = await launchBrowser("floweditor-b", { viewport: { width: 1440, height: 960 } });
  try {
    const res = await b.context.request.post(base + "/api/v1/auth/login", {
      headers: { "X-VL-CSRF": "1" },
      data: { username: "admin", password: "correct horse 12" },
    });
    assert.equal(res.status(), 200, await res.text());
    const { page } = a;
    await page.goto(`${base}/#/workflows/${flow.id}/graph`);
    await page.reload();
    await canvasNode(page, "n4").waitFor();
    await b.page.goto(`${base}/#/workflows/${flow.id}/graph`);
    await canvasNode(b.page, "n4").waitFor();

    await canvasNode(b.page, "n4").click();
    await side(b.page).getByLabel("Name", { exact: true }).fill("Team mail");
    await b.page.getByRole("button", { name: "Save", exact: true }).click();
    await saved(b.page);

    await canvasNode(page, "n4").click();
    await side(page).getByLabel("Subject").fill("Mine");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    const notice = page.getByRole("alert").filter({ hasText: "Someone saved this workflow" });
    await notice.waitFor();
    assert.equal(await side(page).getByLabel("Subject").inputValue(), "Mine", "the unsaved change is kept");
    await screen("05-conflict");

    await notice.getByRole("button", { name: "Save mine over it" }).click();
    await saved(page);
    const stored = await api(a.context, base, "GET", `/flows/${flow.id}`);
    const mail = stored.flow.nodes.find((n) => n.id === "n4");
    assert.equal(mail.config.subject, "Mine");
    assert.equal(mail.name, "");
    assert.deepEqual(b.pageErrors, [], "no script error");
  } finally {
    await b.context.close();
  }
});

test("a custom node shows its named outputs and parameters, a function node its code and outputs, Pagewell and Tabulo nodes their connection's schema", { timeout: 120000 }, async () => {
  const { page, context } = a;
  try {
    const m = await startChild("python3", [root + "/tests/server/pagewell_stub.py"], {}, /^(\d+)\s*$/m);
    const conn = await api(context, base, "POST", "/connections", { type: "pagewell", name: "Site", url: `http://127.0.0.1:${m[1]}`, token: "t0ken" });
    const t = await startChild("python3", [root + "/tests/server/tabulo_stub.py"], {}, /^(\d+)\s*$/m);
    const base2 = await api(context, base, "POST", "/connections", { type: "tabulo", name: "Base", url: `http://127.0.0.1:${t[1]}`, token: "t0ken" });
    const def = await api(context, base, "POST", "/flow-nodes", {
      name: "Newsletter",
      color: "#b45309",
      outputs: ["subscribed", "known"],
      params: [{ name: "list", label: "List", type: "select", options: ["news", "offers"] }],
      code: "return [msg, null];",
    });
    const other = await api(context, base, "POST", "/flows", { name: "Sync" });
    await page.goto(`${base}/#/workflows/${other.id}/graph`);
    await page.getByRole("heading", { level: 1, name: "Sync" }).waitFor();

    await page.getByRole("button", { name: "Add Newsletter", exact: true }).click();
    const custom = canvasNode(page, "n3");
    await custom.getByText("subscribed").waitFor();
    await custom.getByText("known").waitFor();
    const s = side(page);
    await s.getByLabel("List", { exact: true }).selectOption("offers");

    await page.getByRole("button", { name: "Add Pagewell: create entry", exact: true }).click();
    await canvasNode(page, "n4").waitFor();
    await s.getByLabel("Connection", { exact: true }).selectOption(conn.id);
    await s.getByLabel("Collection", { exact: true }).selectOption("posts");
    await s.getByLabel("Title (required)").fill("{{ msg.payload.data.topic }}");
    await s.getByLabel("Folder", { exact: true }).selectOption("7");
    await screen("06-pagewell");

    // A function node: its code in the code editor, its outputs numbered on the canvas.
    await page.getByRole("button", { name: "Add Function", exact: true }).click();
    await s.getByRole("textbox", { name: "Code of the function" }).waitFor();
    await s.getByLabel("Outputs", { exact: true }).fill("2");
    await canvasNode(page, "n5").getByText("Output 2").waitFor();
    await screen("07-function");

    // A Tabulo record: connection, then a table of its schema.
    await page.getByRole("button", { name: "Add Tabulo: create record", exact: true }).click();
    await canvasNode(page, "n6").waitFor();
    await s.getByLabel("Connection", { exact: true }).selectOption(base2.id);
    await s.getByLabel("Table", { exact: true }).selectOption({ label: "Main: people" });

    // Unsaved changes are asked about before the view is left.
    let question = "";
    page.once("dialog", (d) => {
      question = d.message();
      void d.dismiss();
    });
    await page.getByRole("link", { name: "Workflows", exact: true }).first().click();
    await page.getByText("Unsaved changes").waitFor();
    assert.match(question, /unsaved changes/);
    assert.match(page.url(), new RegExp(`#/workflows/${other.id}/graph$`));

    await page.getByRole("button", { name: "Save", exact: true }).click();
    await saved(page);
    const stored = await api(context, base, "GET", `/flows/${other.id}`);
    const [n3, n4, n5] = stored.flow.nodes.slice(2);
    assert.deepEqual(n5.config, { code: "return msg;", outputs: 2 });
    const n6 = stored.flow.nodes.find((n) => n.id === "n6");
    assert.equal(n6.config.connection, base2.id);
    assert.equal(n6.config.table, "t1");
    assert.deepEqual(n3.config, { node: def.key, outputs: 2, params: { list: "offers" } });
    assert.equal(n4.config.connection, conn.id);
    assert.equal(n4.config.collection, "posts");
    assert.deepEqual(n4.config.fields, { title: "{{ msg.payload.data.topic }}" });
    assert.equal(n4.config.folder, 7);
    assert.deepEqual(a.pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure-nodes").catch(() => {});
    throw e;
  }
});

/** The boxes of the canvas's nodes by id, in page pixels. */
async function nodeBoxes(page) {
  return page.locator(".react-flow__node").evaluateAll((els) =>
    Object.fromEntries(
      els.map((e) => {
        const r = e.getBoundingClientRect();
        return [e.getAttribute("data-id"), { x: r.x, y: r.y, right: r.right, bottom: r.bottom }];
      }),
    ),
  );
}

function overlapping(boxes) {
  const list = Object.entries(boxes);
  const out = [];
  for (let i = 0; i < list.length; i++) {
    for (let j = i + 1; j < list.length; j++) {
      const [p, b] = [list[i][1], list[j][1]];
      if (p.x < b.right && b.x < p.right && p.y < b.bottom && b.y < p.bottom) out.push(`${list[i][0]}/${list[j][0]}`);
    }
  }
  return out;
}

test("the canvas takes the room: folding panels, full screen, minimap, placing beside the selection, tidy up, the phone", { timeout: 150000 }, async () => {
  const { page, context } = a;
  try {
    await page.setViewportSize({ width: 1280, height: 800 });
    // A chain of eleven nodes, all dropped on one spot.
    const nodes = [{ id: "n1", type: "submission", name: "", x: 0, y: 0, config: { form: "" } }];
    const wires = [];
    for (let i = 2; i <= 11; i++) {
      nodes.push({ id: `n${i}`, type: "function", name: `Step ${i}`, x: 10 * i, y: 0, config: { code: "return msg;" } });
      wires.push({ from: `n${i - 1}`, out: 0, to: `n${i}` });
    }
    wires.pop();
    const big = await api(context, base, "POST", "/flows", { name: "Long chain" });
    await api(context, base, "PUT", `/flows/${big.id}`, { flow: { nodes, wires }, base_updated_at: big.updated_at });
    await page.goto(`${base}/#/workflows/${big.id}/graph`);
    await page.getByRole("heading", { level: 1, name: "Long chain" }).waitFor();
    await canvasNode(page, "n11").waitFor();
    await page.locator(".react-flow__minimap").waitFor();

    // At this width the node kinds start folded; the side panel folds too,
    // and the canvas gets their room.
    const canvasWidth = async () => (await page.locator(".fe-canvas").boundingBox()).width;
    assert.equal(await page.getByRole("button", { name: "Add Debug", exact: true }).isVisible(), false);
    const before = await canvasWidth();
    assert.ok(before > 560, String(before));
    await page.getByRole("button", { name: "Hide side panel" }).click();
    await side(page).waitFor({ state: "hidden" });
    const wide = await canvasWidth();
    assert.ok(wide > before + 300, `${before} → ${wide}`);
    // Full screen: the canvas takes nearly the whole window, until Escape.
    await page.getByRole("button", { name: "Full screen" }).click();
    assert.ok((await canvasWidth()) > 1200, String(await canvasWidth()));
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Full screen", pressed: false }).waitFor();
    await page.getByRole("button", { name: "Show side panel" }).click();
    await page.getByRole("button", { name: "Add nodes" }).click();

    // Tidy up: one column per step along the wires, nothing on top of another.
    assert.notDeepEqual(overlapping(await nodeBoxes(page)), []);
    await page.getByRole("button", { name: "Tidy up" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 11);
    await page.waitForTimeout(400);
    const tidy = await nodeBoxes(page);
    assert.deepEqual(overlapping(tidy), []);
    for (let i = 2; i <= 10; i++) assert.ok(tidy[`n${i}`].x > tidy[`n${i - 1}`].right, `n${i} right of n${i - 1}`);
    // n11 has no wire in: it starts a column of its own at the left.
    assert.ok(tidy.n11.x < tidy.n2.x);

    // A node added from the list goes beside the selected one, on no other.
    await canvasNode(page, "n3").click();
    await page.getByRole("button", { name: "Add Debug", exact: true }).click();
    await canvasNode(page, "n12").waitFor();
    await page.waitForTimeout(400);
    const placed = await nodeBoxes(page);
    assert.deepEqual(overlapping(placed), []);
    assert.ok(placed.n12.x > placed.n3.right, JSON.stringify([placed.n3, placed.n12]));
    await screen("08-tidied");

    // The phone: the node kinds start folded, and nothing scrolls sideways.
    await page.setViewportSize({ width: 390, height: 844 });
    page.once("dialog", (d) => void d.accept());
    await page.goto(`${base}/#/workflows/${big.id}`);
    await page.getByRole("heading", { level: 1, name: "Long chain" }).waitFor();
    const fits = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    assert.ok(await fits(), "the workflow page fits the phone");
    await screen("09-phone-workflow");
    await page.goto(`${base}/#/workflows/${big.id}/graph`);
    await canvasNode(page, "n11").waitFor();
    assert.equal(await page.getByRole("button", { name: "Add Debug", exact: true }).isVisible(), false);
    await page.getByRole("button", { name: "Add nodes" }).waitFor();
    assert.ok(await fits(), "the editor fits the phone");
    await screen("10-phone-editor");
    // Tidied on the phone, the graph stays readable: its start column at a
    // size one can read, the rest a pan away.
    await page.getByRole("button", { name: "Tidy up" }).click();
    await page.waitForTimeout(600);
    const zoom = await page.evaluate(
      () => new DOMMatrix(getComputedStyle(document.querySelector(".react-flow__viewport")).transform).a,
    );
    assert.ok(zoom >= 0.6, `zoom ${zoom}`);
    const start = (await nodeBoxes(page)).n1;
    const pane = await page.locator(".react-flow").boundingBox();
    assert.ok(start.x >= pane.x && start.right <= pane.x + pane.width, "the start node is in view");
    await screen("11-phone-tidied");
    assert.deepEqual(a.pageErrors, [], "no script error");
  } catch (e) {
    await shot("failure-room").catch(() => {});
    throw e;
  } finally {
    await page.setViewportSize({ width: 1440, height: 960 });
  }
});
