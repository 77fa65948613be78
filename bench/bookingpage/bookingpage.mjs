// The booking page in its two modes, each in a fresh browser profile (no
// cache) on a local server: from the navigation to the first offered date of
// a booking page, and from the navigation to a personal link to the overview
// of its booking. Prints the median of each over BENCH_SAMPLES samples
// (default 7) and their ratio. Then the gzip sizes (level 9) of the files
// each loads: booking mode, a personal page without a form, and a personal
// page with its attached form opened.
import { kb, loaded, median, shown, timed } from "../pages.mjs";
import { api, launchBrowser, setupAccount, startServer, stopAll } from "../../tests/e2e/harness.mjs";

const samples = Number(process.env.BENCH_SAMPLES ?? 7);
const setupCode = "bench-bookingpage-setup-code";

const sum = (files) => [...files.values()].reduce((n, s) => n + s, 0);

/** Books the first date of a page's first option as a visitor; gives the personal link. */
async function book(base, key, email, form) {
  const url = `${base}/api/v1/public/booking-pages/${key}`;
  const data = await (await fetch(`${url}?reload=1`)).json();
  const type = data.types[0];
  await new Promise((r) => setTimeout(r, 3200));
  const body = { started: data.started, type: type.id, slot: type.slots[0].id, name: "Bench", email, seats: 1, lang: "en", website: "" };
  if (form) body.form = { answers: form, keep: [] };
  const res = await fetch(`${url}/bookings`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const out = await res.json();
  if (res.status !== 201) throw new Error(`booking: ${res.status} ${JSON.stringify(out)}`);
  return `${base}/b/${out.id}#${out.token}`;
}

try {
  const { base } = await startServer("bench-bookingpage", { setupCode });
  const setup = await launchBrowser("bench-bookingpage-setup");
  await setupAccount(setup.context, base, setupCode);
  const form = await api(setup.context, base, "POST", "/forms", {
    name: "bench-intake",
    key: "bench-intake",
    draft: {
      settings: { usage: "poll" },
      steps: [{ id: "s1", fields: [{ id: "topic", type: "text", key: "topic", label: "Topic" }, { id: "note", type: "textarea", key: "note", label: "Note" }] }],
      thanks: { mode: "message" },
    },
  });
  await api(setup.context, base, "POST", `/forms/${form.id}/publish`, { base_updated_at: form.draft_updated_at });
  const year = new Date().getUTCFullYear() + 1;
  const slots = Array.from({ length: 8 }, (_, i) => ({ date: `${year}-03-${String(i + 2).padStart(2, "0")}`, start: "10:00", end: "11:00" }));
  const page = async (key, extra = {}) => {
    const created = await api(setup.context, base, "POST", "/booking-pages", { name: key, key });
    await api(setup.context, base, "PUT", `/booking-pages/${created.id}`, {
      key,
      name: key,
      timezone: "Europe/Berlin",
      lang: "en",
      types: [{ id: "a_bench", name: "Talk", source: "fixed", capacity: 20, slots, ...extra }],
      settings: { min_notice_hours: 0, horizon_days: 0, form_editable: true },
    });
  };
  await page("bench-plain");
  await page("bench-form", { form: form.id });
  await setup.context.close();
  const [plainLink, formLink] = await Promise.all([book(base, "bench-plain", "a@example.org"), book(base, "bench-form", "b@example.org", { topic: "Taxes" })]);

  const bookingURL = `${base}/b/bench-plain`;
  const bookingTimes = [];
  const personalTimes = [];
  for (let i = 0; i < samples; i++) {
    bookingTimes.push(await timed("bench-bookingpage", bookingURL, shown("booking", ".vl-day-free")));
    personalTimes.push(await timed("bench-bookingpage-personal", plainLink, shown("booking", ".vl-summary")));
  }
  const show = (times) => `median ${median(times).toFixed(0)} ms  (${times.map((x) => x.toFixed(0)).join(" ")})`;
  console.log(`booking mode, first offered date: ${show(bookingTimes)}`);
  console.log(`personal link, overview:          ${show(personalTimes)}`);
  console.log(`ratio: ${(median(personalTimes) / median(bookingTimes)).toFixed(2)} (goal: at most 1.2)`);

  const booking = await loaded("bench-bookingpage-size", bookingURL, shown("booking", ".vl-day-free"));
  const personal = await loaded("bench-bookingpage-size-personal", plainLink, shown("booking", ".vl-summary"));
  const opened = await loaded("bench-bookingpage-size-form", formLink, async (p) => {
    await shown("booking", ".vl-summary")(p);
    await p.getByRole("button", { name: "Change my answers" }).click();
    await p.getByLabel("Note").waitFor();
  });
  const names = (files) => [...files.keys()].join(" ");
  console.log(`booking mode, all it loads:                   ${kb(sum(booking))} gzip  (${names(booking)})`);
  console.log(`personal page without a form, all it loads:   ${kb(sum(personal))} gzip  (${names(personal)}) (goal: no more than booking mode)`);
  console.log(`personal page with its form opened:           ${kb(sum(opened))} gzip`);
} finally {
  await stopAll();
}
