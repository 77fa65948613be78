// Browser tests of the hosted form page /f/{key} against the real server:
// prefills from the address, the statistics beacons, progress over a jump,
// the resend of a submission that came too early, the closed screen of a full
// form, a redirect ending, a file upload, field errors of the server that lead
// back to their step, HTML blocks cleaned of script, and a custom field type
// with a theme (both hand-made here, as the form data would carry them).
// Every page is watched for violations of its content security policy.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { checkA11y } from "./axe.mjs";
import { newPage, publish, query, shoot, start, stop } from "./formpage-setup.mjs";

let env;

const text = (id, label, extra = {}) => ({ id, type: "text", key: id, label, ...extra });

before(async () => {
  env = await start("formpage");
  await publish(env, "prefill", {
    steps: [
      {
        id: "s1",
        title: "About you",
        fields: [
          { id: "intro", type: "html", html: '<p>Hello <b>there</b><img src="x" alt="" onerror="window.__pwned=1"></p><script>window.__pwned=2</script><a href="javascript:window.__pwned=3">link</a>' },
          text("zip", "Postcode", { prefill: "zip" }),
          { id: "news", type: "yesno", key: "news", label: "Newsletter", prefill: "news" },
          {
            id: "c",
            type: "checkboxes",
            key: "c",
            label: "Colours",
            prefill: "c",
            options: [
              { value: "a", label: "Amber" },
              { value: "b", label: "Blue" },
              { value: "c", label: "Cyan" },
            ],
          },
          text("city", "City"),
        ],
      },
    ],
    thanks: { mode: "message" },
  });
  await publish(env, "jumps", {
    steps: [
      {
        id: "s1",
        fields: [{ id: "h", type: "hidden", key: "h", default: "go" }, text("q", "Question")],
        jumps: [{ if: { rules: [{ field: "h", op: "eq", value: "go" }] }, to: "s3" }],
      },
      { id: "s2", fields: [text("x", "Skipped")] },
      { id: "s3", fields: [text("y", "Last question")] },
    ],
    thanks: { mode: "message" },
  });
  await publish(env, "limited", {
    settings: { max_submissions: 1, show_remaining: true },
    steps: [{ id: "s1", fields: [text("name", "Name", { required: true })] }],
    thanks: { mode: "message", title: "Welcome, {name}!" },
  });
  await publish(env, "redirect", {
    steps: [{ id: "s1", fields: [text("name", "Name", { required: true })] }],
    thanks: { mode: "redirect", url: "https://example.test/done?who={name}" },
  });
  await publish(env, "upload", {
    steps: [
      {
        id: "s1",
        fields: [{ id: "doc", type: "file", key: "doc", label: "Document", required: true, accept: ".pdf, .txt", max_size_mb: 1 }],
      },
    ],
    thanks: { mode: "message" },
  });
  await publish(env, "dates", {
    steps: [
      { id: "s1", fields: [{ id: "when", type: "date", key: "when", label: "Date", prefill: "when" }] },
      { id: "s2", fields: [text("note", "Note")] },
    ],
    thanks: { mode: "message" },
  });
  await publish(env, "custom", {
    steps: [{ id: "s1", fields: [text("name", "Name")] }],
    thanks: { mode: "message" },
  });
});

after(() => stop(env));

/** The visible text of the form's card. */
async function cardText(page) {
  return (await page.locator(".vl-card").innerText()).trim();
}

async function noViolations(page) {
  assert.deepEqual(await page.violations(), []);
}

test("prefills, beacons and a cleaned HTML block", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  const beacons = [];
  page.on("request", (req) => {
    if (!/\/api\/v1\/public\/forms\/prefill\/(start|event)$/.test(req.url())) return;
    beacons.push({ kind: req.url().split("/").pop(), type: req.headers()["content-type"], body: JSON.parse(req.postData()) });
  });
  await page.goto(`${env.base}/f/prefill?zip=12345&news=ja&c=a,b&c=x`);
  await page.getByLabel("Postcode").waitFor();
  assert.equal(await page.title(), "prefill");
  assert.equal(await page.getByLabel("Postcode").inputValue(), "12345");
  assert.equal(await page.getByRole("radio", { name: "Yes" }).isChecked(), true);
  assert.deepEqual(
    await Promise.all(["Amber", "Blue", "Cyan"].map((l) => page.getByRole("checkbox", { name: l }).isChecked())),
    [true, true, false],
  );

  // The HTML block keeps its markup but loses script, handlers and script links.
  const intro = page.locator("[data-field=intro]");
  assert.equal(await intro.locator("b").innerText(), "there");
  assert.equal(await intro.locator("script").count(), 0);
  assert.equal(await intro.locator("img").getAttribute("onerror"), null);
  assert.equal(await intro.locator("a").getAttribute("href"), null);
  await shoot(page, "prefill");
  await checkA11y(page, "form page with prefills");

  await page.getByLabel("City").pressSequentially("Berlin");
  await page.getByLabel("City").fill("Bern");
  await page.getByLabel("Postcode").fill("");
  await page.getByLabel("Postcode").fill("3000");
  await page.getByRole("checkbox", { name: "Cyan" }).check();
  await page.getByRole("checkbox", { name: "Cyan" }).uncheck();
  await page.waitForTimeout(500);

  const fieldIDs = beacons.filter((b) => b.kind === "event" && b.body.e === "field").map((b) => b.body.id);
  assert.equal(beacons.filter((b) => b.kind === "start").length, 1);
  assert.deepEqual(fieldIDs.sort(), ["c", "city", "zip"]);
  for (const b of beacons) {
    assert.equal(b.type, "text/plain");
    assert.equal(b.body.ctx.d, "desktop");
    assert.ok(b.body.version >= 1);
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await noViolations(page);
  await page.context().close();
});

test("a jump from the first to the third step counts two steps", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  await page.goto(`${env.base}/f/jumps`);
  await page.getByText("Step 1 of 2").waitFor();
  assert.equal(await page.locator(".vl-main").innerText(), "Next");
  await page.getByLabel("Question").fill("x");
  await page.getByLabel("Question").press("Enter");
  await page.getByText("Step 2 of 2").waitFor();
  assert.equal(await page.getByLabel("Last question").count(), 1);
  // The focus moved to the new step's first field.
  assert.equal(await page.evaluate(() => document.querySelector("#form").shadowRoot.activeElement?.id.endsWith("y")), true);
  assert.equal(await page.locator(".vl-main").innerText(), "Submit");
  await shoot(page, "jump");
  await page.getByRole("button", { name: "Back" }).click();
  await page.getByText("Step 1 of 2").waitFor();
  await noViolations(page);
  await page.context().close();
});

test("an early submission is sent again by itself; then the form is full", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  const sent = [];
  page.on("response", async (res) => {
    if (res.url().endsWith("/api/v1/public/forms/limited/submissions")) sent.push(res.status());
  });
  await page.goto(`${env.base}/f/limited`);
  await page.getByText("Only 1 of 1 places left.").waitFor();
  await page.getByLabel("Name").fill("Ana");
  await page.locator(".vl-main").click();
  await page.getByText("Welcome, Ana!").waitFor({ timeout: 10000 });
  assert.deepEqual(sent, [400, 201]);
  await shoot(page, "thanks");
  await checkA11y(page, "thanks screen");

  await page.reload();
  await page.getByText("All places are taken – registration is closed.").waitFor();
  await shoot(page, "closed");
  await noViolations(page);
  await page.context().close();
});

test("a redirect ending fills in its placeholders escaped", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  await page.route("https://example.test/**", (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<title>done</title>" }),
  );
  await page.goto(`${env.base}/f/redirect`);
  // Empty, it is refused in the browser, the error bound to the field.
  await page.locator(".vl-main").click();
  await page.getByText("Please fill in this field.").waitFor();
  assert.equal(await page.getByLabel("Name").getAttribute("aria-invalid"), "true");
  assert.match(await page.getByLabel("Name").getAttribute("aria-describedby"), /-error$/);
  await shoot(page, "required");
  await page.getByLabel("Name").fill("Ana & Bo");
  await Promise.all([page.waitForURL("https://example.test/**", { timeout: 10000 }), page.locator(".vl-main").click()]);
  assert.equal(page.url(), "https://example.test/done?who=Ana%20%26%20Bo");
  await page.context().close();
});

test("a file is checked, shown and uploaded", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  await page.goto(`${env.base}/f/upload`);
  const input = page.locator("input[type=file]");
  await input.setInputFiles({ name: "setup.exe", mimeType: "application/octet-stream", buffer: Buffer.from("MZ") });
  await page.locator(".vl-main").click();
  await page.getByText("This file type is not allowed.").waitFor();
  await input.setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("x".repeat(3000)) });
  await page.getByText("notes.txt (3 KB)").waitFor();
  await shoot(page, "file");
  await page.locator(".vl-main").click();
  await page.getByText("Thank you!").waitFor({ timeout: 10000 });
  const rows = query(env, "SELECT f.name, f.size FROM submission_files f JOIN submissions s ON s.id = f.submission_id");
  assert.deepEqual(rows, [["notes.txt", 3000]]);
  await noViolations(page);
  await page.context().close();
});

test("field errors of the server lead back to their step", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  // A day that does not exist passes the browser's check of the form; the
  // server refuses it.
  await page.goto(`${env.base}/f/dates?when=2025-02-30`);
  await page.getByText("Step 1 of 2").waitFor();
  await page.locator(".vl-main").click();
  await page.getByLabel("Note").fill("hi");
  await page.locator(".vl-main").click();
  await page.getByText("Please enter a valid date.").waitFor({ timeout: 10000 });
  await page.getByText("Step 1 of 2").waitFor();
  assert.equal(await page.evaluate(() => document.querySelector("#form").shadowRoot.activeElement?.type), "date");
  await shoot(page, "server-errors");
  await checkA11y(page, "field errors of the server");
  await noViolations(page);
  await page.context().close();
});

test("a theme and custom field types; one that never defines its element fails after 8 s", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  const errors = [];
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.route((url) => url.pathname === "/api/v1/public/forms/custom", async (route) => {
    const res = await route.fetch();
    const data = await res.json();
    data.definition.steps[0].fields.push(
      { id: "count", type: "custom", key: "count", label: "Count", custom: "counter", value_type: "number", config: { step: 2 } },
      { id: "lost", type: "custom", key: "lost", label: "Lost", custom: "never", value_type: "text" },
    );
    data.field_types = {
      counter: { tag: "vl-test-counter", url: "/fields/counter.js", value_type: "number" },
      never: { tag: "vl-test-never", url: "/fields/never.js", value_type: "text" },
    };
    data.theme = { id: 1, settings: { accent: "#0b7a75", font: "serif", button: "pill", radius: 4 }, css: ".vl-title { letter-spacing: 0.5px; }", fonts: [] };
    await route.fulfill({ response: res, json: data });
  });
  await page.route(`${env.base}/fields/counter.js`, (route) =>
    route.fulfill({
      contentType: "text/javascript",
      body: `customElements.define("vl-test-counter", class extends HTMLElement {
        connectedCallback() {
          const b = document.createElement("button");
          b.type = "button";
          b.textContent = "Add " + this.config.step;
          b.addEventListener("click", () => {
            this.value = (this.value ?? 0) + this.config.step;
            this.dispatchEvent(new CustomEvent("vl-change", { detail: this.value }));
          });
          this.append(b);
        }
        validate() { return this.value > 2 ? "Too many." : ""; }
      });`,
    }),
  );
  await page.route(`${env.base}/fields/never.js`, (route) => route.fulfill({ contentType: "text/javascript", body: "export {};" }));
  await page.clock.install();
  await page.goto(`${env.base}/f/custom`);
  await page.getByRole("button", { name: "Add 2" }).waitFor();
  const accent = await page.locator(".vl-main").evaluate((b) => getComputedStyle(b).backgroundColor);
  assert.equal(accent, "rgb(11, 122, 117)");

  await page.getByRole("button", { name: "Add 2" }).click();
  await page.getByRole("button", { name: "Add 2" }).click();
  await page.locator(".vl-main").click();
  await page.getByText("Too many.").waitFor();

  assert.equal(await page.getByText("This field could not be loaded.").count(), 0);
  await page.clock.runFor(8100);
  await page.getByText("This field could not be loaded.").waitFor();
  assert.ok(errors.some((e) => e.startsWith('Velmora: field type "never"') && e.includes("<vl-test-never> was not defined within 8 s")), errors.join("\n"));
  await shoot(page, "custom");
  await noViolations(page);
  await page.context().close();
});
