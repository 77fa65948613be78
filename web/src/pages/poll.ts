// The participants' page of a date finding at /p/{token} (or /p/{vote id}
// with the vote's token after "#", a personal edit link): the password view,
// the voting view with the dates, the results and the attached form, and the
// thanks view with the edit link, drawn from the public API of this
// instance. The form renderer is loaded only when a form is attached.
import "./poll.css";
import cardCSS from "../renderer/card.css?inline";
import baseCSS from "../renderer/form.css?inline";
import pageCSS from "./pollpage.css?inline";
import { declareFonts, pageBackground, themeClasses, themeCSS, type Theme } from "../renderer/theme";
import { statContext, utmOf } from "../connect/ctx";
import type { Definition, FieldType, LiveAnswer, LiveTargets, SubmitOutcome, Value } from "../renderer/index";
import { sendPatiently, withFiles } from "./attached";
import { chooseLang, pollTexts, textOf, type PollLang } from "./polltexts";
import {
  bestSlot,
  deadline,
  editLink,
  icsName,
  longDay,
  parseCreds,
  pathValueOf,
  spanText,
  storageKey,
  timeText,
  zoneName,
  type Creds,
  type Slot,
  type Sums,
} from "./pollformat";

interface OwnVote {
  id: string;
  token: string;
  name: string;
  email: string;
  comment: string;
  answers: Record<string, string>;
  ics_url?: string | null;
  form?: { answers?: Record<string, Value>; files?: Record<string, Value>; outdated?: boolean };
}

interface PollData {
  name: string;
  description: string;
  location: string;
  timezone: string;
  lang: string;
  slots: Slot[];
  maybe: boolean;
  status: string;
  final: Slot | null;
  can_vote: boolean;
  dates_open: boolean;
  form_open: boolean;
  vote_until: string;
  form_until: string;
  visibility?: string;
  started: string;
  theme?: Theme | null;
  form?: { version: number; definition: Definition; field_types?: Record<string, FieldType> | null; live?: LiveTargets | null };
  own?: OwnVote;
  results?: { voters: number; sums: Sums; votes?: { name: string; answers: Record<string, string>; me: boolean }[] };
}

interface Answer {
  status: number;
  data: Record<string, unknown> & { code?: string };
}

const kCopiedFor = 2000;
const emailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

const main = document.getElementById("poll") ?? document.body;
const pathValue = pathValueOf(location.pathname);
const byLink = pathValue.startsWith("v_");
const ctx = statContext("", utmOf(new URLSearchParams(location.search)));

let lang: PollLang = chooseLang(navigator.languages);
const t = (key: string, params: Record<string, string | number> = {}) => textOf(pollTexts, lang, key, params);
let creds: Creds | null = null;
let remember = !byLink;
if (byLink) {
  creds = { id: pathValue, token: decodeHash(location.hash) };
  // The token leaves the address bar at once, out of sight of anyone looking
  // over a shoulder and of the browser's history.
  if (location.hash) history.replaceState(history.state, "", location.pathname + location.search);
} else {
  creds = parseCreds(readStorage());
}

let poll: PollData | null = null;
let password = "";
let firstLoad = true;
let filledFromOwn = false;
let view: "form" | "thanks" = "form";
let mailed = false;
let updated = false;
const inputs = { name: "", email: "", comment: "", website: "" };
let answers: Record<string, string> = {};

// The shadow root holds the page's one style element, the card of the views
// and, once opened, the attached form's own host.
const root = main.attachShadow({ mode: "open" });
const style = document.createElement("style");
const card = document.createElement("div");
let formHost: HTMLElement | null = null;
root.append(style, card);
setStyle(null);
card.append(el("p", { class: "vl-message" }, t("loading")));

function decodeHash(hash: string): string {
  try {
    return decodeURIComponent(hash.replace(/^#/, ""));
  } catch {
    return hash.replace(/^#/, "");
  }
}

function readStorage(): string | null {
  try {
    return localStorage.getItem(storageKey(pathValue));
  } catch {
    return null;
  }
}

function writeStorage(c: Creds | null): void {
  try {
    if (c) localStorage.setItem(storageKey(pathValue), JSON.stringify(c));
    else localStorage.removeItem(storageKey(pathValue));
  } catch {
    // Storage may be switched off; the vote is then not remembered.
  }
}

// ---- calls ----

async function call(route: string, body: unknown): Promise<Answer> {
  const multipart = body instanceof FormData;
  const res = await fetch(`/api/v1/public/${route}`, {
    method: "POST",
    headers: multipart ? {} : { "Content-Type": "application/json" },
    body: multipart ? body : JSON.stringify(body),
    credentials: "omit",
    referrerPolicy: "no-referrer",
  });
  let data: Answer["data"] = {};
  try {
    const parsed = (await res.json()) as unknown;
    if (parsed && typeof parsed === "object") data = parsed as Answer["data"];
  } catch {
    // Not JSON: an empty object.
  }
  return { status: res.status, data };
}

const pollRoute = (tail = "") => `polls/${encodeURIComponent(pathValue)}${tail}`;

async function load(): Promise<void> {
  let r: Answer;
  try {
    if (byLink && creds) {
      r = await call(`votes/${encodeURIComponent(creds.id)}`, { token: creds.token });
    } else {
      const body: Record<string, unknown> = { password, vote: creds };
      if (firstLoad) body.ctx = ctx;
      firstLoad = false;
      r = await call(pollRoute(), body);
    }
  } catch {
    return message("loadError");
  }
  if (r.status === 200) {
    const p = r.data as unknown as PollData;
    poll = p;
    lang = chooseLang(navigator.languages, p.lang);
    if (!byLink && creds && !p.own) {
      creds = null;
      remember = false;
      writeStorage(null);
    }
    if (p.own && !filledFromOwn) {
      filledFromOwn = true;
      inputs.name = p.own.name ?? "";
      inputs.email = p.own.email ?? "";
      inputs.comment = p.own.comment ?? "";
      answers = { ...(p.own.answers ?? {}) };
    }
    applyTheme(p.theme ?? null);
    document.title = p.name;
    document.documentElement.lang = lang;
    if (view === "thanks") drawThanks();
    else drawVoting();
    return;
  }
  const code = r.data.code ?? "";
  if (code === "poll.voteGone") return message("voteGone");
  if (code === "poll.passwordRequired") return drawPassword("");
  if (code === "poll.passwordWrong") return drawPassword("passwordWrong");
  if (code === "poll.tooMany") return password ? drawPassword("tooMany") : message("tooMany");
  message(r.status === 404 ? "notFound" : "loadError");
}

// ---- theme ----

function setStyle(theme: Theme | null): void {
  const own = theme?.settings ? themeCSS({ ...theme, css: "" }, location.origin) : themeCSS(null);
  style.textContent = [cardCSS, baseCSS, pageCSS, own, theme?.css ?? ""].join("\n");
  card.className = ["vl-card", "vp-card", ...themeClasses(theme)].join(" ");
}

function applyTheme(theme: Theme | null): void {
  setStyle(theme);
  declareFonts(theme, location.origin);
  const { color, image } = pageBackground(theme, location.origin);
  const body = document.body.style;
  body.backgroundColor = color;
  body.backgroundImage = image;
  if (image) {
    body.backgroundSize = "cover";
    body.backgroundPosition = "center";
    body.backgroundAttachment = "fixed";
  }
}

// ---- views ----

function show(...nodes: Node[]): void {
  if (formHost) formHost.hidden = true;
  card.hidden = false;
  card.replaceChildren(...nodes);
  main.setAttribute("aria-busy", "false");
}

function message(key: string): void {
  document.documentElement.lang = lang;
  if (poll) {
    show(el("p", { class: "vl-message", role: "alert" }, t(key)));
    return;
  }
  // Without a date finding the page is named by what it is, for the outline.
  document.title = t("title");
  show(el("h1", { class: "vl-sr" }, t("title")), el("p", { class: "vl-message", role: "alert" }, t(key)));
}

function drawPassword(error: string): void {
  document.documentElement.lang = lang;
  document.title = t("title");
  const input = el("input", { type: "password", id: "vp-password", maxlength: "200", autocomplete: "off" }) as HTMLInputElement;
  const line = el("p", { class: "vl-send-error", role: "alert", id: "vp-password-error" }, error ? t(error) : "");
  line.hidden = !error;
  input.setAttribute("aria-describedby", "vp-password-error");
  if (error) input.setAttribute("aria-invalid", "true");
  const form = el("form", { class: "vl-fields", novalidate: "" },
    el("div", { class: "vl-field" }, el("label", { class: "vl-label", for: "vp-password" }, t("password")), input),
    line,
    el("div", { class: "vl-buttons" }, el("button", { type: "submit", class: "vl-primary vl-main" }, t("open"))),
  );
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (!input.value) {
      input.focus();
      return;
    }
    password = input.value;
    void load();
  });
  show(el("h1", { class: "vl-title" }, t("passwordTitle")), el("p", { class: "vl-hint" }, t("passwordHint")), form);
  input.focus();
}

function own(): OwnVote | null {
  return poll?.own && creds ? poll.own : null;
}

function header(p: PollData): HTMLElement {
  const facts = el("ul", { class: "vp-facts" });
  const fact = (text: string) => facts.append(el("li", {}, text));
  if (p.location) fact(`${t("location")}: ${p.location}`);
  if (p.slots.length) fact(spanText(lang, p.slots));
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  if (p.timezone && zone !== p.timezone) fact(t("timesIn", { tz: zoneName(p.timezone) }));
  if (p.results) fact(t("voters", { n: p.results.voters }));
  if (p.can_vote && p.vote_until) fact(t("voteUntil", { date: deadline(lang, p.vote_until) }));
  if (p.status === "fixed" && p.form_open && p.form_until) fact(t("formUntil", { date: deadline(lang, p.form_until) }));
  const head = el("header", { class: "vp-head" }, el("h1", { class: "vl-title", tabindex: "-1" }, p.name));
  if (facts.childElementCount) head.append(facts);
  if (p.description) head.append(el("p", { class: "vp-desc" }, p.description));
  return head;
}

function finalSection(p: PollData): HTMLElement | null {
  if (!p.final) return null;
  const add = el("button", { type: "button", class: "vl-secondary" }, t("addToCalendar"));
  add.addEventListener("click", () => void addToCalendar(p));
  return el("section", { class: "vp-final", "aria-labelledby": "vp-final-title" },
    el("h2", { id: "vp-final-title" }, t("finalTitle")),
    el("p", { class: "vp-final-date" }, `${longDay(lang, p.final.date)}, ${timeText(lang, p.final, t("allDay"))}`),
    add,
  );
}

async function addToCalendar(p: PollData): Promise<void> {
  const url = own()?.ics_url;
  if (url) {
    el("a", { href: url }).click();
    return;
  }
  try {
    const res = await fetch(`/api/v1/public/${pollRoute("/event.ics")}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ password, vote: creds }),
      credentials: "omit",
      referrerPolicy: "no-referrer",
    });
    if (!res.ok) return;
    const href = URL.createObjectURL(await res.blob());
    el("a", { href, download: icsName(p.name) }).click();
    setTimeout(() => URL.revokeObjectURL(href), 1000);
  } catch {
    // A failed call does nothing.
  }
}

/** The cards of the dates; with `choices` the answers can be given on them. */
function dateCards(p: PollData, choices: boolean): HTMLElement {
  const list = el("ul", { class: "vp-slots" });
  const best = p.final ? "" : bestSlot(p.slots, p.results?.sums);
  p.slots.forEach((s, i) => {
    const id = `vp-slot-${i}`;
    const head = el("div", { class: "vp-slot-head" },
      el("h3", { class: "vp-day", id }, longDay(lang, s.date)),
      el("p", { class: "vp-time", id: `${id}-time` }, timeText(lang, s, t("allDay"))),
    );
    if (p.final?.id === s.id) head.append(el("span", { class: "vp-badge vp-badge-final" }, t("finalBadge")));
    else if (best === s.id) head.append(el("span", { class: "vp-badge" }, t("best")));
    const item = el("li", { class: "vp-slot" }, head);
    if (p.final?.id === s.id) item.classList.add("vp-fixed");
    if (choices) {
      const group = el("div", { class: "vp-choices", role: "radiogroup", "aria-labelledby": `${id} ${id}-time` });
      for (const choice of p.maybe ? ["yes", "maybe", "no"] : ["yes", "no"]) {
        const input = el("input", { type: "radio", name: id, value: choice }) as HTMLInputElement;
        input.checked = (answers[s.id] ?? "") === choice;
        input.addEventListener("change", () => {
          answers[s.id] = choice;
        });
        group.append(el("label", { class: `vp-choice vp-${choice}` }, input, el("span", {}, t(choice))));
      }
      item.append(group);
    }
    if (p.results) item.append(resultLines(p, s));
    list.append(item);
  });
  return list;
}

function resultLines(p: PollData, s: Slot): HTMLElement {
  const box = el("div", { class: "vp-results" });
  const sums = p.results?.sums?.[s.id] ?? {};
  const line = (answer: "yes" | "maybe") => {
    const names = (p.results?.votes ?? []).filter((v) => v.answers?.[s.id] === answer).map((v) => (v.me ? t("you") : v.name));
    const text = `${t(answer)}: ${sums[answer] ?? 0}` + (names.length ? ` – ${names.join(", ")}` : "");
    box.append(el("p", { class: `vp-count vp-count-${answer}` }, text));
  };
  line("yes");
  if (p.maybe) line("maybe");
  return box;
}

function drawVoting(): void {
  const p = poll!;
  const mine = own();
  const nodes: Node[] = [header(p)];
  if (p.slots.length === 0) {
    show(...nodes, el("p", { class: "vl-notice" }, t("noSlots")));
    return;
  }
  const fixed = finalSection(p);
  if (fixed) nodes.push(fixed);
  const editable = mine ? p.dates_open || p.form_open : p.can_vote;
  const choose = mine ? p.dates_open : p.can_vote;
  if (mine && editable) {
    nodes.push(el("p", { class: "vl-notice vp-note" }, t("editingHint", { name: mine.name })));
    if (mine.form?.outdated) nodes.push(el("p", { class: "vl-notice vp-note" }, t("formChanged")));
    if (!p.dates_open) nodes.push(el("p", { class: "vl-notice vp-note" }, t("datesLocked")));
  } else if (!editable && !p.final) {
    nodes.push(el("p", { class: "vl-notice vp-note" }, t(p.status === "ended" ? "votingEnded" : "pollClosed")));
  }
  const title = choose ? "datesTitle" : p.results ? "resultsTitle" : "datesShort";
  const dates = el("section", { class: "vp-dates", "aria-labelledby": "vp-dates-title" }, el("h2", { id: "vp-dates-title" }, t(title)));
  if (choose) dates.append(el("p", { class: "vl-hint" }, t("chooseHint")));
  dates.append(dateCards(p, choose));
  if (!editable) {
    show(...nodes, dates);
    return;
  }
  const form = el("form", { class: "vp-vote", novalidate: "" }, dates, details(p, mine));
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    void submitVote();
  });
  show(...nodes, form);
}

function details(p: PollData, mine: OwnVote | null): HTMLElement {
  const field = (key: "name" | "email" | "comment", control: HTMLInputElement | HTMLTextAreaElement, help = "") => {
    const id = `vp-${key}`;
    control.id = id;
    control.value = inputs[key];
    control.addEventListener("input", () => {
      inputs[key] = control.value;
    });
    const box = el("div", { class: "vl-field", "data-detail": key }, el("label", { class: "vl-label", for: id }, t(key)));
    if (key === "name") box.firstElementChild!.append(el("span", { class: "vl-required", "aria-hidden": "true" }, " *"));
    if (help) box.append(el("p", { class: "vl-help", id: `${id}-help` }, help));
    // The field's own message, filled when it is refused.
    control.setAttribute("aria-describedby", [help ? `${id}-help` : "", `${id}-error`].filter(Boolean).join(" "));
    box.append(control, el("p", { class: "vl-error", id: `${id}-error`, "aria-live": "polite" }));
    return box;
  };
  const name = el("input", { type: "text", maxlength: "100", autocomplete: "name", required: "" }) as HTMLInputElement;
  const email = el("input", { type: "email", maxlength: "254", autocomplete: "email" }) as HTMLInputElement;
  const comment = el("textarea", { rows: "3", maxlength: "2000" }) as HTMLTextAreaElement;
  const trap = el("input", { type: "text", name: "website", tabindex: "-1", autocomplete: "off", "aria-label": "website" }) as HTMLInputElement;
  trap.value = inputs.website;
  trap.addEventListener("input", () => {
    inputs.website = trap.value;
  });
  const section = el("section", { class: "vp-details vl-fields", "aria-labelledby": "vp-details-title" },
    el("h2", { id: "vp-details-title" }, t("detailsTitle")),
    field("name", name),
    field("email", email, t("emailHint")),
    field("comment", comment),
    el("div", { class: "vl-trap", "aria-hidden": "true" }, trap),
    el("p", { class: "vl-hint" }, t(`vis_${p.visibility || "names"}`)),
  );
  if (!byLink) {
    const box = el("input", { type: "checkbox", id: "vp-remember" }) as HTMLInputElement;
    box.checked = remember;
    box.addEventListener("change", () => {
      remember = box.checked;
    });
    section.append(el("div", { class: "vl-check" }, box, el("label", { class: "vl-label", for: "vp-remember" }, t("remember"))));
  }
  const error = el("p", { class: "vl-send-error", role: "alert", id: "vp-error" });
  error.hidden = true;
  const label = p.form ? "next" : mine ? "saveChanges" : "submit";
  const button = el("button", { type: "submit", class: "vl-primary vl-main", "data-label": label }, t(label));
  section.append(error, el("div", { class: "vl-buttons" }, button));
  return section;
}

/** The detail a refusal belongs to: its message then stands at that field. */
const detailOf: Record<string, "name" | "email"> = { nameRequired: "name", emailInvalid: "email" };

function showError(key: string): void {
  for (const box of card.querySelectorAll<HTMLElement>("[data-detail]")) {
    const mine = detailOf[key] === box.dataset.detail;
    box.classList.toggle("vl-invalid", mine);
    const line = box.querySelector(".vl-error");
    if (line) line.textContent = mine ? t(key) : "";
    const control = box.querySelector("input, textarea");
    if (mine) control?.setAttribute("aria-invalid", "true");
    else control?.removeAttribute("aria-invalid");
    if (mine && control instanceof HTMLElement) {
      control.scrollIntoView({ block: "center" });
      control.focus({ preventScroll: true });
    }
  }
  const line = card.querySelector<HTMLElement>("#vp-error");
  if (!line) return;
  const atField = !!detailOf[key] && !!card.querySelector(`[data-detail="${detailOf[key]}"]`);
  line.textContent = key && !atField ? t(key) : "";
  line.hidden = !key || atField;
}

function setSending(on: boolean): void {
  const button = card.querySelector<HTMLButtonElement>(".vp-vote .vl-main");
  if (!button) return;
  button.disabled = on;
  button.textContent = t(on ? "sending" : (button.dataset.label ?? "submit"));
}

async function submitVote(): Promise<void> {
  const p = poll!;
  showError("");
  if (!inputs.name.trim()) {
    showError("nameRequired");
    return;
  }
  if (inputs.email.trim() && !emailPattern.test(inputs.email.trim())) {
    showError("emailInvalid");
    return;
  }
  if (p.form) {
    await openForm(p);
    return;
  }
  setSending(true);
  const out = await sendVote(null);
  setSending(false);
  if (typeof out === "string" && out !== kPasswordView) showError(out);
}

// ---- the attached form ----

async function openForm(p: PollData): Promise<void> {
  if (!formHost) {
    let mountForm: typeof import("../renderer/index").mountForm;
    try {
      ({ mountForm } = await import("../renderer/index"));
    } catch {
      showError("loadError");
      return;
    }
    const form = p.form!;
    const mine = own();
    // The card and its heading are hidden while the form is shown, so the
    // form's view names the date finding in a level-one heading of its own,
    // for assistive technology, as the hosted form page names its form.
    const mount = el("div", {});
    formHost = el("div", { class: "vp-form" }, el("h1", { class: "vl-sr" }, p.name), mount);
    root.append(formHost);
    mountForm(mount, {
      definition: form.definition,
      hidden: {},
      prefill: {},
      theme: p.theme ?? null,
      imageBase: location.origin,
      fieldTypes: form.field_types ?? null,
      followRedirect: false,
      live: form.live ?? null,
      initial: mine?.form ? { ...(mine.form.answers ?? {}), ...(mine.form.files ?? {}) } : undefined,
      fileLabels: { replace: t("fileReplace"), remove: t("fileRemove") },
      onBackFirst: () => drawVoting(),
      callbacks: {
        start: () => {},
        track: () => {},
        step: () => {},
        live: (event, given) => live(form.version, event, given),
        submit: async (_data, s): Promise<SubmitOutcome> => {
          const out = await sendVote({ answers: s.answers, keep: s.keep, files: s.files });
          if (out === "") return { ok: true };
          if (typeof out === "object") return { errors: out };
          if (out === kPasswordView) return { failed: true };
          if (out.startsWith("poll:")) {
            drawVoting();
            showError(out.slice(5));
            return { failed: true };
          }
          return { failed: true, message: t(out) };
        },
      },
    });
  }
  card.hidden = true;
  formHost.hidden = false;
  formHost.scrollIntoView?.({ block: "start" });
}

async function live(version: number, event: Record<string, string>, given: Record<string, Value>): Promise<LiveAnswer | null> {
  const body: Record<string, unknown> = { version, started: poll!.started, event, answers: given, hidden: {}, utm: {}, page: "" };
  let route: string;
  if (byLink && creds) {
    body.token = creds.token;
    route = `votes/${encodeURIComponent(creds.id)}/live`;
  } else {
    body.password = password;
    body.vote = creds;
    route = pollRoute("/live");
  }
  try {
    const r = await call(route, body);
    return r.status === 200 ? (r.data as LiveAnswer) : null;
  } catch {
    return null;
  }
}

// ---- sending a vote ----

type FieldErrors = { field: string; message: string }[];

interface FormPart {
  answers: Record<string, Value>;
  keep: string[];
  files: Record<string, File>;
}

// What `sendVote` gives when it has shown the password view.
const kPasswordView = "password";

/**
 * Sends the vote; "" on success (the page then shows the thanks view), the
 * field errors of the form, `kPasswordView`, or the text key of a refusal
 * ("poll:" in front when a form was sent and the refusal is the date
 * finding's).
 */
async function sendVote(form: FormPart | null): Promise<string | FieldErrors> {
  const p = poll!;
  const mine = own();
  const body: Record<string, unknown> = {
    name: inputs.name,
    email: inputs.email.trim(),
    comment: inputs.comment,
    answers,
    lang,
    ctx,
  };
  if (form) body.form = { answers: form.answers, keep: form.keep };
  let route: string;
  if (mine && creds) {
    body.token = creds.token;
    route = `votes/${encodeURIComponent(creds.id)}/update`;
  } else {
    body.password = password;
    body.started = p.started;
    body.website = inputs.website;
    route = pollRoute("/votes");
  }
  let r: Answer;
  try {
    r = await sendPatiently(() => call(route, withFiles("vote", body, form?.files)));
  } catch {
    return "error";
  }
  if (r.status === 200 || r.status === 201) {
    const { id, token } = r.data as { id?: unknown; token?: unknown };
    if (typeof id === "string" && typeof token === "string") {
      creds = { id, token };
      if (!byLink) writeStorage(remember ? creds : null);
    }
    mailed = r.data.mailed === true;
    updated = !!mine;
    view = "thanks";
    filledFromOwn = false;
    if (formHost) {
      // The next change starts from the answers now stored.
      formHost.remove();
      formHost = null;
    }
    await load();
    return "";
  }
  const code = r.data.code ?? "";
  const errors = r.data.errors;
  if (code === "submission.invalid" && Array.isArray(errors) && errors.length > 0 && form) return errors as FieldErrors;
  if (code === "poll.passwordRequired" || code === "poll.passwordWrong") {
    password = "";
    drawPassword("passwordWrong");
    return kPasswordView;
  }
  const key = refusalKeys[code] ?? "error";
  return form && code.startsWith("poll.") ? `poll:${key}` : key;
}

const refusalKeys: Record<string, string> = {
  "poll.nameRequired": "nameRequired",
  "poll.emailInvalid": "emailInvalid",
  "poll.changed": "changed",
  "poll.closed": "closed",
  "poll.tooMany": "tooMany",
  "poll.notFound": "notFound",
  "poll.voteGone": "voteGone",
  "submission.startExpired": "reload",
  "submission.startInvalid": "reload",
  "submission.busy": "tooMany",
};

// ---- thanks ----

function drawThanks(): void {
  const p = poll!;
  const title = el("h1", { class: "vl-title", tabindex: "-1" }, updated ? t("changedTitle") : t("thanksTitle", { name: inputs.name.trim() }));
  const nodes: Node[] = [el("div", { class: "vp-thanks", role: "status" }, title, el("p", {}, t(updated ? "changedText" : "thanksText")))];
  const fixed = finalSection(p);
  if (fixed) nodes.push(fixed);
  if (creds) {
    const link = editLink(location.origin, creds);
    const input = el("input", { type: "text", readonly: "", id: "vp-link", "aria-label": t("editLinkTitle") }) as HTMLInputElement;
    input.value = link;
    const copy = el("button", { type: "button", class: "vl-secondary" }, t("copy")) as HTMLButtonElement;
    let timer = 0;
    copy.addEventListener("click", async () => {
      try {
        await navigator.clipboard.writeText(input.value);
      } catch {
        input.select();
      }
      copy.textContent = t("copied");
      clearTimeout(timer);
      timer = window.setTimeout(() => {
        copy.textContent = t("copy");
      }, kCopiedFor);
    });
    const section = el("section", { class: "vp-editlink", "aria-labelledby": "vp-editlink-title" },
      el("h2", { id: "vp-editlink-title" }, t("editLinkTitle")),
      el("p", { class: "vl-hint" }, t("editLinkHint")),
      el("div", { class: "vl-link" }, input, copy),
    );
    if (mailed) section.append(el("p", { class: "vl-notice" }, t("editLinkMailed")));
    nodes.push(section);
  }
  if (p.results && p.slots.length) {
    nodes.push(el("section", { class: "vp-dates", "aria-labelledby": "vp-dates-title" },
      el("h2", { id: "vp-dates-title" }, t("resultsTitle")),
      el("p", { class: "vl-hint" }, t("voters", { n: p.results.voters })),
      dateCards(p, false),
    ));
  }
  if (p.dates_open || p.form_open) {
    const change = el("button", { type: "button", class: "vl-secondary" }, t("changeVote"));
    change.addEventListener("click", () => {
      view = "form";
      drawVoting();
      card.querySelector<HTMLElement>(".vl-title")?.focus();
    });
    nodes.push(el("div", { class: "vl-buttons" }, change));
  }
  show(...nodes);
  title.focus();
}

// ---- helpers ----

function el(tag: string, attrs: Record<string, string>, ...children: (Node | string)[]): HTMLElement {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  node.append(...children);
  return node;
}

void load();
