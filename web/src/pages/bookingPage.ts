// The booking page component: draws the offer of a booking page into the
// shadow root of a container and leads a visitor from an option through a day
// and a time to the details, the attached form and the confirmation. With a
// booking id and its token instead of a page key it is the personal page of
// that booking: seeing it, moving it, cancelling it and changing its answers.
// The hosted page at /b/{key} and the embed script mount it alike; it talks
// only to the public routes of its instance, never with credentials. The form
// renderer is loaded only when an attached form is opened.
import cardCSS from "../renderer/card.css?inline";
import bookingCSS from "./booking.css?inline";
import { declareFonts, pageBackground, themeClasses, themeCSS, type Theme } from "../renderer/theme";
import type { Definition, FieldType, SubmitOutcome, Value } from "../renderer/index";
import { sendPatiently, withFiles } from "./attached";
import { bookingLanguage, bookingText, type BookingLang, type TextKey } from "./bookingTexts";
import {
  browserZone,
  calendarDays,
  DateTexts,
  monthOf,
  monthsWithDates,
  monthWeeks,
  shownSlot,
  zoneLabel,
  type ShownSlot,
  type SlotOffer,
} from "./bookingDates";

export type { SlotOffer };

/** The public data of an attached form. */
export interface AttachedForm {
  key: string;
  version: number;
  definition: Definition;
  field_types?: Record<string, FieldType> | null;
}

/** One booking option with its offered dates. */
export interface TypeOffer {
  id: string;
  name: string;
  description?: string;
  capacity: number;
  show_remaining: boolean;
  duration?: number;
  form?: AttachedForm;
  slots: SlotOffer[];
}

/** A booking as its personal page shows it. */
export interface OwnBooking {
  id: string;
  type: string;
  type_name: string;
  date: string;
  end_date: string;
  start: string;
  end: string;
  from: number;
  to: number;
  seats: number;
  status: string;
  name: string;
  email: string;
  ics_url?: string;
  meeting_url?: string;
}

/** The saved answers of a booking's attached form. */
export interface OwnForm {
  answers?: Record<string, Value>;
  files?: Record<string, Value>;
  outdated?: boolean;
}

/**
 * The page data: of a booking page for visitors, or of one booking for its
 * personal page (then with the booking and without a start token).
 */
export interface BookingData {
  name: string;
  description: string;
  location: string;
  timezone: string;
  lang: string;
  types: TypeOffer[];
  started?: string;
  theme?: Theme | null;
  mail?: boolean;
  booking?: OwnBooking;
  can_change?: boolean;
  change_until?: number;
  after_deadline_text?: string;
  form?: AttachedForm;
  own_form?: OwnForm | null;
}

/** The booked date of a booking answer. */
export interface BookedDate {
  type: string;
  date: string;
  end_date: string;
  start: string;
  end: string;
  seats: number;
  meeting_url?: string;
}

/** The booking of a personal link and its token. */
export interface PersonalLink {
  id: string;
  token: string;
}

export interface BookingOptions {
  /** The booking page's key ("" on a personal page). */
  key: string;
  /** The booking of a personal page, in place of a key. */
  booking?: PersonalLink;
  /** The instance's origin; every request goes there. */
  origin: string;
  /** True on the page's own address, false inside another website. */
  hosted: boolean;
  /** Called once with the page data after the first successful load. */
  onReady?: (data: BookingData) => void;
  /** Called after a booking with its id and booked date. */
  onBooked?: (id: string, booking: BookedDate) => void;
}

interface Ctx {
  d: string;
  s: string;
  us: string;
  uc: string;
}

interface Result {
  shown: ShownSlot;
  typeName: string;
  email: string;
  seats: number;
  mailed: boolean;
  ics: string;
  meeting: string;
  link: string;
}

type FieldName = "name" | "email";

/** The views of a personal page. */
type View = "overview" | "pick" | "confirmMove" | "confirmCancel" | "moved" | "cancelled" | "formSaved";

/** The answers and files that the form renderer hands over. */
interface FormPart {
  answers: Record<string, Value>;
  keep: string[];
  files: Record<string, File>;
}

interface Answer {
  status: number;
  data: Record<string, unknown> & { code?: string };
}

/** The page path after "/b/", URL-decoded, without a trailing "/". */
export function bookingKey(path: string): string {
  const raw = path.replace(/^\/b\//, "").replace(/\/$/, "");
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

/** "mobile", "tablet" or "desktop" by the window's width. */
export function deviceOf(width: number): string {
  if (width < 640) return "mobile";
  if (width < 1024) return "tablet";
  return "desktop";
}

/** A local part, an at sign and a domain with a dot, without white space. */
export function plausibleEmail(s: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(s);
}

/** The statistics context of a visit: device, embedding host and campaign. */
export function visitCtx(hosted: boolean, width: number, hostname: string, search: string): Ctx {
  const q = new URLSearchParams(search);
  return { d: deviceOf(width), s: hosted ? "" : hostname, us: q.get("utm_source") ?? "", uc: q.get("utm_campaign") ?? "" };
}

function el(tag: string, attrs: Record<string, string> = {}, ...children: (Node | string | null | false)[]): HTMLElement {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  for (const c of children) if (c !== null && c !== false) node.append(c);
  return node;
}

function button(label: string, cls: string, onClick: () => void, attrs: Record<string, string> = {}): HTMLButtonElement {
  const b = el("button", { type: "button", class: cls, ...attrs }, label) as HTMLButtonElement;
  b.addEventListener("click", onClick);
  return b;
}

const webLink = (s: string) => /^https?:\/\//i.test(s);

let mounted = 0;

class BookingView {
  private readonly root: ShadowRoot;
  private readonly style: HTMLStyleElement;
  private readonly card: HTMLElement;
  private readonly id = `vlb${++mounted}-`;
  private readonly ctx: Ctx;
  private readonly zone = browserZone();
  private readonly sent = new Set<string>();
  private lang: BookingLang;
  private dates: DateTexts;
  private data: BookingData | null = null;
  private typeID = "";
  private month = "";
  private day = "";
  private slotID = "";
  private single = false;
  private name = "";
  private email = "";
  private seats = 1;
  private website = "";
  private busy = false;
  private error = "";
  private notice = "";
  private own = false;
  private result: Result | null = null;
  private fieldErrors: Partial<Record<FieldName, string>> = {};
  private view: View = "overview";
  /** Whether the last move or cancellation was mailed to the person who booked. */
  private mailed = false;
  /** The attached form's own element once opened, with what it was opened for. */
  private formHost: HTMLElement | null = null;
  private formFor = "";
  private formOpen = false;

  constructor(
    container: HTMLElement,
    private readonly o: BookingOptions,
  ) {
    this.root = container.shadowRoot ?? container.attachShadow({ mode: "open" });
    this.style = document.createElement("style");
    this.style.textContent = cardCSS + "\n" + bookingCSS + "\n" + themeCSS(null);
    this.card = el("div", { class: "vl-card vl-booking" });
    this.root.replaceChildren(this.style, this.card);
    this.lang = bookingLanguage(navigator.languages ?? []);
    this.dates = new DateTexts(this.lang);
    this.ctx = visitCtx(o.hosted, window.innerWidth, location.hostname, location.search);
  }

  private t(key: TextKey, values: Record<string, string | number> = {}): string {
    return bookingText(this.lang, key, values);
  }

  private get base(): string {
    return `${this.o.origin}/api/v1/public/booking-pages/${encodeURIComponent(this.o.key)}`;
  }

  /** The route of the personal page's booking. */
  private get linkBase(): string {
    return `${this.o.origin}/api/v1/public/bookings/${encodeURIComponent(this.o.booking?.id ?? "")}`;
  }

  private get personal(): boolean {
    return !!this.o.booking;
  }

  /** A POST of JSON, or of a multipart body; status 0 when the network failed. */
  private async post(url: string, body: unknown): Promise<Answer> {
    const multipart = body instanceof FormData;
    try {
      const res = await fetch(url, {
        method: "POST",
        headers: multipart ? {} : { "Content-Type": "application/json" },
        body: multipart ? body : JSON.stringify(body),
        credentials: "omit",
        referrerPolicy: "no-referrer",
      });
      const data = (await res.json().catch(() => ({}))) as unknown;
      return { status: res.status, data: data && typeof data === "object" ? (data as Answer["data"]) : {} };
    } catch {
      return { status: 0, data: {} };
    }
  }

  // ---- loading ----

  /** Loads the page data (again) and draws it, with an optional notice above. */
  async load(notice = ""): Promise<void> {
    let res: Response;
    let data: BookingData;
    try {
      if (this.o.booking) {
        // The token goes in the body, never into an address.
        res = await fetch(this.linkBase, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ token: this.o.booking.token }),
          credentials: "omit",
          referrerPolicy: "no-referrer",
        });
      } else {
        let url = this.base;
        if (this.data) {
          url += "?reload=1";
        } else {
          const q = new URLSearchParams();
          for (const [k, v] of Object.entries(this.ctx)) if (v) q.set(k, v);
          if (q.size) url += `?${q}`;
        }
        res = await fetch(url, { credentials: "omit" });
      }
      if (res.status === 200) data = (await res.json()) as BookingData;
      else return this.message(res.status === 429 ? "tooMany" : res.status === 404 ? (this.personal ? "manageGone" : "notFound") : "loadError");
    } catch {
      return this.message("loadError");
    }
    const first = !this.data;
    this.data = data;
    this.notice = notice;
    if (first) this.ready(data);
    this.settle();
    this.render();
    if (this.slotID) this.focus(`#${this.id}name`);
  }

  private message(key: TextKey): void {
    this.closeForm();
    this.card.lang = this.lang;
    const text = el("p", { class: "vl-message", role: "alert" }, this.t(key));
    if (this.o.hosted && !this.data) {
      // No page was read: the visitor's language names the page, and so does its heading.
      document.title = this.t("title");
      document.documentElement.lang = this.lang;
      this.card.replaceChildren(el("h1", { class: "vl-sr" }, this.t("title")), text);
      return;
    }
    this.card.replaceChildren(text);
  }

  private ready(data: BookingData): void {
    this.lang = bookingLanguage(navigator.languages ?? [], data.lang);
    this.dates = new DateTexts(this.lang);
    this.style.textContent = cardCSS + "\n" + bookingCSS + "\n" + themeCSS(data.theme ?? null, this.o.origin);
    this.card.className = ["vl-card", "vl-booking", ...themeClasses(data.theme)].join(" ");
    // Inside another website the document's language may be another one.
    this.card.lang = this.lang;
    declareFonts(data.theme ?? null, this.o.origin);
    if (this.o.hosted) {
      document.title = data.name;
      document.documentElement.lang = this.lang;
      const { color, image } = pageBackground(data.theme, this.o.origin);
      const root = document.documentElement.style;
      if (color) root.backgroundColor = color;
      if (image) {
        root.backgroundImage = image;
        root.backgroundSize = "cover";
        root.backgroundPosition = "center";
        root.backgroundAttachment = "fixed";
      }
    }
    this.o.onReady?.(data);
  }

  /**
   * Options with at least one date. A personal page has only the booking's
   * own option, without the booking's own date to move to.
   */
  private counting(): TypeOffer[] {
    const d = this.data;
    if (!d) return [];
    const b = d.booking;
    const types = b
      ? d.types.filter((t) => t.id === b.type).map((t) => ({ ...t, slots: t.slots.filter((s) => s.from !== b.from || s.to !== b.to) }))
      : d.types;
    return types.filter((t) => t.slots.length > 0);
  }

  private type(): TypeOffer | null {
    return this.counting().find((t) => t.id === this.typeID) ?? null;
  }

  /** Keeps the chosen option when it still counts, else chooses the only one; opens a lone free date at once. */
  private settle(): void {
    const counting = this.counting();
    if (this.personal) {
      this.typeID = counting[0]?.id ?? "";
      if (!this.month || !this.type()?.slots.some((s) => s.available)) this.month = this.firstMonth();
      if (this.view === "pick" && !this.movable()) this.view = "overview";
      return;
    }
    if (!this.type()) {
      this.typeID = "";
      if (counting.length === 1) this.chooseType(counting[0].id);
    }
    const type = this.type();
    if (!this.slotID && counting.length === 1 && type) {
      const free = type.slots.filter((s) => s.available);
      if (free.length === 1) {
        this.single = true;
        this.chooseSlot(free[0]);
        return;
      }
    }
    this.single = false;
    if (this.slotID && !type?.slots.some((s) => s.id === this.slotID && s.available)) this.slotID = "";
  }

  // ---- choices ----

  private shown(type: TypeOffer | null = this.type()): ShownSlot[] {
    return (type?.slots ?? []).map((s) => shownSlot(s, this.own ? this.zone : null));
  }

  private firstMonth(): string {
    const shown = this.shown();
    const first = shown.find((s) => s.slot.available) ?? shown[0];
    return first ? monthOf(first.day) : "";
  }

  private chooseType(id: string): void {
    this.typeID = id;
    this.day = "";
    this.slotID = "";
    this.month = this.firstMonth();
    this.event("type", id);
  }

  private chooseSlot(slot: SlotOffer): void {
    this.slotID = slot.id;
    this.seats = 1;
    this.fieldErrors = {};
    this.error = "";
    this.event("slot", this.typeID);
  }

  private toggleOwn(): void {
    this.own = !this.own;
    this.day = "";
    const months = monthsWithDates(this.shown());
    if (!months.includes(this.month)) this.month = this.firstMonth();
    this.render();
  }

  /** A funnel event, each event and option once per view; not awaited, errors ignored. */
  private event(e: string, id: string): void {
    const k = `${e}|${id}`;
    if (this.personal || this.sent.has(k)) return;
    this.sent.add(k);
    fetch(`${this.base}/event`, {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ e, id, ctx: this.ctx }),
      keepalive: true,
      credentials: "omit",
    }).catch(() => {});
  }

  // ---- drawing ----

  /** Draws the state; the element that had the focus keeps it when it is drawn again. */
  private render(): void {
    const active = this.root.activeElement as HTMLElement | null;
    const keep = active?.dataset?.k ?? "";
    const h = this.o.hosted ? 1 : 2;
    const content: (HTMLElement | null)[] = [this.header(h)];
    if (this.notice) content.push(el("p", { class: "vl-notice-box", role: "status" }, this.notice));
    const counting = this.counting();
    if (this.formHost) this.formHost.hidden = !this.formOpen;
    if (this.personal) content.push(...this.personalView(h + 1));
    else if (this.formOpen) content.push(this.formHead());
    else if (this.result) content.push(this.confirmation(h + 1, this.result));
    else if (counting.length === 0) content.push(el("p", { class: "vl-empty" }, this.t("noDates")));
    else if (this.slotID) content.push(this.details(h + 1));
    else {
      if (counting.length > 1) content.push(this.typeCards(h + 1, counting));
      const type = this.type();
      if (type) content.push(type.slots.some((s) => s.available) ? this.picker(h + 1, type) : el("p", { class: "vl-empty" }, this.t("noDates")));
    }
    if (this.error && !this.personal) content.push(el("p", { class: "vl-send-error", role: "alert" }, this.error));
    this.card.replaceChildren(...content.filter((c): c is HTMLElement => c !== null));
    // A question of the personal page is a modal dialog: the rest of the page
    // cannot be reached until it is answered.
    const dialog = this.card.querySelector<HTMLDialogElement>("dialog");
    if (dialog && !dialog.open) dialog.showModal?.();
    let again = keep ? this.card.querySelector<HTMLElement>(`[data-k="${CSS.escape(keep)}"]`) : null;
    if (dialog && !(again && dialog.contains(again) && !again.matches(":disabled"))) again = dialog.querySelector<HTMLElement>("button:not(:disabled)");
    again?.focus({ preventScroll: true });
  }

  private focus(selector: string): void {
    const target = this.card.querySelector<HTMLElement>(selector);
    if (!target) return;
    if (!target.matches("input, select, button, a")) target.setAttribute("tabindex", "-1");
    target.focus({ preventScroll: true });
    target.scrollIntoView?.({ block: "nearest" });
  }

  private header(h: number): HTMLElement {
    const d = this.data!;
    const head = el("header", { class: "vl-head" }, el(`h${h}`, { class: "vl-title" }, d.name));
    if (d.location) head.append(el("p", { class: "vl-location" }, d.location));
    if (this.zone && this.zone !== d.timezone) {
      const line = this.own
        ? this.t("timesInOwn", { tz: zoneLabel(this.zone) })
        : this.t("timesIn", { tz: zoneLabel(d.timezone) });
      const label = this.own
        ? this.t("showPageTime", { tz: zoneLabel(d.timezone) })
        : this.t("showOwnTime", { tz: zoneLabel(this.zone) });
      head.append(
        el("p", { class: "vl-zone" }, el("span", {}, line), " ", button(label, "vl-link-button", () => this.toggleOwn(), { "data-k": "zone" })),
      );
    }
    if (d.description) head.append(el("p", { class: "vl-description" }, d.description));
    return head;
  }

  private typeCards(h: number, counting: TypeOffer[]): HTMLElement {
    const list = el("div", { class: "vl-types" });
    for (const t of counting) {
      const meta: string[] = [];
      if (t.duration) meta.push(this.t("minutes", { n: t.duration }));
      if (t.capacity > 1) meta.push(this.t("perDate", { n: t.capacity }));
      const card = button("", "vl-type", () => {
        if (t.id === this.typeID) return;
        this.chooseType(t.id);
        this.render();
      }, { "aria-pressed": String(t.id === this.typeID), "data-k": `type:${t.id}` });
      card.replaceChildren(
        el("span", { class: "vl-type-name" }, t.name),
        t.description ? el("span", { class: "vl-type-text" }, t.description) : "",
        meta.length ? el("span", { class: "vl-type-meta" }, meta.join(" · ")) : "",
      );
      list.append(card);
    }
    return el("section", { class: "vl-section", "aria-labelledby": `${this.id}types` }, el(`h${h}`, { id: `${this.id}types`, class: "vl-heading" }, this.t("chooseType")), list);
  }

  private placesText(slot: SlotOffer): string {
    if (!slot.available) return this.t("full");
    if (slot.remaining === undefined || slot.remaining === null) return "";
    return slot.remaining === 1 ? this.t("placeLeft") : this.t("placesLeft", { n: slot.remaining });
  }

  private picker(h: number, type: TypeOffer): HTMLElement {
    const shown = this.shown(type);
    const months = monthsWithDates(shown);
    if (!months.includes(this.month)) this.month = this.firstMonth();
    const at = months.indexOf(this.month);
    const days = calendarDays(shown);

    const nav = el(
      "div",
      { class: "vl-month-nav" },
      button("‹", "vl-nav", () => this.showMonth(months[at - 1]), { "aria-label": this.t("prevMonth"), "data-k": "prev", ...(at <= 0 ? { disabled: "" } : {}) }),
      el("span", { class: "vl-month", "aria-live": "polite" }, this.dates.monthName(this.month)),
      button("›", "vl-nav", () => this.showMonth(months[at + 1]), { "aria-label": this.t("nextMonth"), "data-k": "next", ...(at >= months.length - 1 ? { disabled: "" } : {}) }),
    );
    const weekdays = this.dates.weekdays();
    const table = el("table", { class: "vl-calendar", "aria-label": this.dates.monthName(this.month) });
    table.append(el("thead", {}, el("tr", {}, ...weekdays.map((w) => el("th", { scope: "col", abbr: w.long }, w.short)))));
    const body = el("tbody");
    for (const week of monthWeeks(this.month)) {
      const row = el("tr");
      for (const day of week) {
        const cell = el("td");
        const state = day ? days.get(day) : undefined;
        if (!day) {
          // a day of a neighbouring month stays empty
        } else if (!state) {
          cell.append(el("span", { class: "vl-day vl-day-none" }, String(Number(day.slice(8)))));
        } else {
          const name = state.state === "full" ? `${this.dates.longDay(day)}, ${this.t("full")}` : this.dates.longDay(day);
          const classes = ["vl-day", `vl-day-${state.state}`];
          if (state.block) classes.push(`vl-block-${state.block}`);
          const chosen = state.opens === this.day;
          if (chosen) classes.push("vl-day-chosen");
          const b = button(String(Number(day.slice(8))), classes.join(" "), () => this.chooseDay(state.opens), {
            "aria-label": name,
            "aria-pressed": String(chosen),
            "data-k": `day:${day}`,
            ...(state.state === "full" ? { disabled: "" } : {}),
          });
          cell.append(b);
        }
        row.append(cell);
      }
      body.append(row);
    }
    table.append(body);

    const times = el("div", { class: "vl-times", "aria-labelledby": `${this.id}times` }, el(`h${h + 1}`, { id: `${this.id}times`, class: "vl-subheading" }, this.t("availableTimes")));
    if (!this.day) {
      times.append(el("p", { class: "vl-hint" }, this.t("pickDayHint")));
    } else {
      times.append(el("p", { class: "vl-day-title" }, this.dates.longDay(this.day)));
      const onDay = shown.filter((s) => s.day === this.day);
      if (onDay.length === 0) times.append(el("p", { class: "vl-hint" }, this.t("noTimes")));
      const list = el("ul", { class: "vl-time-list" });
      for (const s of onDay) {
        const text = this.dates.timeText(s, this.t("allDay"));
        const places = this.placesText(s.slot);
        const b = button("", "vl-time", () => {
          if (this.personal) return this.askMove(s.slot);
          this.chooseSlot(s.slot);
          this.render();
          this.focus(`#${this.id}name`);
        }, { "data-k": `slot:${s.slot.id}`, ...(s.slot.available ? {} : { disabled: "" }) });
        // The name read out holds the whole date; the visible text stays short.
        b.replaceChildren(
          el("span", { class: "vl-sr" }, `${this.dates.longDay(s.day)}, `),
          el("span", { class: "vl-time-text" }, text),
          places ? el("span", { class: "vl-sr" }, ", ") : "",
          places ? el("span", { class: "vl-time-places" }, places) : "",
        );
        list.append(el("li", {}, b));
      }
      times.append(list);
    }

    const heading = el(`h${h}`, { id: `${this.id}pick`, class: "vl-heading" }, this.t(this.day ? "chooseTime" : "chooseDate"));
    return el(
      "section",
      { class: "vl-section", "aria-labelledby": `${this.id}pick` },
      heading,
      el("div", { class: "vl-picker" }, el("div", { class: "vl-month-box" }, nav, table), times),
    );
  }

  private showMonth(month: string | undefined): void {
    if (!month) return;
    this.month = month;
    this.render();
  }

  private chooseDay(day: string): void {
    this.day = day;
    this.render();
    this.card.querySelector<HTMLElement>(".vl-time:not(:disabled)")?.scrollIntoView?.({ block: "nearest" });
  }

  /** The chosen date as shown, with its option. */
  private chosen(): { type: TypeOffer; shown: ShownSlot } | null {
    const type = this.type();
    const slot = type?.slots.find((s) => s.id === this.slotID);
    return type && slot ? { type, shown: shownSlot(slot, this.own ? this.zone : null) } : null;
  }

  /** The calendar leaf and the lines that name a date. */
  private summary(shown: ShownSlot, typeName: string, places: string): HTMLElement {
    const leaf = this.dates.leaf(shown.day);
    let time = this.dates.timeText(shown, this.t("allDay"));
    if (this.own && shown.slot.start) time += ` (${zoneLabel(this.zone)})`;
    return el(
      "div",
      { class: "vl-summary" },
      el("div", { class: "vl-leaf", "aria-hidden": "true" }, el("span", { class: "vl-leaf-month" }, leaf.month), el("span", { class: "vl-leaf-day" }, leaf.day), el("span", { class: "vl-leaf-weekday" }, leaf.weekday)),
      el(
        "div",
        { class: "vl-summary-text" },
        el("p", { class: "vl-summary-date" }, this.dates.longDay(shown.day)),
        el("p", { class: "vl-summary-time" }, time),
        typeName ? el("p", { class: "vl-summary-type" }, typeName) : null,
        places ? el("p", { class: "vl-summary-places" }, places) : null,
      ),
    );
  }

  private details(h: number): HTMLElement {
    const c = this.chosen();
    if (!c) return el("div");
    const many = this.counting().length > 1;
    const places = c.type.show_remaining && c.shown.slot.available ? this.placesText(c.shown.slot) : "";
    const summary = this.summary(c.shown, many ? c.type.name : "", places);
    if (!this.single) summary.append(button(this.t("change"), "vl-secondary vl-change", () => this.backToPicker(), { "data-k": "change" }));

    const form = el("form", { class: "vl-details", novalidate: "" }) as HTMLFormElement;
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.submit();
    });
    const field = (name: FieldName, type: string, max: number, autocomplete: string, hint: string) => {
      const id = `${this.id}${name}`;
      const error = this.fieldErrors[name] ?? "";
      const described = [hint ? `${id}-hint` : "", `${id}-error`].filter(Boolean).join(" ");
      const input = el("input", {
        id,
        name,
        type,
        maxlength: String(max),
        autocomplete,
        required: "",
        "aria-required": "true",
        "aria-describedby": described,
        ...(error ? { "aria-invalid": "true" } : {}),
      }) as HTMLInputElement;
      input.value = name === "name" ? this.name : this.email;
      input.addEventListener("input", () => {
        if (name === "name") this.name = input.value;
        else this.email = input.value;
      });
      return el(
        "div",
        { class: `vl-field${error ? " vl-invalid" : ""}` },
        el("label", { class: "vl-label", for: id }, this.t(name), el("span", { class: "vl-required", "aria-hidden": "true" }, " *")),
        input,
        hint ? el("p", { class: "vl-help", id: `${id}-hint` }, hint) : null,
        el("p", { class: "vl-error", id: `${id}-error`, "aria-live": "polite" }, error),
      );
    };
    const fields = el("div", { class: "vl-fields" }, field("name", "text", 100, "name", ""), field("email", "email", 254, "email", this.data!.mail ? this.t("emailHint") : ""));
    const most = c.shown.slot.seats ?? 0;
    if (most > 1) {
      const id = `${this.id}seats`;
      const select = el("select", { id, name: "seats", "aria-describedby": `${id}-hint` }) as HTMLSelectElement;
      for (let n = 1; n <= most; n++) select.append(el("option", { value: String(n) }, String(n)));
      select.value = String(Math.min(this.seats, most));
      select.addEventListener("change", () => (this.seats = Number(select.value)));
      fields.append(el("div", { class: "vl-field" }, el("label", { class: "vl-label", for: id }, this.t("seats")), el("p", { class: "vl-help", id: `${id}-hint` }, this.t("seatsHint")), select));
    }
    // Never seen by people; a program that fills in every field fills this too.
    const trap = el("input", { type: "text", name: "website", tabindex: "-1", autocomplete: "off", class: "vl-trap", "aria-hidden": "true" }) as HTMLInputElement;
    trap.value = this.website;
    trap.addEventListener("input", () => (this.website = trap.value));
    fields.append(el("div", { class: "vl-trap", "aria-hidden": "true" }, trap));

    const submit = el("button", { type: "submit", class: "vl-primary vl-main", "data-k": "book", ...(this.busy ? { disabled: "" } : {}) }, this.busy ? this.t("booking") : this.t(c.type.form ? "next" : "book"));
    const buttons = el("div", { class: "vl-buttons" }, this.single ? null : button(this.t("back"), "vl-secondary", () => this.backToPicker(), { "data-k": "back" }), submit);
    form.append(fields, buttons);
    return el("section", { class: "vl-section", "aria-labelledby": `${this.id}details` }, summary, el(`h${h}`, { id: `${this.id}details`, class: "vl-heading" }, this.t("yourDetails")), form);
  }

  private backToPicker(): void {
    const was = this.slotID;
    this.slotID = "";
    this.error = "";
    this.fieldErrors = {};
    this.render();
    this.focus(`[data-k="slot:${CSS.escape(was)}"], .vl-time:not(:disabled), .vl-day-free`);
  }

  // ---- booking ----

  private async submit(): Promise<void> {
    if (this.busy) return;
    const c = this.chosen();
    if (!c) return;
    this.name = this.name.trim();
    this.email = this.email.trim();
    this.fieldErrors = {};
    this.error = "";
    if (!this.name) this.fieldErrors.name = this.t("required");
    if (!this.email) this.fieldErrors.email = this.t("required");
    else if (!plausibleEmail(this.email)) this.fieldErrors.email = this.t("emailInvalid");
    if (this.fieldErrors.name || this.fieldErrors.email) {
      this.render();
      this.focus(`#${this.id}${this.fieldErrors.name ? "name" : "email"}`);
      return;
    }
    this.event("details", c.type.id);
    if (c.type.form) {
      this.event("form", c.type.id);
      await this.openForm(c.type.form, `type:${c.type.id}`, undefined, (part) => this.bookWithForm(part), () => {
        this.render();
        this.focus(`[data-k="book"]`);
      });
      return;
    }
    await this.book(c.type, c.shown, null);
  }

  /** The booking with the answers of the chosen option's form. */
  private async bookWithForm(part: FormPart): Promise<SubmitOutcome> {
    const c = this.chosen();
    if (!c) return { failed: true, message: this.t("changed") };
    return this.book(c.type, c.shown, part);
  }

  /**
   * Sends the booking and shows its outcome; with a form's answers, what
   * belongs to the form (its field errors, a refusal to read there) is given
   * back to the form instead.
   */
  private async book(type: TypeOffer, shown: ShownSlot, form: FormPart | null): Promise<SubmitOutcome> {
    const d = this.data!;
    const body: Record<string, unknown> = {
      started: d.started,
      type: type.id,
      slot: shown.slot.id,
      name: this.name,
      email: this.email,
      seats: this.seats,
      lang: this.lang,
      website: this.website,
      ctx: this.ctx,
    };
    if (form) body.form = { answers: form.answers, keep: form.keep };
    this.busy = true;
    if (!form) this.render();
    const send = () => this.post(`${this.base}/bookings`, withFiles("booking", body, form?.files));
    // A form filled in quickly can come before the minimum fill time is over.
    const r = form ? await sendPatiently(send) : await send();
    const status = r.status;
    const out = r.data as { code?: string; id?: string; token?: string; ics_url?: string; mailed?: boolean; booking?: BookedDate; errors?: unknown };
    this.busy = false;
    if (status === 201) {
      this.closeForm();
      const booked = out.booking;
      this.result = {
        shown,
        typeName: type.name,
        email: this.email,
        seats: booked?.seats ?? this.seats,
        mailed: !!out.mailed,
        ics: out.ics_url ? this.o.origin + out.ics_url : "",
        meeting: booked?.meeting_url && webLink(booked.meeting_url) ? booked.meeting_url : "",
        link: out.id && out.token ? `${this.o.origin}/b/${out.id}#${out.token}` : "",
      };
      if (out.id && booked) this.o.onBooked?.(out.id, booked);
      this.notice = "";
      this.render();
      this.focus(`#${this.id}booked`);
      return { ok: true };
    }
    const code = out.code ?? "";
    if (form && code === "submission.invalid" && Array.isArray(out.errors) && out.errors.length > 0) {
      return { errors: out.errors as { field: string; message: string }[] };
    }
    const line = this.t(code === "submission.tooFast" ? "tooFast" : status === 429 ? "tooMany" : "loadError");
    const conflict = ["booking.slotTaken", "booking.changed", "submission.startExpired", "submission.startInvalid", "booking.notEnoughSeats", "booking.tooManySeats", "booking.alreadyBooked", "booking.emailInvalid"];
    if (form && !conflict.includes(code)) return { failed: true, message: line };
    // What follows is shown by the page itself, not in the form.
    this.closeForm();
    await this.refused(code, line);
    return { failed: true };
  }

  private async refused(code: string, line: string): Promise<void> {
    const again = (notice: TextKey) => {
      this.slotID = "";
      return this.load(this.t(notice));
    };
    switch (code) {
      case "booking.slotTaken":
        return again("slotTaken");
      case "booking.changed":
        return again("changed");
      case "submission.startExpired":
      case "submission.startInvalid":
        return again("expired");
      case "booking.notEnoughSeats":
      case "booking.tooManySeats":
        return again("notEnoughSeats");
      case "booking.alreadyBooked":
      case "booking.emailInvalid":
        this.fieldErrors.email = this.t(code === "booking.alreadyBooked" ? "alreadyBooked" : "emailInvalid");
        this.render();
        this.focus(`#${this.id}email`);
        return;
    }
    this.error = line;
    this.render();
  }

  // ---- the attached form ----

  /**
   * Opens an attached form below the card; the renderer is loaded the first
   * time. The form stays mounted while it is left with "back", so its answers
   * are there when it is opened again for the same purpose.
   */
  private async openForm(
    form: AttachedForm,
    purpose: string,
    initial: Record<string, Value> | undefined,
    submit: (part: FormPart) => Promise<SubmitOutcome>,
    back: () => void,
  ): Promise<void> {
    if (this.formHost && this.formFor !== purpose) this.closeForm();
    if (!this.formHost) {
      let mountForm: typeof import("../renderer/index").mountForm;
      try {
        ({ mountForm } = await import("../renderer/index"));
      } catch {
        this.error = this.t("loadError");
        this.render();
        return;
      }
      const host = el("div", { class: "vl-form-host" });
      this.root.append(host);
      this.formHost = host;
      this.formFor = purpose;
      mountForm(host, {
        definition: form.definition,
        hidden: {},
        prefill: {},
        theme: this.data?.theme ?? null,
        imageBase: this.o.origin,
        fieldTypes: form.field_types ?? null,
        followRedirect: false,
        live: null,
        initial,
        fileLabels: { replace: this.t("fileReplace"), remove: this.t("fileRemove") },
        onBackFirst: () => {
          this.formOpen = false;
          back();
        },
        callbacks: {
          start: () => {},
          track: () => {},
          step: () => {},
          live: async () => null,
          submit: (_data, s) => submit({ answers: s.answers, keep: s.keep, files: s.files }),
        },
      });
    }
    this.formOpen = true;
    this.error = "";
    this.render();
    const host = this.formHost!;
    host.scrollIntoView?.({ block: "start" });
    host.shadowRoot?.querySelector<HTMLElement>(".vl-field:not([hidden]) :is(input, select, textarea, button)")?.focus({ preventScroll: true });
  }

  private closeForm(): void {
    this.formOpen = false;
    this.formHost?.remove();
    this.formHost = null;
    this.formFor = "";
  }

  /** What the card shows above an open form in booking mode: the chosen date. */
  private formHead(): HTMLElement | null {
    const c = this.chosen();
    if (!c) return null;
    return this.summary(c.shown, c.type.name, "");
  }

  // ---- personal page ----

  private booked(): OwnBooking {
    return this.data!.booking!;
  }

  /** The booking as a date, for the summary. */
  private bookedShown(): ShownSlot {
    const b = this.booked();
    const slot: SlotOffer = { id: b.id, date: b.date, end_date: b.end_date, start: b.start, end: b.end, available: true, from: b.from, to: b.to };
    return shownSlot(slot, this.own ? this.zone : null);
  }

  /** Whether the booking's option offers another date to move to. */
  private movable(): boolean {
    return !!this.data?.can_change && !!this.type()?.slots.some((s) => s.available);
  }

  private personalView(h: number): HTMLElement[] {
    const d = this.data!;
    const b = this.booked();
    const out: HTMLElement[] = [];
    const result = (key: TextKey) => el("p", { class: "vl-result", id: `${this.id}result`, role: "status", tabindex: "-1" }, this.t(key));
    if (b.status !== "booked") {
      out.push(result(this.view === "cancelled" ? (this.mailed ? "cancelledMailed" : "cancelledText") : "isCancelled"));
      return out;
    }
    if (this.view === "moved") out.push(result(this.mailed ? "movedMailed" : "movedText"));
    if (this.view === "formSaved") out.push(result("answersSaved"));
    const places = b.seats > 1 ? this.t("seatsCount", { n: b.seats }) : "";
    const mine = el(
      "section",
      { class: "vl-section", "aria-labelledby": `${this.id}mine` },
      el(`h${h}`, { id: `${this.id}mine`, class: "vl-heading", tabindex: "-1" }, this.t("yourBooking")),
      this.summary(this.bookedShown(), b.type_name, places),
    );
    out.push(mine);
    if (this.formOpen) {
      if (d.own_form?.outdated) out.push(el("p", { class: "vl-notice-box" }, this.t("formChanged")));
      return out;
    }
    const meeting = b.meeting_url && webLink(b.meeting_url) ? b.meeting_url : "";
    if (meeting) mine.append(this.copyField("meeting", this.t("meeting"), meeting, ""));
    if (this.error) out.push(el("p", { class: "vl-send-error", role: "alert" }, this.error));
    const type = this.type();
    if ((this.view === "pick" || this.view === "confirmMove") && type) {
      const pick = this.picker(h, type);
      pick.append(el("div", { class: "vl-buttons" }, button(this.t("back"), "vl-secondary", () => this.toOverview("reschedule"), { "data-k": "pick-back" })));
      out.push(pick);
    } else {
      const actions = el("div", { class: "vl-buttons vl-actions" });
      if (d.can_change) {
        const until = this.dates.instant(d.change_until ?? b.from, this.own ? this.zone : d.timezone);
        if (this.movable()) actions.append(button(this.t("reschedule"), "vl-primary", () => this.startPick(), { "data-k": "reschedule" }));
        if (d.form) actions.append(button(this.t("editAnswers"), "vl-secondary", () => void this.editAnswers(), { "data-k": "edit" }));
        actions.append(button(this.t("cancelBooking"), "vl-secondary", () => this.ask("confirmCancel"), { "data-k": "cancel" }));
        out.push(el("p", { class: "vl-until" }, this.t("changeUntil", { date: until })));
      } else {
        out.push(el("p", { class: "vl-notice-box vl-late" }, d.after_deadline_text || this.t("tooLateText")));
      }
      if (b.ics_url) actions.append(el("a", { class: "vl-button-like vl-secondary", href: this.o.origin + b.ics_url, download: "" }, this.t("addToCalendar")));
      if (actions.childElementCount) out.push(actions);
    }
    if (this.view === "confirmMove") out.push(this.moveDialog());
    if (this.view === "confirmCancel") out.push(this.cancelDialog());
    return out;
  }

  /** A modal question with its yes and back buttons; Escape is back. */
  private dialog(label: HTMLElement, body: HTMLElement | null, yes: HTMLButtonElement, back: () => void): HTMLElement {
    const box = el(
      "dialog",
      { class: "vl-dialog", "aria-labelledby": label.id },
      label,
      body,
      el("div", { class: "vl-buttons" }, button(this.t("back"), "vl-secondary", back, { "data-k": "dialog-back" }), yes),
    );
    box.addEventListener("cancel", (e) => {
      e.preventDefault();
      if (!this.busy) back();
    });
    return box;
  }

  private moveDialog(): HTMLElement {
    const type = this.type();
    const slot = type?.slots.find((s) => s.id === this.slotID);
    const yes = button(this.busy ? this.t("moving") : this.t("moveYes"), "vl-primary vl-main", () => void this.move(), {
      "data-k": "move-yes",
      ...(this.busy ? { disabled: "" } : {}),
    });
    const label = el("h2", { id: `${this.id}ask`, class: "vl-heading" }, this.t("moveTo"));
    const summary = slot ? this.summary(shownSlot(slot, this.own ? this.zone : null), this.booked().type_name, "") : null;
    return this.dialog(label, summary, yes, () => this.leaveMove());
  }

  private cancelDialog(): HTMLElement {
    const yes = button(this.busy ? this.t("cancelling") : this.t("cancelYes"), "vl-primary vl-main vl-danger", () => void this.cancel(), {
      "data-k": "cancel-yes",
      ...(this.busy ? { disabled: "" } : {}),
    });
    const label = el("p", { id: `${this.id}ask`, class: "vl-question" }, this.t("cancelQuestion"));
    return this.dialog(label, null, yes, () => this.toOverview("cancel"));
  }

  private startPick(): void {
    this.view = "pick";
    this.error = "";
    this.notice = "";
    this.day = "";
    this.render();
    this.focus(`#${this.id}pick`);
  }

  private ask(view: View): void {
    this.view = view;
    this.error = "";
    this.render();
  }

  private askMove(slot: SlotOffer): void {
    this.slotID = slot.id;
    this.ask("confirmMove");
  }

  /** Back from the question of a move to the picker, the chosen time focused again. */
  private leaveMove(): void {
    const was = this.slotID;
    this.slotID = "";
    this.view = "pick";
    this.render();
    this.focus(`[data-k="slot:${CSS.escape(was)}"]`);
  }

  /** Back to the overview, the button of `focusKey` focused again. */
  private toOverview(focusKey: string): void {
    this.view = "overview";
    this.slotID = "";
    this.render();
    this.focus(`[data-k="${focusKey}"]`);
  }

  /** Reloads after an action and shows its outcome, which gets the focus. */
  private async after(view: View, notice = ""): Promise<void> {
    this.view = view;
    this.slotID = "";
    this.day = "";
    await this.load(notice);
    if (!this.data) return;
    if (this.card.querySelector(".vl-result")) this.focus(".vl-result");
    else if (view === "pick") this.focus(`#${this.id}pick`);
    else this.focus(`#${this.id}mine`);
  }

  /** What a refused action shows: a changed state is loaded again, the rest is a line of error. */
  private async failedAction(r: Answer): Promise<void> {
    const code = r.data.code ?? "";
    if (code === "booking.tooLate" || code === "booking.cancelled" || code === "booking.formNotEditable" || r.status === 404) {
      return this.after("overview");
    }
    this.view = "overview";
    this.slotID = "";
    this.error = this.t(r.status === 429 ? "tooMany" : "loadError");
    this.render();
    this.focus(".vl-send-error");
  }

  private async move(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.render();
    const r = await this.post(`${this.linkBase}/reschedule`, { token: this.o.booking!.token, slot: this.slotID });
    this.busy = false;
    if (r.status === 200) {
      this.mailed = r.data.mailed === true;
      return this.after("moved");
    }
    const code = r.data.code ?? "";
    if (code === "booking.slotTaken" || code === "booking.changed") return this.after("pick", this.t(code === "booking.slotTaken" ? "slotTaken" : "changed"));
    return this.failedAction(r);
  }

  private async cancel(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.render();
    const r = await this.post(`${this.linkBase}/cancel`, { token: this.o.booking!.token });
    this.busy = false;
    if (r.status === 200) {
      this.mailed = r.data.mailed === true;
      return this.after("cancelled");
    }
    return this.failedAction(r);
  }

  private async editAnswers(): Promise<void> {
    const d = this.data!;
    if (!d.form) return;
    this.view = "overview";
    const own = d.own_form ?? {};
    await this.openForm(d.form, "answers", { ...(own.answers ?? {}), ...(own.files ?? {}) }, (part) => this.saveAnswers(part), () => {
      this.render();
      this.focus(`[data-k="edit"]`);
    });
  }

  private async saveAnswers(part: FormPart): Promise<SubmitOutcome> {
    const body = { token: this.o.booking!.token, form: { answers: part.answers, keep: part.keep } };
    const r = await this.post(`${this.linkBase}/form`, withFiles("booking", body, part.files));
    if (r.status === 200) {
      this.closeForm();
      await this.after("formSaved");
      return { ok: true };
    }
    const code = r.data.code ?? "";
    const errors = r.data.errors;
    if (code === "submission.invalid" && Array.isArray(errors) && errors.length > 0) return { errors: errors as { field: string; message: string }[] };
    if (r.status === 429) return { failed: true, message: this.t("tooMany") };
    if (r.status === 409 || r.status === 404) {
      this.closeForm();
      await this.failedAction(r);
      return { failed: true };
    }
    return { failed: true, message: this.t("loadError") };
  }

  // ---- confirmation ----

  private confirmation(h: number, r: Result): HTMLElement {
    const places = r.seats > 1 ? this.t("seatsCount", { n: r.seats }) : "";
    const box = el(
      "section",
      { class: "vl-section vl-confirmation", "aria-labelledby": `${this.id}booked` },
      el(`h${h}`, { id: `${this.id}booked`, class: "vl-heading vl-booked" }, this.t("bookedTitle")),
      el("p", {}, this.t("bookedText")),
      this.summary(r.shown, r.typeName, places),
    );
    if (r.meeting) box.append(this.copyField("meeting", this.t("meeting"), r.meeting, ""));
    box.append(el("p", { class: "vl-mailed" }, r.mailed ? this.t("mailed", { email: r.email }) : this.t("notMailed")));
    if (r.link) box.append(this.copyField("link", this.t("manageLink"), r.link, this.t("manageLinkHint")));
    const actions = el("div", { class: "vl-buttons vl-actions" });
    if (r.meeting) actions.append(el("a", { class: "vl-button-like vl-primary", href: r.meeting, target: "_blank", rel: "noopener noreferrer" }, this.t("joinMeeting")));
    if (r.ics) actions.append(el("a", { class: "vl-button-like vl-secondary", href: r.ics, download: "" }, this.t("addToCalendar")));
    actions.append(
      button(this.t("bookAnother"), "vl-secondary", () => {
        this.result = null;
        this.slotID = "";
        void this.load().then(() => this.focus(".vl-title"));
      }, { "data-k": "another" }),
    );
    box.append(actions);
    return box;
  }

  private copyField(name: string, label: string, value: string, hint: string): HTMLElement {
    const id = `${this.id}${name}`;
    const input = el("input", { id, type: "text", readonly: "", value, ...(hint ? { "aria-describedby": `${id}-hint` } : {}) }) as HTMLInputElement;
    const copy = button(this.t("copy"), "vl-secondary vl-copy", () => {
      const done = () => {
        copy.textContent = this.t("copied");
        setTimeout(() => (copy.textContent = this.t("copy")), 2000);
      };
      const fallback = () => {
        input.select();
        if (document.execCommand?.("copy")) done();
      };
      if (navigator.clipboard?.writeText) navigator.clipboard.writeText(value).then(done, fallback);
      else fallback();
    }, { "data-k": `copy:${name}`, "aria-describedby": id });
    return el(
      "div",
      { class: "vl-field vl-copy-field" },
      el("label", { class: "vl-label", for: id }, label),
      el("div", { class: "vl-link" }, input, copy),
      hint ? el("p", { class: "vl-help", id: `${id}-hint` }, hint) : null,
    );
  }
}

/** Mounts the booking page of a key into the shadow root of the container and loads it. */
export function mountBooking(container: HTMLElement, options: BookingOptions): Promise<void> {
  return new BookingView(container, options).load();
}
