// The embed script: draws published forms (and booking pages) of this
// instance into placeholder elements of any other website, without frames.
// It takes the instance's origin from its own script address and sends every
// request there. Placeholders are found when the script runs and whenever the
// page adds more; each is taken once.
import { loadForm, utmOf } from "../connect/formapi";
import { mountBooking as mountBookingPage } from "../pages/bookingPage";

const script = document.currentScript as HTMLScriptElement | null;
const origin = new URL(script?.src || location.href, location.href).origin;
const taken = new WeakSet<Element>();

/** Values of the placeholder's attributes that begin with a prefix, by the rest of the name. */
function attrs(el: Element, prefix: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const a of el.attributes) if (a.name.startsWith(prefix)) out[a.name.slice(prefix.length)] = a.value;
  return out;
}

function fire(el: Element, name: string, detail: Record<string, unknown>): void {
  el.dispatchEvent(new CustomEvent(name, { detail, bubbles: true }));
}

function mount(el: HTMLElement, key?: string): void {
  const formKey = key ?? el.getAttribute("data-velmora") ?? "";
  taken.add(el);
  const utm = utmOf(new URLSearchParams(location.search));
  for (const [name, v] of Object.entries(attrs(el, "data-utm-"))) utm[`utm_${name}`] = v;
  void loadForm(el, {
    origin,
    key: formKey,
    site: location.hostname,
    utm,
    hiddenGiven: attrs(el, "data-hidden-"),
    prefillGiven: attrs(el, "data-prefill-"),
    followRedirect: el.getAttribute("data-redirect") !== "false",
    unavailable: "This form is not available.",
    unreachable: "The form could not be loaded.",
    onLoaded: (data) => fire(el, "velmora:ready", { key: data.key, name: data.name }),
    onSubmitted: () => fire(el, "velmora:submitted", { key: formKey }),
  });
}

function mountBooking(el: HTMLElement, key?: string): void {
  const pageKey = key ?? el.getAttribute("data-velmora-booking") ?? "";
  taken.add(el);
  void mountBookingPage(el, {
    origin,
    key: pageKey,
    hosted: false,
    onReady: (data) => fire(el, "velmora:ready", { booking: pageKey, name: data.name }),
    onBooked: (id, b) =>
      fire(el, "velmora:booked", { booking: pageKey, id, type: b.type, date: b.date, start: b.start, end: b.end, seats: b.seats }),
  });
}

function scan(root: ParentNode): void {
  for (const el of root.querySelectorAll<HTMLElement>("[data-velmora], [data-velmora-booking]")) {
    if (taken.has(el)) continue;
    if (el.hasAttribute("data-velmora")) mount(el);
    else mountBooking(el);
  }
}

function start(): void {
  scan(document);
  new MutationObserver((changes) => {
    for (const c of changes) {
      for (const node of c.addedNodes) {
        if (!(node instanceof HTMLElement)) continue;
        if (!taken.has(node) && node.matches("[data-velmora], [data-velmora-booking]")) {
          if (node.hasAttribute("data-velmora")) mount(node);
          else mountBooking(node);
        }
        scan(node);
      }
    }
  }).observe(document.documentElement, { childList: true, subtree: true });
}

declare global {
  interface Window {
    Velmora?: {
      mount(el: HTMLElement, key?: string): void;
      mountBooking(el: HTMLElement, key?: string): void;
      origin: string;
    };
  }
}

if (!window.Velmora) {
  window.Velmora = { mount, mountBooking, origin };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
