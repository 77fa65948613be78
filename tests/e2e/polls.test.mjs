// Browser test of the date findings: one created in Europe/Berlin with three
// dates of three kinds, a refused date shown at its own row, a form meant
// only for scheduling attached, a password set, the link renewed, a change
// saved over another editor's, the votes by date, a date fixed, closed and
// reopened, and the date finding deleted and found in the deletion log.
// Every screen gets a screenshot and the accessibility check, in light and
// in dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { api, launchBrowser, screenshots, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "polls-e2e-setup-code";

let base;
let dataDir;
let context;
let page;
let violations;
let pageErrors;
let shot;
let screen;

before(async () => {
  ({ base, dataDir } = await startServer("polls", { setupCode }));
  ({ context, page, violations, pageErrors } = await launchBrowser("polls"));
  ({ shot, screen } = screenshots(page, "polls", { mask: () => [page.locator(".poll-link-row input")] }));
  await setupAccount(context, base, setupCode);
});

after(async () => {
  if (page && (violations.length || pageErrors.length)) await shot("failure").catch(() => {});
  await context?.close();
  await stopAll();
});

test("date findings: create, dates, form, password, link, conflict, votes, fix, close, reopen, delete", { timeout: 180000 }, async () => {
  try {
    await walk();
  } catch (e) {
    await shot("failure").catch(() => {});
    throw e;
  }
});

function pollRow() {
  return sql(dataDir, "SELECT id, timezone, slots, settings, status, final_slot, token, password_hash FROM polls")[0];
}

async function toast(text) {
  await page.locator(".toast").filter({ hasText: text }).last().waitFor();
}

async function walk() {
  const form = await api(context, base, "POST", "/forms", {
    name: "Dinner",
    key: "dinner",
    draft: {
      settings: { usage: "poll" },
      steps: [{ id: "s1", name: "One", fields: [{ id: "meal", type: "text", key: "meal", label: "Meal" }] }],
      thanks: { mode: "message" },
    },
  });
  await api(context, base, "POST", `/forms/${form.id}/publish`, {});

  await page.goto(base + "/#/polls");
  await page.getByRole("heading", { level: 1, name: "Date findings" }).waitFor();
  await page.getByText("No date findings yet.", { exact: false }).waitFor();
  await screen("01-empty");

  await page.getByRole("button", { name: "New date finding" }).click();
  await page.getByRole("dialog").getByLabel("Title").fill("Sommerfest");
  await page.getByRole("dialog").getByRole("button", { name: "Create" }).click();
  await page.getByRole("heading", { level: 1, name: "Sommerfest" }).waitFor();

  // The zone is searched by typing; three dates of three kinds.
  await page.getByLabel("Time zone").fill("Europe/Berlin");
  const date = (n) => page.getByRole("listitem", { name: `Date ${n}` });
  await page.getByRole("button", { name: "Add date" }).click();
  await date(1).getByLabel("Day").fill("2030-06-12");
  await page.getByRole("button", { name: "Add date" }).click();
  await date(2).getByLabel("Day").fill("2030-06-13");
  await date(2).getByLabel("Kind").selectOption("range");
  await date(2).getByLabel("Start").fill("19:00");
  await date(2).getByLabel("End").fill("18:00");
  await page.getByRole("button", { name: "Add date" }).click();
  await date(3).getByLabel("Kind").selectOption("days");
  await date(3).getByLabel("First day").fill("2030-06-20");
  await date(3).getByLabel("Last day").fill("2030-06-22");
  await page.getByLabel("Attached form").selectOption({ label: "Dinner" });

  // An end before the start is refused at the date that has it.
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await date(2).getByRole("alert").filter({ hasText: "The end has to be after the start" }).waitFor();
  assert.equal(await date(1).getByRole("alert").count(), 0);
  await screen("02-date-refused");
  await date(2).getByLabel("End").fill("23:00");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await toast("Date finding saved.");
  let row = pollRow();
  assert.equal(row[1], "Europe/Berlin");
  assert.deepEqual(
    JSON.parse(row[2]).map((s) => [s.date, s.start ?? "", s.end ?? "", s.end_date ?? ""]),
    [
      ["2030-06-12", "", "", ""],
      ["2030-06-13", "19:00", "23:00", ""],
      ["2030-06-20", "", "", "2030-06-22"],
    ],
  );
  assert.equal(JSON.parse(row[3]).form, form.id);
  const pollId = row[0];
  const slots = JSON.parse(row[2]).map((s) => s.id);

  // Password and a new link; neither makes an open editor stale.
  await page.getByLabel("Password", { exact: true }).fill("abc");
  await page.getByRole("button", { name: "Set password" }).click();
  await page.getByRole("alert").filter({ hasText: "4 to 200" }).waitFor();
  await page.getByLabel("Password", { exact: true }).fill("geheim!");
  await page.getByRole("button", { name: "Set password" }).click();
  await page.getByText("The page asks for a password.").waitFor();
  assert.match(pollRow()[7], /^\$2/);
  const link = page.getByLabel("Address of the page");
  const before = await link.inputValue();
  assert.equal(before, `${base}/p/${row[6]}`);
  await page.getByRole("button", { name: "New link…" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Make new link" }).click();
  await toast("New link made");
  await page.waitForFunction((old) => document.querySelector(".poll-link-row input")?.value !== old, before);
  assert.equal(await link.inputValue(), `${base}/p/${pollRow()[6]}`);
  // The participants' page opens in a tab of its own.
  const open = page.getByRole("link", { name: "Open page" });
  assert.equal(await open.getAttribute("href"), `${base}/p/${pollRow()[6]}`);
  assert.equal(await open.getAttribute("target"), "_blank");
  await screen("03-editor");

  // Another editor saves in between: reload is offered, and overwriting wins.
  await api(context, base, "PUT", `/polls/${pollId}`, { location: "Garden" });
  await page.getByLabel("Location").fill("Hall");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Someone changed this date finding", { exact: false }).waitFor();
  await screen("04-conflict");
  await page.getByRole("button", { name: "Save mine over it" }).click();
  await toast("Date finding saved.");
  assert.deepEqual(sql(dataDir, "SELECT location FROM polls"), [["Hall"]]);

  // Two votes, written as the public page would.
  const vote = (id, name, answers) =>
    sql(
      dataDir,
      "INSERT INTO poll_votes (id, poll_id, name, email, answers, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, 1)",
      id,
      pollId,
      name,
      `${name.toLowerCase()}@example.org`,
      JSON.stringify(answers),
    );
  vote("v_aaaaaaaaaaaaaaaa", "Ann", { [slots[0]]: "maybe", [slots[1]]: "yes" });
  vote("v_bbbbbbbbbbbbbbbb", "Bob", { [slots[1]]: "yes", [slots[2]]: "maybe" });
  await page.getByRole("link", { name: /^Votes/ }).click();
  await page.getByRole("heading", { level: 1, name: "Votes of “Sommerfest”" }).waitFor();
  const table = page.getByRole("region", { name: "Votes by date" });
  await table.getByRole("row", { name: /Sums/ }).getByText("2 yes").waitFor();
  await screen("05-votes");
  await table.getByRole("button", { name: "Delete the vote of Bob" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Delete vote" }).click();
  await toast("Vote of “Bob” deleted.");
  assert.deepEqual(sql(dataDir, "SELECT name FROM poll_votes"), [["Ann"]]);
  await page.getByRole("link", { name: "Sommerfest" }).click();

  // Fix the evening, close, reopen.
  await page.getByRole("button", { name: "Fix a date…" }).click();
  const fix = page.getByRole("dialog");
  await fix.getByText("not deleted by retention until you close it", { exact: false }).waitFor();
  // The date most voted for is proposed, not the first.
  await fix.getByText("1 yes · 0 maybe").waitFor();
  assert.ok(await fix.getByLabel("Jun 13, 2030, 7:00 PM–11:00 PM").isChecked());
  await fix.getByLabel("Jun 13, 2030, 7:00 PM–11:00 PM").check();
  await screen("06-fix");
  await fix.getByRole("button", { name: "Fix this date" }).click();
  await page.getByText("Fixed date:").waitFor();
  row = pollRow();
  assert.deepEqual([row[4], row[5]], ["fixed", slots[1]]);

  await page.getByRole("button", { name: "Close…" }).click();
  await page.getByRole("dialog").getByText("after closing", { exact: false }).waitFor();
  await page.getByRole("dialog").getByRole("button", { name: "Close date finding" }).click();
  await page.getByText("Planned deletion:", { exact: false }).waitFor();
  row = pollRow();
  assert.deepEqual([row[4], row[5]], ["closed", slots[1]]);

  await page.evaluate(() => localStorage.setItem("vl-theme", "dark"));
  await page.reload();
  await page.getByRole("heading", { level: 1, name: "Sommerfest" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await screen("07-closed-dark");
  await page.getByRole("button", { name: "Reopen…" }).click();
  await page.getByRole("dialog").getByText("stops the deletion clock", { exact: false }).waitFor();
  await screen("08-reopen-dark");
  await page.getByRole("dialog").getByRole("button", { name: "Reopen date finding" }).click();
  await page.getByText("No deletion planned.").waitFor();
  row = pollRow();
  assert.deepEqual([row[4], row[5]], ["open", ""]);

  await page.goto(base + `/#/polls/${pollId}/votes`);
  await page.getByRole("heading", { level: 1, name: "Votes of “Sommerfest”" }).waitFor();
  await screen("09-votes-dark");

  // Delete it from the list and find it in the log.
  await page.goto(base + "/#/polls");
  await page.getByRole("link", { name: "Sommerfest" }).waitFor();
  await screen("10-list-dark");
  await page.getByRole("button", { name: "Delete Sommerfest" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Delete date finding" }).click();
  await page.getByText("No date findings yet.", { exact: false }).waitFor();
  await page.getByRole("link", { name: "Deletion log" }).click();
  const log = page.getByRole("region", { name: "Deleted date findings" });
  await log.getByRole("row", { name: /Sommerfest/ }).getByText("By hand (admin)").waitFor();
  await screen("11-log-dark");
  await page.evaluate(() => localStorage.setItem("vl-theme", "light"));
  await page.reload();
  await log.getByRole("row", { name: /Sommerfest/ }).waitFor();
  await screen("12-log");
  assert.equal(sql(dataDir, "SELECT count(*) FROM polls")[0][0], 0);

  assert.deepEqual(violations, [], "no content security policy violation");
  assert.deepEqual(pageErrors, [], "no page errors");
}
