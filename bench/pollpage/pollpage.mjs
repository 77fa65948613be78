// The date-finding page against the form page, each in a fresh browser
// profile (no cache) on a local server: from the navigation to the first
// date card of a date finding, and to the first field of a published form.
// Prints the median of each over BENCH_SAMPLES samples (default 7) and their
// ratio. Then the gzip sizes (level 9) of the files each page loads: the
// date-finding page without a form, the same with its attached form opened,
// and the form page.
import { kb, loaded, median, shown, timed } from "../pages.mjs";
import { api, launchBrowser, setupAccount, startServer, stopAll } from "../../tests/e2e/harness.mjs";

const samples = Number(process.env.BENCH_SAMPLES ?? 7);
const setupCode = "bench-pollpage-setup-code";

const sum = (files, keep = () => true) => [...files].filter(([p]) => keep(p)).reduce((n, [, s]) => n + s, 0);

try {
  const { base } = await startServer("bench-pollpage", { setupCode });
  const setup = await launchBrowser("bench-pollpage-setup");
  await setupAccount(setup.context, base, setupCode);
  const publish = async (key, settings) => {
    const form = await api(setup.context, base, "POST", "/forms", {
      name: key,
      key,
      draft: {
        settings,
        steps: [{ id: "s1", fields: [{ id: "name", type: "text", key: "name", label: "Name" }, { id: "note", type: "textarea", key: "note", label: "Note" }] }],
        thanks: { mode: "message" },
      },
    });
    await api(setup.context, base, "POST", `/forms/${form.id}/publish`, { base_updated_at: form.draft_updated_at });
    return form.id;
  };
  await publish("bench-form", {});
  const attached = await publish("bench-attached", { usage: "poll" });
  const slots = Array.from({ length: 8 }, (_, i) => ({ id: `t_${i}`, date: `2027-03-${String(i + 1).padStart(2, "0")}`, start: "18:00", end: "20:00" }));
  const poll = await api(setup.context, base, "POST", "/polls", { name: "Bench", timezone: "Europe/Berlin", lang: "en", slots });
  const withForm = await api(setup.context, base, "POST", "/polls", {
    name: "Bench with form",
    timezone: "Europe/Berlin",
    lang: "en",
    slots,
    settings: { form: attached },
  });
  await setup.context.close();

  const pollURL = `${base}/p/${poll.token}`;
  const formURL = `${base}/f/bench-form`;
  const pollTimes = [];
  const formTimes = [];
  for (let i = 0; i < samples; i++) {
    formTimes.push(await timed("bench-formpage", formURL, shown("form", ".vl-field")));
    pollTimes.push(await timed("bench-pollpage", pollURL, shown("poll", ".vp-slot")));
  }
  const show = (times) => `median ${median(times).toFixed(0)} ms  (${times.map((x) => x.toFixed(0)).join(" ")})`;
  console.log(`form page, first field:          ${show(formTimes)}`);
  console.log(`date-finding page, first date:   ${show(pollTimes)}`);
  console.log(`ratio: ${(median(pollTimes) / median(formTimes)).toFixed(2)} (goal: at most 1.2)`);

  const plain = await loaded("bench-pollpage-size", pollURL, shown("poll", ".vp-slot"));
  const opened = await loaded("bench-pollpage-size-form", `${base}/p/${withForm.token}`, async (p) => {
    await shown("poll", ".vp-slot")(p);
    await p.getByLabel("Name").fill("Ann");
    await p.getByRole("button", { name: "Next" }).click();
    await p.getByLabel("Note").waitFor();
  });
  const form = await loaded("bench-formpage-size", formURL, shown("form", ".vl-field"));
  const own = sum(plain, (p) => /^\/assets\/poll-/.test(p));
  console.log(`date-finding page, own script, texts and style: ${kb(own)} gzip (goal: at most 20 KB)`);
  console.log(`date-finding page, all it loads without a form: ${kb(sum(plain))} gzip  (${[...plain.keys()].join(" ")})`);
  console.log(`date-finding page, all it loads with its form:  ${kb(sum(opened))} gzip (goal: at most 60 KB)`);
  console.log(`form page, all it loads:                        ${kb(sum(form))} gzip`);
} finally {
  await stopAll();
}
