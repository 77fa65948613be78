// The form renderer: draws a published form into the shadow root of a
// container and leads a visitor through it (mode "fill"). What it sends and
// receives goes through the callbacks its page hands over, so the hosted page,
// the embed script and later the editor's preview share it. The rules it
// repeats are those of rules.ts; the server stays the judge of every answer.
import cardCSS from "./card.css?inline";
import formCSS from "./form.css?inline";
import { customValidate, loadFieldType, type FieldType } from "./custom";
import { sanitizedHTML } from "./html";
import {
  check,
  defaultValue,
  emptyValue,
  firstVisible,
  fitResumed,
  getPath,
  hiddenValue,
  isEmptyAnswer,
  next,
  normalize,
  prefillValue,
  ratingBounds,
  setPath,
  text,
  walk,
  type Definition,
  type Field,
  type FileValue,
  type Step,
  type Value,
  type Walked,
} from "./rules";
import { declareFonts, themeClasses, themeCSS, type Theme } from "./theme";

export type { Definition, Field, FieldType, Step, Theme, Value };

export interface Limit {
  max: number;
  remaining: number;
  full: boolean;
}

export interface LiveTargets {
  steps?: string[];
  fields?: string[];
}

export interface LiveAnswer {
  values?: Record<string, Value>;
  errors?: Record<string, string>;
  goto?: string;
}

/** What a resumed partial submission gives back. */
export interface Resumed {
  answers: Record<string, Value>;
  step: string;
  hidden: Record<string, string>;
}

/** The answer to a final submission, as the connection reads it. */
export type SubmitOutcome =
  | { ok: true }
  | { full: true }
  | { errors: { field: string; message: string }[] }
  | { failed: true; message?: string };

/** The submission a form hands to its connection. */
export interface Submission {
  /** Answers of the active fields by field id, files left out. */
  answers: Record<string, Value>;
  /** The chosen files by field id. */
  files: Record<string, File>;
  /** The honeypot's text. */
  website: string;
  /** File fields whose file was given at the start and is still chosen. */
  keep: string[];
}

export interface Callbacks {
  start(): void;
  track(kind: string, id: string): void;
  live(event: Record<string, string>, answers: Record<string, Value>): Promise<LiveAnswer | null>;
  step(answers: Record<string, Value>, step: number): void;
  submit(data: Record<string, Value>, submission: Submission): Promise<SubmitOutcome>;
  resume?: { load(): Promise<Resumed | null>; restart(): void };
  remember?: (on: boolean) => void;
  /** Waits for the queued saves; the link to continue, or null without a saved submission. */
  resumeLink?: () => Promise<string | null>;
}

export interface MountOptions {
  definition: Definition;
  hidden: Record<string, string>;
  prefill: Record<string, string[]>;
  limit?: Limit | null;
  theme?: Theme | null;
  imageBase: string;
  fieldTypes?: Record<string, FieldType> | null;
  style?: string;
  followRedirect: boolean;
  live?: LiveTargets | null;
  callbacks: Callbacks;
  /** Whether the visitor chose to be remembered on this device before. */
  remembered?: boolean;
  /** Called after a successful final submission. */
  onSubmitted?: () => void;
  /** Answers to start from, by field id; a file field's answer is the stored file's name, size and type. */
  initial?: Record<string, Value>;
  /** Labels of the buttons of a chosen file. */
  fileLabels?: { replace: string; remove: string };
  /** Offered as "back" on the first step: the page leaves the form. */
  onBackFirst?: () => void;
}

type Screen = number | "resume" | "thanks" | "closed";

let formCount = 0;

/** A form mounted in a container; it lives as long as its page. */
class MountedForm {
  private readonly d: Definition;
  private readonly root: ShadowRoot;
  private readonly card: HTMLElement;
  private readonly prefix = `vl${++formCount}-`;
  private screen: Screen = 0;
  private path: number[] = [];
  private values = new Map<string, Value>();
  private errors = new Map<string, string>();
  private sending = false;
  private checking = false;
  private sendError = "";
  private notice = "";
  private thanks: { data: Record<string, Value>; end: string } | null = null;
  private remember: boolean;
  private link: "none" | "fetching" | string = "none";
  private started = false;
  private liveSeq = new Map<string, number>();
  private customTags = new Map<string, string>();
  private customFailed = new Set<string>();
  private hidden: Record<string, string>;

  constructor(
    container: HTMLElement,
    private readonly o: MountOptions,
  ) {
    this.d = o.definition;
    this.hidden = { ...o.hidden };
    this.remember = o.remembered ?? false;
    this.root = container.shadowRoot ?? container.attachShadow({ mode: "open" });
    const style = document.createElement("style");
    style.textContent = cardCSS + "\n" + formCSS + "\n" + themeCSS(o.theme, o.imageBase) + (o.style ? "\n" + o.style : "");
    this.card = document.createElement("div");
    this.card.className = ["vl-card", ...themeClasses(o.theme)].join(" ");
    this.card.addEventListener("keydown", (e) => this.onKey(e));
    this.root.replaceChildren(style, this.card);
    declareFonts(o.theme, o.imageBase);
    for (const s of this.d.steps) for (const f of s.fields) this.values.set(f.id, this.startValue(f));
    if (o.initial) this.applyInitial(o.initial);
    this.loadCustomTypes();
    const first: Screen = o.limit?.full ? "closed" : o.callbacks.resume ? "resume" : firstVisible(this.d, 0, this.walked([]).working);
    this.show(first === -1 ? 0 : first, false);
  }

  // ---- values and rules ----

  private startValue(f: Field): Value {
    if (f.prefill) {
      const given = this.o.prefill[f.prefill];
      if (given && given.length > 0) {
        const v = prefillValue(f, given);
        return v === null ? emptyValue(f) : v;
      }
    }
    return defaultValue(f);
  }

  private applyInitial(given: Record<string, Value>): void {
    for (const s of this.d.steps) {
      for (const f of s.fields) {
        const v = given[f.id];
        if (f.type === "file") {
          const file = v as FileValue | null | undefined;
          if (file && typeof file === "object" && typeof file.name === "string") {
            this.values.set(f.id, { name: file.name, size: Number(file.size) || 0, type: String(file.type ?? "") });
          }
          continue;
        }
        const fitted = fitResumed(f, v);
        if (fitted !== undefined) this.values.set(f.id, fitted);
      }
    }
  }

  private walked(steps: number[]): Walked {
    return walk(this.d, steps, this.values, this.hidden);
  }

  private current(): Walked {
    return this.walked(typeof this.screen === "number" ? [...this.path, this.screen] : this.path);
  }

  private step(): Step | null {
    return typeof this.screen === "number" ? this.d.steps[this.screen] : null;
  }

  private fieldByID(id: string): { f: Field; s: Step; index: number } | null {
    for (let i = 0; i < this.d.steps.length; i++) {
      for (const f of this.d.steps[i].fields) if (f.id === id) return { f, s: this.d.steps[i], index: i };
    }
    return null;
  }

  /** The answers of the active fields by field id, normalised, without files. */
  private answers(w: Walked): Record<string, Value> {
    const out: Record<string, Value> = {};
    for (const id of w.active) {
      const at = this.fieldByID(id);
      if (!at || at.f.type === "file") continue;
      const v = w.working.get(id);
      if (v !== null && v !== undefined) out[id] = v;
    }
    return out;
  }

  private checkField(f: Field, s: Step): string {
    const v = check(f, this.values.get(f.id));
    if (v) return text(this.d, v.code, f, s, v.params ?? {});
    if (f.type === "custom" && !isEmptyAnswer(this.values.get(f.id))) {
      return customValidate(this.root.querySelector<HTMLElement>(`#${this.prefix}${cssID(f.id)}`));
    }
    if (f.type === "custom" && f.required && this.customFailed.has(f.id)) return text(this.d, "custom_error", f, s);
    return "";
  }

  /** Steps that following `next` from the current step gives, the current one not counted. */
  private remaining(w: Walked): number {
    let n = 0;
    const steps = [...w.steps];
    let i = steps[steps.length - 1];
    for (;;) {
      const to = next(this.d, i, walk(this.d, steps, this.values, this.hidden).working).step;
      if (to === -1) return n;
      n++;
      steps.push(to);
      i = to;
    }
  }

  // ---- screens ----

  private show(screen: Screen, moved = true): void {
    this.screen = screen;
    this.sendError = "";
    this.draw();
    if (typeof screen === "number") this.o.callbacks.track("step", this.d.steps[screen].id);
    if (moved) {
      const first =
        this.card.querySelector<HTMLElement>(".vl-field:not([hidden]) :is(input, select, textarea, button)") ??
        this.card.querySelector<HTMLElement>(".vl-title, button");
      if (first?.matches(".vl-title")) first.setAttribute("tabindex", "-1");
      first?.focus({ preventScroll: true });
      this.card.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
    }
    const body = this.card.querySelector(".vl-screen");
    body?.classList.add("vl-enter");
  }

  private draw(keepFocus = false): void {
    let focusID = "";
    let caret: [number | null, number | null] | null = null;
    if (keepFocus) {
      const active = this.root.activeElement as HTMLInputElement | null;
      if (active?.id) {
        focusID = active.id;
        try {
          caret = [active.selectionStart, active.selectionEnd];
        } catch {
          caret = null;
        }
      }
    }
    const screen = el("div", { class: "vl-screen" });
    this.card.setAttribute("aria-busy", "false");
    if (this.screen === "thanks") this.drawThanks(screen);
    else if (this.screen === "closed") screen.append(el("p", { class: "vl-closed" }, text(this.d, "limit_reached", null, null, { max: this.o.limit?.max ?? 0 })));
    else if (this.screen === "resume") this.drawResume(screen);
    else this.drawStep(screen, this.screen);
    this.card.replaceChildren(screen);
    if (focusID) {
      const target = this.root.getElementById(focusID) as HTMLInputElement | null;
      target?.focus({ preventScroll: true });
      if (target && caret && caret[0] !== null) {
        try {
          target.setSelectionRange(caret[0], caret[1]);
        } catch {
          // Inputs without a caret (dates, check boxes) keep just the focus.
        }
      }
    }
  }

  private drawResume(screen: HTMLElement): void {
    const resume = this.o.callbacks.resume!;
    screen.append(
      el("h2", { class: "vl-title" }, text(this.d, "resume_title")),
      el("p", {}, text(this.d, "resume_text")),
    );
    const restart = button(text(this.d, "resume_restart"), "vl-secondary", () => {
      resume.restart();
      this.show(this.firstStep());
    });
    const cont = button(text(this.d, "resume_continue"), "vl-primary", async () => {
      cont.disabled = true;
      restart.disabled = true;
      const got = await resume.load();
      if (!got) {
        this.notice = text(this.d, "resume_gone");
        this.show(this.firstStep());
        return;
      }
      this.applyResumed(got);
    });
    screen.append(el("div", { class: "vl-buttons" }, restart, cont));
  }

  private firstStep(): number {
    const i = firstVisible(this.d, 0, this.walked([]).working);
    return i === -1 ? 0 : i;
  }

  private applyResumed(got: Resumed): void {
    this.hidden = { ...got.hidden };
    this.started = true;
    for (const s of this.d.steps) {
      for (const f of s.fields) {
        const v = fitResumed(f, got.answers[f.id]);
        if (v !== undefined) this.values.set(f.id, v);
      }
    }
    // Lead the visitor forward along `next`: to the first step that still
    // needs attention, else to the step after the saved one.
    const path: number[] = [];
    let i = this.firstStep();
    for (;;) {
      const s = this.d.steps[i];
      const w = this.walked([...path, i]);
      const to = next(this.d, i, w.working).step;
      if (to === -1) break;
      if (s.id === got.step) {
        path.push(i);
        i = to;
        break;
      }
      const failing = s.fields.some((f) => w.active.has(f.id) && this.checkField(f, s) !== "");
      if (failing) break;
      path.push(i);
      i = to;
    }
    this.path = path;
    this.show(i);
  }

  private drawThanks(screen: HTMLElement): void {
    const t = this.thanks!;
    const ending = t.end ? (this.d.ends ?? []).find((e) => e.id === t.end) : undefined;
    const page = ending ?? this.d.thanks ?? { mode: "message" };
    if (page.mode === "redirect") {
      const url = fillPlaceholders(page.url ?? "", t.data, (v) => encodeList(v));
      if (this.o.followRedirect && /^https?:\/\//i.test(url)) {
        screen.append(el("p", { class: "vl-sending" }, text(this.d, "sending")));
        window.location.assign(url);
        return;
      }
      const p = el("p", { class: "vl-redirect" }, "Redirect to ");
      if (/^https?:\/\//i.test(url)) p.append(el("a", { href: url, rel: "noopener noreferrer" }, url));
      else p.append(url);
      screen.append(p);
      return;
    }
    // Visitor values go in as text only, never as markup.
    const title = fillPlaceholders(page.title || text(this.d, "thanks_title"), t.data, joinList);
    const body = fillPlaceholders(page.text || text(this.d, "thanks_text"), t.data, joinList);
    const h = el("h2", { class: "vl-title", tabindex: "-1" }, title);
    screen.append(h, el("p", { class: "vl-thanks-text" }, body));
    screen.setAttribute("role", "status");
  }

  private drawStep(screen: HTMLElement, index: number): void {
    const s = this.d.steps[index];
    const w = this.current();
    const total = this.d.steps.length;
    if (total > 1) {
      const n = this.path.length + 1;
      const all = n + this.remaining(w);
      const pct = Math.round((n / all) * 100);
      const bar = el("div", { class: "vl-bar", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(pct) });
      bar.append(el("span", { style: `width: ${pct}%` }));
      const label = text(this.d, "step_of", null, s, { n, total: all });
      bar.setAttribute("aria-label", label);
      screen.append(el("div", { class: "vl-progress" }, el("p", { class: "vl-progress-text" }, label), bar));
    }
    if (s.title) screen.append(el("h2", { class: "vl-title" }, s.title));
    const form = el("form", { class: "vl-fields", novalidate: "" });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.advance();
    });
    for (const f of s.fields) {
      if (f.type === "hidden") continue;
      const box = this.drawField(f, s);
      if (f.type !== "html" && !w.active.has(f.id)) box.hidden = true;
      if (f.type === "html" && !holdsHTML(f, w)) box.hidden = true;
      form.append(box);
    }
    // The honeypot: people neither see nor reach it.
    const trap = el("div", { class: "vl-trap", "aria-hidden": "true" });
    trap.append(el("input", { type: "text", name: "website", tabindex: "-1", autocomplete: "off", id: this.prefix + "website" }));
    form.append(trap);
    const settings = this.d.settings ?? {};
    const first = this.path.length === 0;
    if (first && settings.partial) {
      form.append(el("p", { class: "vl-hint" }, text(this.d, "partial_hint")));
      if (settings.resume_device && this.o.callbacks.remember) {
        const id = this.prefix + "remember";
        const box = el("input", { type: "checkbox", id }) as HTMLInputElement;
        box.checked = this.remember;
        box.addEventListener("change", () => {
          this.remember = box.checked;
          this.o.callbacks.remember?.(box.checked);
        });
        form.append(el("div", { class: "vl-check" }, box, el("label", { for: id }, text(this.d, "resume_remember"))));
      }
    }
    if (first && settings.show_remaining && this.o.limit) {
      form.append(el("p", { class: "vl-places" }, text(this.d, "places_left", null, null, { remaining: this.o.limit.remaining, max: this.o.limit.max })));
    }
    if (this.notice) form.append(el("p", { class: "vl-notice", role: "status" }, this.notice));
    const err = el("p", { class: "vl-send-error", role: "alert" }, this.sendError);
    if (!this.sendError) err.hidden = true;
    form.append(err);
    const buttons = el("div", { class: "vl-buttons" });
    if (this.path.length > 0 || this.o.onBackFirst) {
      const back = button(text(this.d, "back", null, s), "vl-secondary", () => this.back());
      back.disabled = this.sending || this.checking;
      buttons.append(back);
    }
    const main = el("button", { type: "submit", class: "vl-primary vl-main" }, this.mainLabel(s, w)) as HTMLButtonElement;
    main.disabled = this.sending || this.checking;
    buttons.append(main);
    form.append(buttons);
    if (!first && settings.partial && settings.resume_link && this.o.callbacks.resumeLink) form.append(this.drawResumeLater());
    screen.append(form);
  }

  private mainLabel(s: Step, w: Walked): string {
    if (this.sending) return text(this.d, "sending", null, s);
    const ends = next(this.d, this.screen as number, w.working).step === -1;
    return text(this.d, ends ? "submit" : "next", null, s);
  }

  private drawResumeLater(): HTMLElement {
    const box = el("div", { class: "vl-later" });
    if (typeof this.link === "string" && this.link !== "none" && this.link !== "fetching") {
      const id = this.prefix + "link";
      const input = el("input", { type: "text", readonly: "", id, value: this.link, "aria-label": text(this.d, "resume_later") }) as HTMLInputElement;
      input.value = this.link;
      const copy = button(text(this.d, "resume_copy"), "vl-secondary", async () => {
        try {
          await navigator.clipboard.writeText(input.value);
        } catch {
          input.select();
        }
        copy.textContent = text(this.d, "resume_copied");
      });
      box.append(el("div", { class: "vl-link" }, input, copy), el("p", { class: "vl-hint" }, text(this.d, "resume_link_hint")));
      return box;
    }
    const later = button(text(this.d, "resume_later"), "vl-link-button", async () => {
      this.link = "fetching";
      later.disabled = true;
      const link = await this.o.callbacks.resumeLink!();
      if (link) {
        this.link = link;
      } else {
        this.link = "none";
        this.sendError = text(this.d, "error_send");
      }
      this.draw();
    });
    later.disabled = this.link === "fetching";
    box.append(later);
    return box;
  }

  // ---- fields ----

  private drawField(f: Field, s: Step): HTMLElement {
    const id = this.prefix + cssID(f.id);
    const box = el("div", { class: `vl-field vl-type-${f.type}`, "data-field": f.id });
    if (f.type === "html") {
      box.append(sanitizedHTML(f.html ?? ""));
      return box;
    }
    const errorID = id + "-error";
    const helpID = id + "-help";
    const describedBy = [f.help ? helpID : "", errorID].filter(Boolean).join(" ");
    const labelText = el("span", {}, f.label ?? "");
    if (f.required) labelText.append(el("span", { class: "vl-required", "aria-hidden": "true" }, " *"));
    const grouped = ["radio", "checkboxes", "yesno", "rating"].includes(f.type);
    let label: HTMLElement;
    if (grouped) label = el("legend", { class: "vl-label", id: id + "-label" }, labelText);
    else if (f.type === "checkbox") label = el("span", {});
    else label = el("label", { class: "vl-label", for: id, id: id + "-label" }, labelText);
    const widget = this.widget(f, s, id, describedBy);
    const error = el("p", { class: "vl-error", id: errorID, "aria-live": "polite" }, this.errors.get(f.id) ?? "");
    const help = f.help ? el("p", { class: "vl-help", id: helpID }, f.help) : null;
    if (grouped) {
      const set = el("fieldset", { class: "vl-group", "aria-describedby": describedBy });
      set.append(label);
      if (help) set.append(help);
      set.append(widget, error);
      box.append(set);
    } else {
      if (f.type !== "checkbox") box.append(label);
      if (help) box.append(help);
      box.append(widget, error);
    }
    if (this.errors.has(f.id)) box.classList.add("vl-invalid");
    return box;
  }

  private widget(f: Field, s: Step, id: string, describedBy: string): HTMLElement {
    const value = this.values.get(f.id);
    const common = (input: HTMLElement) => {
      input.id = id;
      input.setAttribute("aria-describedby", describedBy);
      if (f.required) input.setAttribute("aria-required", "true");
      if (this.errors.has(f.id)) input.setAttribute("aria-invalid", "true");
      return input;
    };
    const onText = (input: HTMLInputElement | HTMLTextAreaElement) => {
      input.addEventListener("input", () => this.change(f, input.value));
      input.addEventListener("change", () => this.finished(f));
    };
    switch (f.type) {
      case "textarea": {
        const t = common(el("textarea", { rows: "4", placeholder: f.placeholder ?? "" })) as HTMLTextAreaElement;
        t.value = typeof value === "string" ? value : "";
        onText(t);
        return t;
      }
      case "number": {
        if (f.display !== "input" && f.min !== undefined && f.max !== undefined && (f.step ?? 0) > 0 && f.max > f.min) {
          const range = common(el("input", { type: "range", min: String(f.min), max: String(f.max), step: String(f.step) })) as HTMLInputElement;
          const steps = Math.round((f.max - f.min) / f.step!);
          const middle = f.min + Math.round(steps / 2) * f.step!;
          range.value = String(typeof value === "number" ? value : middle);
          const out = el("output", { for: id }, typeof value === "number" ? String(value) : "");
          range.addEventListener("input", () => {
            out.textContent = range.value;
            this.change(f, Number(range.value));
          });
          range.addEventListener("change", () => this.finished(f));
          return el("div", { class: "vl-slider" }, range, out);
        }
        const input = common(el("input", { type: "text", inputmode: "decimal", placeholder: f.placeholder ?? "" })) as HTMLInputElement;
        input.value = value === null || value === undefined ? "" : String(value);
        onText(input);
        return input;
      }
      case "date": {
        const input = common(el("input", { type: "date" })) as HTMLInputElement;
        if (f.min_date) input.min = f.min_date;
        if (f.max_date) input.max = f.max_date;
        input.value = typeof value === "string" ? value : "";
        onText(input);
        return input;
      }
      case "select": {
        const sel = common(el("select", {})) as HTMLSelectElement;
        sel.append(el("option", { value: "" }, f.placeholder || text(this.d, "choose", f, s)));
        for (const o of f.options ?? []) sel.append(el("option", { value: o.value }, o.label || o.value));
        sel.value = typeof value === "string" ? value : "";
        sel.addEventListener("change", () => {
          this.change(f, sel.value);
          this.finished(f);
        });
        return sel;
      }
      case "radio":
      case "checkboxes":
        return this.options(f, id, value);
      case "yesno": {
        const opts = [
          { value: true, label: text(this.d, "yes", f, s) },
          { value: false, label: text(this.d, "no", f, s) },
        ];
        const list = el("div", { class: "vl-options vl-tiles vl-yesno" });
        opts.forEach((o, i) => {
          const input = el("input", { type: "radio", name: id, id: `${id}-${i}` }) as HTMLInputElement;
          if (i === 0) common(input).id = `${id}-${i}`;
          input.checked = value === o.value;
          input.addEventListener("change", () => {
            this.change(f, o.value);
            this.finished(f);
          });
          list.append(el("label", { class: "vl-option vl-tile", for: `${id}-${i}` }, input, el("span", {}, o.label)));
        });
        return list;
      }
      case "rating": {
        const [lo, hi] = ratingBounds(f);
        const list = el("div", { class: `vl-options vl-rating vl-rating-${f.display === "scale" ? "scale" : "stars"}` });
        for (let n = lo, i = 0; n <= hi && i < 21; n++, i++) {
          const input = el("input", { type: "radio", name: id, id: `${id}-${i}`, value: String(n) }) as HTMLInputElement;
          if (i === 0) common(input).id = `${id}-${i}`;
          input.checked = value === n;
          input.addEventListener("change", () => {
            this.change(f, n);
            this.finished(f);
            this.draw(true);
          });
          const mark = f.display === "scale" ? String(n) : typeof value === "number" && n <= value ? "★" : "☆";
          list.append(el("label", { class: "vl-option vl-rate", for: `${id}-${i}`, title: String(n) }, input, el("span", { "aria-hidden": "true" }, mark), el("span", { class: "vl-sr" }, String(n))));
        }
        return list;
      }
      case "checkbox": {
        const input = common(el("input", { type: "checkbox" })) as HTMLInputElement;
        input.checked = value === true;
        input.addEventListener("change", () => {
          this.change(f, input.checked);
          this.finished(f);
        });
        const text = el("span", {}, f.label ?? "");
        if (f.required) text.append(el("span", { class: "vl-required", "aria-hidden": "true" }, " *"));
        return el("div", { class: "vl-check" }, input, el("label", { for: id, class: "vl-label", id: id + "-label" }, text));
      }
      case "file":
        return this.fileWidget(f, s, id, common);
      case "custom":
        return this.customWidget(f, s, common);
    }
    const types: Record<string, string> = { email: "email", tel: "tel", url: "url" };
    const auto: Record<string, string> = { email: "email", tel: "tel", url: "url" };
    const input = common(el("input", { type: types[f.type] ?? "text", placeholder: f.placeholder ?? "" })) as HTMLInputElement;
    if (auto[f.type]) input.setAttribute("autocomplete", auto[f.type]);
    input.value = typeof value === "string" ? value : "";
    onText(input);
    return input;
  }

  private options(f: Field, id: string, value: Value): HTMLElement {
    const multi = f.type === "checkboxes";
    const tiles = f.display === "tiles";
    const list = el("div", { class: `vl-options${tiles ? " vl-tiles" : ""}` });
    const chosen = new Set(Array.isArray(value) ? value : []);
    (f.options ?? []).forEach((o, i) => {
      const input = el("input", { type: multi ? "checkbox" : "radio", name: id, id: `${id}-${i}`, value: o.value }) as HTMLInputElement;
      if (i === 0) {
        input.setAttribute("aria-describedby", `${id}-error`);
        if (this.errors.has(f.id)) input.setAttribute("aria-invalid", "true");
      }
      input.checked = multi ? chosen.has(o.value) : value === o.value;
      input.addEventListener("change", () => {
        if (multi) {
          const now = [...list.querySelectorAll<HTMLInputElement>("input:checked")].map((x) => x.value);
          this.change(f, now);
        } else {
          this.change(f, o.value);
        }
        this.finished(f);
      });
      const label = el("label", { class: `vl-option${tiles ? " vl-tile" : ""}`, for: `${id}-${i}` }, input);
      if (tiles && o.image) label.append(el("img", { src: `${this.o.imageBase}/img/${o.image}`, alt: "" }));
      label.append(el("span", {}, o.label || o.value));
      list.append(label);
    });
    return list;
  }

  private fileWidget(f: Field, s: Step, id: string, common: (e: HTMLElement) => HTMLElement): HTMLElement {
    const value = this.values.get(f.id) as FileValue | null | undefined;
    const input = common(el("input", { type: "file", class: "vl-file-input" })) as HTMLInputElement;
    if (f.accept) input.accept = f.accept;
    input.addEventListener("change", () => {
      const file = input.files?.[0];
      this.change(f, file ? { name: file.name, size: file.size, type: file.type, file } : null);
      this.finished(f);
      this.draw(true);
    });
    const zone = el("div", { class: "vl-drop" });
    const hints: string[] = [];
    if (f.accept) {
      const exts = f.accept.split(",").map((a) => a.trim()).filter((a) => a.startsWith(".")).map((a) => a.slice(1).toUpperCase());
      if (exts.length) hints.push(exts.join(", "));
    }
    if (f.max_size_mb) hints.push(`max. ${f.max_size_mb} MB`);
    if (value && value.name) {
      zone.append(el("p", { class: "vl-file-name" }, `${value.name} (${fileSize(value.size)})`));
      const labels = this.o.fileLabels;
      const replace = el("label", { class: "vl-secondary vl-button-like", for: id }, labels?.replace ?? text(this.d, "file_choose", f, s));
      const remove = button(labels?.remove ?? "×", "vl-secondary", () => {
        input.value = "";
        this.change(f, null);
        this.draw(true);
      });
      remove.setAttribute("aria-label", `${f.label ?? ""} ${labels?.remove ?? "×"}`);
      zone.append(input, el("div", { class: "vl-buttons" }, replace, remove));
    } else {
      zone.append(input, el("label", { class: "vl-drop-label", for: id }, text(this.d, "file_choose", f, s)));
      if (hints.length) zone.append(el("p", { class: "vl-help" }, hints.join(" · ")));
    }
    zone.addEventListener("dragover", (e) => {
      e.preventDefault();
      zone.classList.add("vl-drag");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("vl-drag"));
    zone.addEventListener("drop", (e) => {
      e.preventDefault();
      zone.classList.remove("vl-drag");
      const file = e.dataTransfer?.files?.[0];
      if (!file) return;
      this.change(f, { name: file.name, size: file.size, type: file.type, file });
      this.finished(f);
      this.draw(true);
    });
    return zone;
  }

  private customWidget(f: Field, s: Step, common: (e: HTMLElement) => HTMLElement): HTMLElement {
    const holder = el("div", { class: "vl-custom" });
    const tag = this.customTags.get(f.id);
    if (this.customFailed.has(f.id)) {
      holder.append(el("p", { class: "vl-custom-error", role: "alert" }, text(this.d, "custom_error", f, s)));
      return holder;
    }
    if (!tag) {
      holder.setAttribute("aria-busy", "true");
      return holder;
    }
    try {
      const node = common(document.createElement(tag)) as HTMLElement & Record<string, unknown>;
      node.config = structuredClone(f.config ?? {});
      node.value = this.values.get(f.id);
      node.mode = "fill";
      node.field = { id: f.id, key: f.key ?? "", label: f.label ?? "", required: !!f.required };
      node.texts = { required: text(this.d, "required", f, s) };
      node.addEventListener("vl-change", (e) => {
        this.change(f, (e as CustomEvent).detail);
        this.finished(f);
      });
      holder.append(node);
    } catch (e) {
      this.customFailed.add(f.id);
      console.error(`Velmora: field type "${f.custom}": ${String(e)}`);
      holder.append(el("p", { class: "vl-custom-error", role: "alert" }, text(this.d, "custom_error", f, s)));
    }
    return holder;
  }

  private loadCustomTypes(): void {
    for (const s of this.d.steps) {
      for (const f of s.fields) {
        if (f.type !== "custom") continue;
        const t = f.custom ? this.o.fieldTypes?.[f.custom] : undefined;
        const fail = (why: string) => {
          this.customFailed.add(f.id);
          console.error(`Velmora: field type "${f.custom ?? ""}": ${why}`);
          this.redrawIfShown(f.id);
        };
        if (!t || !t.tag || !t.url) {
          fail("unknown field type");
          continue;
        }
        loadFieldType(t, this.o.imageBase).then(
          (tag) => {
            this.customTags.set(f.id, tag);
            this.redrawIfShown(f.id);
          },
          (e: unknown) => fail(e instanceof Error ? e.message : String(e)),
        );
      }
    }
  }

  private redrawIfShown(fieldID: string): void {
    const s = this.step();
    if (s && s.fields.some((f) => f.id === fieldID)) this.draw(true);
  }

  // ---- changes ----

  private change(f: Field, v: Value): void {
    const before = this.values.get(f.id);
    this.values.set(f.id, v);
    if (!this.started && !sameValue(before, v)) {
      this.started = true;
      this.o.callbacks.start();
    }
    if (!isEmptyAnswer(v) && !(f.type === "checkbox" && v !== true)) this.o.callbacks.track("field", f.id);
    const s = this.step();
    if (s && this.errors.has(f.id) && this.checkField(f, s) === "") {
      this.errors.delete(f.id);
      this.setFieldError(f.id, "");
    }
    this.refresh();
  }

  /** A finished edit: a field with a live workflow asks it now. */
  private finished(f: Field): void {
    if (!(this.o.live?.fields ?? []).includes(f.id)) return;
    const seq = (this.liveSeq.get(f.id) ?? 0) + 1;
    this.liveSeq.set(f.id, seq);
    const box = this.card.querySelector<HTMLElement>(`[data-field="${cssID(f.id)}"]`);
    box?.setAttribute("aria-busy", "true");
    void this.o.callbacks.live({ type: "field", field: f.id }, this.answers(this.current())).then((a) => {
      if (this.liveSeq.get(f.id) !== seq) return;
      this.card.querySelector(`[data-field="${cssID(f.id)}"]`)?.setAttribute("aria-busy", "false");
      if (a) this.applyLive(a);
    });
  }

  /** Applies a live answer; whether it set an error on a shown field of this step. */
  private applyLive(a: LiveAnswer): boolean {
    let changed = false;
    for (const [id, v] of Object.entries(a.values ?? {})) {
      const at = this.fieldByID(id);
      if (!at || at.f.type === "file" || at.f.type === "html") continue;
      this.values.set(id, defaultValue({ ...at.f, default: v as Value }));
      this.errors.delete(id);
      changed = true;
    }
    let stay = false;
    const s = this.step();
    const w = this.current();
    for (const [id, message] of Object.entries(a.errors ?? {})) {
      if (!s || !w.active.has(id) || !s.fields.some((f) => f.id === id)) continue;
      this.errors.set(id, String(message));
      changed = true;
      stay = true;
    }
    if (changed) this.draw(true);
    return stay;
  }

  /** Updates visibility, the main button and the progress after a change. */
  private refresh(): void {
    const s = this.step();
    if (!s) return;
    const w = this.current();
    for (const f of s.fields) {
      const box = this.card.querySelector<HTMLElement>(`[data-field="${cssID(f.id)}"]`);
      if (!box) continue;
      box.hidden = f.type === "html" ? !holdsHTML(f, w) : !w.active.has(f.id);
    }
    const main = this.card.querySelector<HTMLButtonElement>(".vl-main");
    if (main) main.textContent = this.mainLabel(s, w);
    const progress = this.card.querySelector(".vl-progress");
    if (progress) {
      const n = this.path.length + 1;
      const all = n + this.remaining(w);
      const pct = Math.round((n / all) * 100);
      const label = text(this.d, "step_of", null, s, { n, total: all });
      progress.querySelector(".vl-progress-text")!.textContent = label;
      const bar = progress.querySelector<HTMLElement>(".vl-bar")!;
      bar.setAttribute("aria-valuenow", String(pct));
      bar.setAttribute("aria-label", label);
      bar.querySelector<HTMLElement>("span")!.style.width = `${pct}%`;
    }
  }

  private setFieldError(id: string, message: string): void {
    const box = this.card.querySelector<HTMLElement>(`[data-field="${cssID(id)}"]`);
    if (!box) return;
    box.classList.toggle("vl-invalid", message !== "");
    const line = box.querySelector(".vl-error");
    if (line) line.textContent = message;
    for (const input of box.querySelectorAll("input, select, textarea")) {
      if (message) input.setAttribute("aria-invalid", "true");
      else input.removeAttribute("aria-invalid");
    }
  }

  private focusField(id: string): void {
    const box = this.card.querySelector<HTMLElement>(`[data-field="${cssID(id)}"]`);
    box?.querySelector<HTMLElement>("input:not(.vl-file-input), select, textarea, .vl-file-input, [tabindex]")?.focus();
  }

  private onKey(e: KeyboardEvent): void {
    if (e.key !== "Enter" || e.isComposing) return;
    const t = e.composedPath()[0] as HTMLElement;
    if (!(t instanceof HTMLInputElement) || ["checkbox", "radio", "file", "button", "submit"].includes(t.type)) return;
    if (t.name === "website" || t.readOnly) return;
    e.preventDefault();
    void this.advance();
  }

  private back(): void {
    if (this.sending || this.checking) return;
    if (this.path.length === 0) {
      this.o.onBackFirst?.();
      return;
    }
    const to = this.path.pop()!;
    this.show(to);
  }

  // ---- next and submit ----

  private async advance(): Promise<void> {
    if (this.sending || this.checking || typeof this.screen !== "number") return;
    const index = this.screen;
    const s = this.d.steps[index];
    let w = this.current();
    this.errors.clear();
    let firstBad = "";
    for (const f of s.fields) {
      if (!w.active.has(f.id)) continue;
      const message = this.checkField(f, s);
      if (message) {
        this.errors.set(f.id, message);
        firstBad ||= f.id;
      }
    }
    if (firstBad) {
      this.draw();
      this.focusField(firstBad);
      return;
    }
    this.notice = "";
    let target: number | null = null;
    if ((this.o.live?.steps ?? []).includes(s.id)) {
      this.checking = true;
      this.draw(true);
      const a = await this.o.callbacks.live({ type: "step", step: s.id }, this.answers(w));
      this.checking = false;
      if (a) {
        const stay = this.applyLive(a);
        if (stay) {
          this.draw();
          const bad = s.fields.find((f) => this.errors.has(f.id));
          if (bad) this.focusField(bad.id);
          return;
        }
        if (a.goto) {
          const g = this.d.steps.findIndex((x) => x.id === a.goto);
          if (g > index) target = g;
        }
      }
      w = this.current();
    }
    const dest = target !== null ? { step: target, end: "" } : next(this.d, index, w.working);
    if (dest.step !== -1) {
      if (this.d.settings?.partial) this.o.callbacks.step(this.answers(w), index);
      this.o.callbacks.track("done", s.id);
      this.path.push(index);
      this.show(dest.step);
      return;
    }
    await this.submit(index, w, dest.end);
  }

  private async submit(index: number, w: Walked, end: string): Promise<void> {
    const s = this.d.steps[index];
    const answers = this.answers(w);
    const files: Record<string, File> = {};
    const keep: string[] = [];
    for (const id of w.active) {
      const v = this.values.get(id) as FileValue | null | undefined;
      if (!v || typeof v !== "object" || this.fieldByID(id)?.f.type !== "file") continue;
      if (v.file) files[id] = v.file;
      else keep.push(id);
    }
    const trap = this.root.getElementById(this.prefix + "website") as HTMLInputElement | null;
    const data = this.data(w);
    this.sending = true;
    this.sendError = "";
    this.draw(true);
    const out = await this.o.callbacks.submit(data, { answers, files, website: trap?.value ?? "", keep });
    this.sending = false;
    if ("ok" in out) {
      this.thanks = { data, end };
      this.o.callbacks.track("done", s.id);
      this.path.push(index);
      this.show("thanks");
      this.o.onSubmitted?.();
      return;
    }
    if ("full" in out) {
      this.show("closed");
      return;
    }
    if ("errors" in out && out.errors.length > 0) {
      this.errors.clear();
      for (const e of out.errors) this.errors.set(e.field, e.message);
      const first = this.fieldByID(out.errors[0].field);
      const on = first ? this.path.indexOf(first.index) : -1;
      if (first && on >= 0) {
        this.path = this.path.slice(0, on);
        this.show(first.index);
      } else {
        this.draw();
      }
      if (first) this.focusField(first.f.id);
      return;
    }
    this.sendError = ("message" in out && out.message) || text(this.d, "error_send", null, s);
    this.draw();
  }

  /** The submitted data for the thanks screen: answers by key, hidden values by key. */
  private data(w: Walked): Record<string, Value> {
    const out: Record<string, Value> = {};
    for (const s of this.d.steps) {
      for (const f of s.fields) {
        if (f.type === "html" || !f.key) continue;
        if (f.type === "hidden") setPath(out, f.key, hiddenValue(f, this.hidden));
        else if (!w.active.has(f.id)) setPath(out, f.key, emptyValue(f));
        else setPath(out, f.key, normalize(f, this.values.get(f.id)) ?? null);
      }
    }
    return out;
  }
}

// ---- helpers ----

function holdsHTML(f: Field, w: Walked): boolean {
  return w.shownHTML.has(f.id);
}

function sameValue(a: Value, b: Value): boolean {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

function cssID(id: string): string {
  return id.replace(/[^A-Za-z0-9_-]/g, (c) => `_${c.codePointAt(0)!.toString(16)}_`);
}

function fileSize(bytes: number): string {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

function joinList(v: Value): string {
  if (Array.isArray(v)) return v.map((e) => (typeof e === "string" ? e : JSON.stringify(e))).join(", ");
  if (v === null || v === undefined) return "";
  if (typeof v === "object") {
    const file = v as { name?: string };
    return file.name ?? "";
  }
  return String(v);
}

function encodeList(v: Value): string {
  if (Array.isArray(v)) return v.map((e) => encodeURIComponent(typeof e === "string" ? e : JSON.stringify(e))).join(",");
  return encodeURIComponent(joinList(v));
}

/** Replaces every "{name}" with the value at that dotted key; unknown names stay. */
export function fillPlaceholders(s: string, data: Record<string, Value>, show: (v: Value) => string): string {
  return s.replace(/\{([^{}]+)\}/g, (whole, name: string) => {
    const v = getPath(data, name);
    return v === undefined ? whole : show(v);
  });
}

function el(tag: string, attrs: Record<string, string>, ...children: (Node | string)[]): HTMLElement {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  node.append(...children);
  return node;
}

function button(label: string, cls: string, onClick: () => void): HTMLButtonElement {
  const b = el("button", { type: "button", class: cls }, label) as HTMLButtonElement;
  b.addEventListener("click", onClick);
  return b;
}

/** Draws a form into the shadow root of the container (made on first use). */
export function mountForm(container: HTMLElement, options: MountOptions): void {
  new MountedForm(container, options);
}

/** Shows one message in the shadow root of the container, in place of a form. */
export function mountMessage(container: HTMLElement, message: string): void {
  const root = container.shadowRoot ?? container.attachShadow({ mode: "open" });
  const style = document.createElement("style");
  style.textContent = cardCSS + "\n" + formCSS + "\n" + themeCSS(null);
  const card = el("div", { class: "vl-card" }, el("p", { class: "vl-message" }, message));
  root.replaceChildren(style, card);
}
