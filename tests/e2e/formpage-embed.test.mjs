// Browser tests of the embed script on a website of another origin (which has
// no content security policy of its own, so nothing but the form's own
// cleaning stops script in a form's texts there): forms drawn into shadow
// roots, placeholders added later taken once, the events on the placeholder,
// attributes that give hidden values and campaign values, a redirect that is
// not followed, and a hosted form page that refuses to be framed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { checkA11y } from "./axe.mjs";
import { newPage, publish, query, shoot, start, stop } from "./formpage-setup.mjs";

let env;

const listen = `<script>
window.__events = [];
for (const name of ["velmora:ready", "velmora:submitted"]) {
  document.addEventListener(name, (e) => window.__events.push([name, e.target.id, e.detail]));
}
</script>`;

before(async () => {
  env = await start("formpage-embed", {
    "/embed": (base) => `<!doctype html><html lang="en"><title>Embedding site</title>${listen}
<main><h1>Our site</h1><div id="one" data-velmora="contact" data-hidden-src="site" data-utm-source="newsletter"></div></main>
<script src="${base}/embed.js"></script>`,
    "/redirect": (base) => `<!doctype html><html lang="en"><title>Embedding site</title>
<main><div id="r" data-velmora="redirect" data-redirect="false"></div></main>
<script src="${base}/embed.js"></script>`,
    "/frame": (base) => `<!doctype html><html lang="en"><title>Framing site</title>
<iframe id="f" title="form" src="${base}/f/contact"></iframe>`,
  });
  await publish(env, "contact", {
    steps: [
      {
        id: "s1",
        fields: [
          { id: "intro", type: "html", html: '<p>Write to <i>us</i><img src="x" alt="" onerror="window.__pwned=1"></p>' },
          { id: "name", type: "text", key: "name", label: "Name", required: true },
          { id: "src", type: "hidden", key: "src" },
        ],
      },
    ],
    thanks: { mode: "message", title: "Thanks {name}", text: "We will write to {name}." },
  });
  await publish(env, "redirect", {
    steps: [{ id: "s1", fields: [{ id: "name", type: "text", key: "name", label: "Name" }] }],
    thanks: { mode: "redirect", url: "https://example.test/done?who={name}" },
  });
});

after(() => stop(env));

const events = (page) => page.evaluate(() => window.__events);

test("forms in shadow roots, later placeholders, events and script-free texts", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  await page.goto(`${env.embedBase}/embed`);
  await page.getByLabel("Name").waitFor();
  assert.equal(await page.evaluate(() => document.getElementById("one").shadowRoot?.querySelectorAll(".vl-card").length), 1);
  assert.deepEqual(await events(page), [["velmora:ready", "one", { key: "contact", name: "contact" }]]);
  assert.equal(await page.evaluate(() => window.Velmora.origin), env.base);

  await page.evaluate(() => {
    const two = document.createElement("div");
    two.id = "two";
    two.setAttribute("data-velmora", "contact");
    document.querySelector("main").append(two);
  });
  await page.waitForFunction(() => window.__events.some((e) => e[1] === "two"));
  // Another change of the page does not take the placeholder again.
  await page.evaluate(() => document.querySelector("main").append(document.createElement("p")));
  await page.waitForTimeout(300);
  assert.equal((await events(page)).filter((e) => e[1] === "two").length, 1);
  assert.equal(await page.evaluate(() => document.getElementById("two").shadowRoot.querySelectorAll(".vl-card").length), 1);
  await shoot(page, "embed");
  await checkA11y(page, "embedded forms");

  const form = page.locator("#one");
  await form.getByLabel("Name").fill('<img src=x onerror="window.__pwned=2">');
  await page.waitForTimeout(3000);
  await form.locator(".vl-main").click();
  await form.getByText("Thanks <img", { exact: false }).waitFor({ timeout: 10000 });
  assert.equal(await form.locator(".vl-thanks-text").innerText(), 'We will write to <img src=x onerror="window.__pwned=2">.');
  assert.equal(await form.locator(".vl-card img").count(), 0);
  await page.waitForFunction(() => window.__events.some((e) => e[0] === "velmora:submitted"));
  assert.deepEqual((await events(page)).filter((e) => e[0] === "velmora:submitted"), [["velmora:submitted", "one", { key: "contact" }]]);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await shoot(page, "embed-thanks");

  const [[meta]] = query(env, "SELECT meta FROM submissions");
  const m = JSON.parse(meta);
  assert.equal(m.hidden.src, "site");
  assert.equal(m.utm.source, "newsletter");
  await page.context().close();
});

test("a redirect that the placeholder does not follow names its address", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  await page.goto(`${env.embedBase}/redirect`);
  await page.getByLabel("Name").fill("Ana & Bo");
  await page.locator(".vl-main").click();
  await page.getByText("Redirect to https://example.test/done?who=Ana%20%26%20Bo").waitFor({ timeout: 10000 });
  assert.equal(new URL(page.url()).origin, env.embedBase);
  await shoot(page, "embed-redirect");
  await page.context().close();
});

test("the hosted page refuses to be framed by another origin", { timeout: 60000 }, async () => {
  const page = await newPage(env);
  const refused = page.waitForEvent("console", (m) => /Refused to display|frame-ancestors|X-Frame-Options/i.test(m.text()));
  await page.goto(`${env.embedBase}/frame`);
  await refused;
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.equal(await frame.locator("main#form").count(), 0);
  await page.context().close();
});
