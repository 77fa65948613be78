// Browser test of a vote on its way: a workflow whose start node waits for
// votes of one date finding (chosen from the list in the editor) and logs
// them, a vote cast through the public API as the date-finding page casts
// it, the workflow's run with the logged vote in the run log, and the vote
// in the votes of the date finding. Every screen gets a screenshot and the
// accessibility check, in light and in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "votes-e2e-setup-code";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base, dataDir } = await startServer("votes", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("votes"));
  ({ shot, screen } = screenshots(page, "votes", { mask: () => [page.locator(".toast")] }));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("votes: a poll-vote workflow chosen in the editor, a vote, its run and the vote", { timeout: 180000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
  assert.deepEqual(violations, []);
  assert.deepEqual(pageErrors, []);
});

/** A public call as the date-finding page makes it: no cookies, JSON. */
async function publicPost(path, body) {
  const res = await fetch(base + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

async function walk() {
  const poll = await api(context, base, "POST", "/polls", {
    name: "Sommerfest",
    timezone: "Europe/Berlin",
    slots: [
      { id: "t_eve", date: "2026-12-05", start: "19:00", end: "22:00" },
      { id: "t_day", date: "2026-12-06" },
    ],
    settings: { maybe: true },
  });
  await api(context, base, "POST", "/polls", { name: "Winterfest", timezone: "Europe/Berlin", slots: [{ id: "t_one", date: "2026-12-20" }] });
  const flow = await api(context, base, "POST", "/flows", {
    name: "Vote log",
    flow: {
      nodes: [
        { id: "n1", type: "poll-vote", name: "", x: 80, y: 120, config: { poll: "" } },
        { id: "n2", type: "debug", name: "Log the vote", x: 320, y: 120, config: { property: "payload.vote.name" } },
      ],
      wires: [{ from: "n1", out: 0, to: "n2" }],
    },
  });

  // The start node picks its date finding from the list.
  await page.goto(`${base}/#/workflows/${flow.id}/graph`);
  await page.getByRole("heading", { level: 1, name: "Vote log" }).waitFor();
  await page.locator('.react-flow__node[data-id="n1"]').click();
  const side = page.getByRole("complementary", { name: "Node and test run" });
  const choice = side.getByLabel("Date finding", { exact: true });
  await choice.waitFor();
  const options = await choice.locator("option").allTextContents();
  assert.deepEqual(options.slice(0, 1), ["Every date finding"]);
  assert.ok(options.includes(`Sommerfest (#${poll.id})`), options.join(", "));
  await choice.selectOption(String(poll.id));
  await screen("01-start-node");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("All changes saved").waitFor();
  const stored = await api(context, base, "GET", `/flows/${flow.id}`);
  assert.equal(stored.flow.nodes.find((n) => n.id === "n1").config.poll, String(poll.id));

  // A vote as the page casts it: the start token of the opened date finding,
  // sent once the minimum fill time has passed.
  const opened = await publicPost(`/api/v1/public/polls/${poll.token}`, {});
  assert.equal(opened.status, 200);
  await new Promise((r) => setTimeout(r, 3200));
  const cast = await publicPost(`/api/v1/public/polls/${poll.token}/votes`, {
    started: opened.body.started,
    name: "Ann Vogel",
    comment: "Evening suits me",
    answers: { t_eve: "yes", t_day: "maybe" },
    lang: "de",
  });
  assert.equal(cast.status, 201, JSON.stringify(cast.body));
  assert.equal(cast.body.mailed, false);
  assert.equal(cast.body.token.length, 24);

  // The queue runs the workflow; its run logs the voter's name.
  let runs = [];
  for (let i = 0; i < 100 && runs.length === 0; i++) {
    runs = await api(context, base, "GET", `/flows/${flow.id}/runs`);
    if (runs.length === 0) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(runs.length, 1);
  assert.equal(runs[0].status, "ok");
  await page.goto(`${base}/#/workflows/${flow.id}`);
  await page.getByRole("heading", { level: 1, name: "Vote log" }).waitFor();
  await page.getByRole("button", { name: `Open run ${runs[0].id}` }).click();
  const dialog = page.getByRole("dialog", { name: `Run ${runs[0].id}` });
  await dialog.getByText("Ann Vogel").first().waitFor();
  await screen("02-run");
  await page.keyboard.press("Escape");

  // The vote among the votes of the date finding, in light and in dark.
  await page.goto(`${base}/#/polls/${poll.id}/votes`);
  const row = page.getByRole("row", { name: /Ann Vogel/ });
  await row.waitFor();
  await row.getByText("Evening suits me").waitFor();
  await screen("03-votes");
  assert.deepEqual(sql(dataDir, "SELECT name, answers FROM poll_votes"), [["Ann Vogel", '{"t_day":"maybe","t_eve":"yes"}']]);
  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await row.waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await screen("04-votes-dark");
  await page.goto(`${base}/#/workflows/${flow.id}`);
  await page.getByRole("button", { name: `Open run ${runs[0].id}` }).click();
  await page.getByRole("dialog", { name: `Run ${runs[0].id}` }).getByText("Ann Vogel").first().waitFor();
  await screen("05-run-dark");
}
