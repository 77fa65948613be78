// Browser test of Help → Manual: the chapter list, the language choice kept
// in the browser, the API chapter with its tables and code blocks, a link to
// another chapter's section and the contents list, which stay inside the app.
// Every screen gets a screenshot and the accessibility check in light and
// dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, startServer, stopAll } from "./harness.mjs";

const setupCode = "manual-e2e-setup-code";

let context;
let page;
let base;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base } = await startServer("manual", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("manual"));
  ({ shot, screen } = screenshots(page, "manual"));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

const chapters = () => page.getByRole("navigation", { name: "Chapters" });
const article = () => page.locator("article.manual-text");

/** Whether the element's top lies within the window. */
async function inView(locator) {
  return locator.evaluate((el) => {
    const top = el.getBoundingClientRect().top;
    return top >= 0 && top < window.innerHeight;
  });
}

test("manual: chapters, language, API chapter, links between chapters", { timeout: 120000 }, async () => {
  try {
    const english = await api(context, base, "GET", "/docs");
    assert.equal(english.chapters.length, 17);
    const french = await api(context, base, "GET", "/docs?lang=fr");

    await page.goto(base + "/#/manual");
    await page.getByRole("heading", { level: 1, name: "Manual" }).waitFor();
    await article().getByRole("heading", { level: 1, name: english.chapters[0].title }).waitFor();
    assert.equal(await chapters().getByRole("link").count(), 17);
    await screen("01-introduction");

    // The language is chosen once and kept by the browser.
    await page.getByLabel("Language").selectOption("fr");
    await chapters().getByRole("link", { name: french.chapters[6].title, exact: true }).click();
    await page.waitForURL(/#\/manual\/api$/);
    await article().getByRole("heading", { level: 1, name: french.chapters[6].title }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("vl-manual-lang")), "fr");
    assert.equal(await article().getAttribute("lang"), french.lang);

    // Tables and code blocks of the API chapter, with no raw braces of the ids.
    const routes = article().getByRole("table").filter({ hasText: "/api/v1/forms/{id}/publish" });
    await routes.waitFor();
    assert.ok((await routes.getByRole("row").count()) > 10);
    await article().locator("pre code").first().waitFor();
    assert.match(await article().locator("pre code").first().textContent(), /curl -H "Authorization: Bearer vl_\.\.\."/);
    assert.doesNotMatch(await article().innerText(), /\{#/);
    await screen("02-api-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("03-api-dark");
    await page.emulateMedia({ colorScheme: null });

    // A link to another chapter's section stays in the app and scrolls there.
    const toTokens = article().locator('a[href="#/manual/accounts?section=tokens"]').first();
    await toTokens.click();
    await page.waitForURL(/#\/manual\/accounts\?section=tokens$/);
    const tokens = page.locator("#user-content-tokens");
    await tokens.waitFor();
    assert.ok(await inView(tokens), "the linked section is in view");
    assert.equal(await chapters().getByRole("link", { name: french.chapters[5].title, exact: true }).getAttribute("aria-current"), "page");
    await screen("04-accounts-section");

    // The contents list jumps within the chapter.
    const contents = page.getByRole("navigation", { name: "Contents" });
    const scopes = contents.getByRole("link").nth(4);
    const target = (await scopes.getAttribute("href")).replace(/^.*section=/, "");
    await scopes.click();
    await page.waitForURL(new RegExp(`section=${target}$`));
    assert.ok(await inView(page.locator(`#user-content-${target}`)), "the section of the contents is in view");

    // A deep link opens the chapter at its section, in the kept language.
    await page.goto(base + "/#/manual/installation?section=trusted-proxies");
    const proxies = page.locator("#user-content-trusted-proxies");
    await proxies.waitFor();
    assert.equal(await page.getByLabel("Language").inputValue(), "fr");
    assert.ok(await inView(proxies), "the deep link's section is in view");
    await screen("05-deep-link");

    // Outside links open elsewhere; no link of a chapter leaves for a file.
    const hrefs = await article().locator("a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
    for (const h of hrefs) assert.ok(h.startsWith("#/manual/") || /^(https?:|mailto:)/.test(h), h);

    assert.deepEqual(violations, []);
    assert.deepEqual(pageErrors, []);
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});
