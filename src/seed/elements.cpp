/*
 * Holds the browser code of two form controls as raw string literals, which C++ treats as plain
 * text. Each script runs in a function of its own, so both can use a name such as STYLE on one
 * page, and it registers its tag unless the tag is taken, because a second define would throw.
 * Data comes in through the value and config setters, which redraw; drawing waits until the
 * element is in the page, when connectedCallback catches up. Choosing a day goes the other way: it
 * stores the new value and sends it in a vl-change event, which the setters do not send.
 */
#include "seed/elements.hpp"

namespace velmora::seed {

// The value is a list of day codes, copied on the way in and out, so a caller that edits its array
// cannot change the element's; a value that is no array becomes an empty list. toggle rebuilds the
// list by filtering DAYS, which gives week order whatever the click order: with wed chosen, a
// click on Mon gives mon, wed. Weekend buttons need config.weekend to be exactly true, but a
// stored sat stays in the value without its button, since toggle filters the full DAYS. It writes
// this._value directly, because the setter would redraw and replace the clicked button.
const std::string_view kWeekdaysScript = R"JS((() => {
  const DAYS = [
    ["mon", "Mon"], ["tue", "Tue"], ["wed", "Wed"], ["thu", "Thu"],
    ["fri", "Fri"], ["sat", "Sat"], ["sun", "Sun"],
  ];
  const STYLE = `
    .days { display: flex; flex-wrap: wrap; gap: 8px; }
    button {
      min-width: 3.2em; padding: 8px 14px; border-radius: 999px; font: inherit; cursor: pointer;
      border: 1px solid var(--vl-border, currentColor); background: var(--vl-input-bg, transparent);
      color: var(--vl-text, inherit);
    }
    button[aria-pressed="true"] {
      background: var(--vl-accent, #2563eb); border-color: var(--vl-accent, #2563eb);
      color: var(--vl-on-accent, #fff);
    }
    button:focus-visible { outline: 3px solid var(--vl-accent, #2563eb); outline-offset: 2px; }
  `;

  class Weekdays extends HTMLElement {
    constructor() {
      super();
      this._value = [];
      this._config = {};
      this.attachShadow({ mode: "open" });
    }
    get value() { return this._value.slice(); }
    set value(v) { this._value = Array.isArray(v) ? v.slice() : []; this.render(); }
    get config() { return this._config; }
    set config(c) { this._config = c || {}; this.render(); }
    connectedCallback() { this.render(); }

    render() {
      if (!this.isConnected) return;
      const days = this._config.weekend === true ? DAYS : DAYS.slice(0, 5);
      const style = document.createElement("style");
      style.textContent = STYLE;
      const group = document.createElement("div");
      group.className = "days";
      group.setAttribute("role", "group");
      group.setAttribute("aria-label", (this.field && this.field.label) || "Weekdays");
      for (const [day, label] of days) {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = label;
        b.dataset.day = day;
        b.setAttribute("aria-pressed", String(this._value.includes(day)));
        b.addEventListener("click", () => this.toggle(b, day));
        group.append(b);
      }
      this.shadowRoot.replaceChildren(style, group);
    }

    // The button changes in place, so focus stays where the visitor is.
    toggle(button, day) {
      const chosen = new Set(this._value);
      if (chosen.has(day)) chosen.delete(day); else chosen.add(day);
      this._value = DAYS.map((d) => d[0]).filter((d) => chosen.has(d));
      button.setAttribute("aria-pressed", String(chosen.has(day)));
      this.dispatchEvent(new CustomEvent("vl-change", { detail: this._value.slice() }));
    }
  }

  if (!customElements.get("vl-weekdays")) customElements.define("vl-weekdays", Weekdays);
})();
)JS";

// The value is one local day as YYYY-MM-DD. earliest is today's midnight plus days_ahead, so 2 on
// a Monday gives Wednesday; validate reads the value at noon, so that Wednesday passes, and text
// in another form gives no message. Weeks start on Monday: lead turns getDay's Sunday-first number
// into blank cells, 0 for a month starting on Monday and 6 for Sunday, and the headings count from
// a date that was a Monday. Day 0 of the next month gives the month's length. Setting value clears
// month, so the sheet opens at the new day; pick redraws everything and must then restore the
// focus.
const std::string_view kCalendarSheetScript = R"JS((() => {
  const STYLE = `
    .sheet { max-width: 340px; color: var(--vl-text, inherit); }
    .head { display: flex; align-items: center; justify-content: space-between; gap: 8px; }
    .head strong { text-transform: capitalize; }
    .grid { display: grid; grid-template-columns: repeat(7, 1fr); gap: 4px; margin-top: 8px; }
    .dow { text-align: center; font-size: .8em; color: var(--vl-muted, inherit); }
    button {
      font: inherit; padding: 6px 0; cursor: pointer; color: var(--vl-text, inherit);
      border: 1px solid var(--vl-border, currentColor); background: var(--vl-input-bg, transparent);
      border-radius: var(--vl-radius, 6px);
    }
    .head button { padding: 4px 10px; }
    button:disabled { cursor: not-allowed; opacity: .45; }
    button[aria-pressed="true"] {
      background: var(--vl-accent, #2563eb); border-color: var(--vl-accent, #2563eb);
      color: var(--vl-on-accent, #fff);
    }
    button:focus-visible { outline: 3px solid var(--vl-accent, #2563eb); outline-offset: 2px; }
  `;
  const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;
  const pad = (n) => String(n).padStart(2, "0");
  const iso = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  const lang = () => document.documentElement.lang || navigator.language || "en";

  class CalendarSheet extends HTMLElement {
    constructor() {
      super();
      this._value = "";
      this._config = {};
      this.mode = "fill";
      this.attachShadow({ mode: "open" });
      this.month = null;
    }
    get value() { return this._value; }
    set value(v) { this._value = typeof v === "string" ? v : ""; this.month = null; this.render(); }
    get config() { return this._config; }
    set config(c) { this._config = c || {}; this.render(); }
    connectedCallback() { this.render(); }

    earliest() {
      const ahead = Number(this._config.days_ahead);
      const d = new Date();
      d.setHours(0, 0, 0, 0);
      d.setDate(d.getDate() + (Number.isFinite(ahead) ? ahead : 0));
      return d;
    }

    validate() {
      const m = DAY.exec(this._value);
      if (!m) return "";
      const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
      return day < this.earliest() ? "Please choose a later day." : "";
    }

    firstMonth() {
      const m = DAY.exec(this._value);
      if (m) return new Date(Number(m[1]), Number(m[2]) - 1, 1);
      const now = new Date();
      return new Date(now.getFullYear(), now.getMonth(), 1);
    }

    move(by) {
      this.month = new Date(this.month.getFullYear(), this.month.getMonth() + by, 1);
      this.render();
    }

    pick(day) {
      this._value = day;
      this.dispatchEvent(new CustomEvent("vl-change", { detail: day }));
      this.render();
      const chosen = this.shadowRoot.querySelector('button[aria-pressed="true"]');
      if (chosen) chosen.focus();
    }

    render() {
      if (!this.isConnected) return;
      if (!this.month) this.month = this.firstMonth();
      const y = this.month.getFullYear();
      const mo = this.month.getMonth();
      const earliest = this.earliest();
      const weekends = this._config.weekends === true;

      const style = document.createElement("style");
      style.textContent = STYLE;
      const sheet = document.createElement("div");
      sheet.className = "sheet";
      sheet.setAttribute("role", "group");
      sheet.setAttribute("aria-label", (this.field && this.field.label) || "Calendar");

      const head = document.createElement("div");
      head.className = "head";
      const prev = document.createElement("button");
      prev.type = "button";
      prev.textContent = "‹";
      prev.setAttribute("aria-label", "Previous month");
      prev.addEventListener("click", () => this.move(-1));
      const next = document.createElement("button");
      next.type = "button";
      next.textContent = "›";
      next.setAttribute("aria-label", "Next month");
      next.addEventListener("click", () => this.move(1));
      const title = document.createElement("strong");
      title.setAttribute("aria-live", "polite");
      title.textContent = new Intl.DateTimeFormat(lang(), { month: "long", year: "numeric" })
        .format(this.month);
      head.append(prev, title, next);

      const grid = document.createElement("div");
      grid.className = "grid";
      const dayName = new Intl.DateTimeFormat(lang(), { weekday: "short" });
      for (let i = 0; i < 7; i++) {
        const dow = document.createElement("span");
        dow.className = "dow";
        dow.setAttribute("aria-hidden", "true");
        dow.textContent = dayName.format(new Date(2024, 0, 1 + i));
        grid.append(dow);
      }
      const lead = (new Date(y, mo, 1).getDay() + 6) % 7;
      for (let i = 0; i < lead; i++) grid.append(document.createElement("span"));
      const long = new Intl.DateTimeFormat(lang(), { dateStyle: "full" });
      const days = new Date(y, mo + 1, 0).getDate();
      for (let d = 1; d <= days; d++) {
        const date = new Date(y, mo, d);
        const value = iso(date);
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = String(d);
        b.setAttribute("aria-label", long.format(date));
        b.setAttribute("aria-pressed", String(value === this._value));
        const weekend = date.getDay() === 0 || date.getDay() === 6;
        b.disabled = this.mode === "edit" || date < earliest || (weekend && !weekends);
        b.addEventListener("click", () => this.pick(value));
        grid.append(b);
      }
      sheet.append(head, grid);
      this.shadowRoot.replaceChildren(style, sheet);
    }
  }

  if (!customElements.get("vl-calendar-sheet")) {
    customElements.define("vl-calendar-sheet", CalendarSheet);
  }
})();
)JS";

}  // namespace velmora::seed
