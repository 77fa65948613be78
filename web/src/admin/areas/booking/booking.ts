// The records of the booking area as the server answers them, and the pure
// rules of its screens: the time zones offered, where a refusal belongs, the
// weekly hours as the editor holds them, and the query of the bookings list.
import { ApiError } from "../../api";
import { formatSlot } from "../../format";

export interface BookingSlot {
  id?: string;
  date: string;
  start?: string;
  end?: string;
  end_date?: string;
  series?: string;
  cancelled?: SlotMark;
}

/** The mark of a cancelled fixed date. */
export interface SlotMark {
  at: number;
  reason?: string;
  by?: string;
}

export interface BookingType {
  id?: string;
  name: string;
  description?: string;
  source: "fixed" | "availability";
  capacity: number;
  show_remaining?: boolean;
  meeting_url?: string;
  max_seats?: number;
  duration?: number;
  interval?: number;
  buffer_before?: number;
  buffer_after?: number;
  form?: number;
  slots: BookingSlot[];
}

export interface TimeWindow {
  start: string;
  end: string;
}

export interface Availability {
  hours: TimeWindow[][];
  exceptions?: { date: string; windows: TimeWindow[] }[];
}

export interface BookingSettings {
  theme?: number;
  min_notice_hours?: number;
  horizon_days?: number;
  availability?: Availability;
  change_until_hours?: number;
  after_deadline_text?: string;
  notify_email?: string;
  retention_days?: number;
  form_editable?: boolean;
}

export interface BookingPage {
  id: number;
  key: string;
  name: string;
  description: string;
  location: string;
  timezone: string;
  lang: string;
  types: BookingType[];
  settings: BookingSettings;
  created_at: number;
  updated_at: number;
  updated_by: string;
  bookings: number;
  feed_token: string;
}

export interface AdminBooking {
  id: string;
  type_id: string;
  slot_id: string;
  date: string;
  start: string;
  end: string;
  end_date?: string;
  starts_at: number;
  ends_at: number;
  status: "booked" | "cancelled";
  name: string;
  email: string;
  submission_id: string;
  seats: number;
  created_at: number;
  /** The number of moves through the personal link. */
  sequence: number;
  created_by: string;
  cancelled_at?: number;
  cancel_reason?: string;
  cancelled_by?: string;
  type_name: string;
  full: boolean;
  delete_at?: number;
}

/** One date of the administrator's offer. */
export interface OfferSlot extends BookingSlot {
  id: string;
  available: boolean;
  remaining?: number;
  seats?: number;
  blocked?: boolean;
  from: number;
  to: number;
}

/** The administrator's offer of one option. */
export interface TypeOffer {
  id: string;
  name: string;
  capacity: number;
  slots: OfferSlot[];
}

export interface BookingDeletion {
  page_id: number;
  name: string;
  booked_at: number;
  deleted_at: number;
  seats: number;
  reason: string;
  deleted_by: string;
}

export const weekdays = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];

/** The most opening windows of one day. */
export const maxWindows = 8;

/** The IANA zones this browser knows, with "UTC" always among them (some browsers leave it out). */
export function timeZones(known: () => string[] = () => Intl.supportedValuesOf("timeZone")): string[] {
  let list: string[] = [];
  try {
    list = known();
  } catch {
    // A browser without the list still offers UTC.
  }
  return list.includes("UTC") ? list : ["UTC", ...list];
}

/**
 * The zone a new date finding or booking page starts in: the browser's own when
 * it is one of the known zones, else UTC.
 */
export function browserZone(known: string[] = timeZones(), own = () => Intl.DateTimeFormat().resolvedOptions().timeZone): string {
  let zone = "";
  try {
    zone = own() ?? "";
  } catch {
    // No zone to read: UTC.
  }
  return known.includes(zone) ? zone : "UTC";
}

/** The weekly hours with all seven days present. */
export function fullWeek(a: Availability | undefined): Availability {
  const hours = Array.from({ length: 7 }, (_, i) => a?.hours?.[i] ?? []);
  return { hours, exceptions: a?.exceptions ?? [] };
}

/**
 * Where a refusal of a save belongs: a page field, an option (by its index),
 * a day of the weekly hours (0 = Monday), an exception (by its date), a
 * setting, or the top of the editor.
 */
export type Place =
  | { kind: "page"; field: "name" | "key" | "description" | "location" | "timezone" | "lang" }
  | { kind: "type"; index: number }
  | { kind: "slot"; index: number; slot: number }
  | { kind: "day"; day: number }
  | { kind: "exception"; date: string }
  | { kind: "setting"; field: keyof BookingSettings }
  | { kind: "top" };

const pageFields: Record<string, "name" | "key" | "description" | "location" | "timezone" | "lang"> = {
  "form.nameRequired": "name",
  "form.nameTooLong": "name",
  "booking.keyInvalid": "key",
  "booking.keyTaken": "key",
  "booking.locationTooLong": "location",
  "booking.timezoneInvalid": "timezone",
  "booking.langInvalid": "lang",
};

const settingFields: Record<string, keyof BookingSettings> = {
  "booking.minNoticeInvalid": "min_notice_hours",
  "booking.horizonInvalid": "horizon_days",
  "booking.changeUntilInvalid": "change_until_hours",
  "booking.retentionInvalid": "retention_days",
  "booking.afterDeadlineTooLong": "after_deadline_text",
  "booking.notifyEmailInvalid": "notify_email",
  "booking.themeUnknown": "theme",
};

/** The place of a refused save's error within the page it tried to save. */
export function placeOf(err: unknown, types: BookingType[]): Place {
  if (!(err instanceof ApiError)) return { kind: "top" };
  const p = (err.params ?? {}) as Record<string, unknown>;
  if (pageFields[err.code]) return { kind: "page", field: pageFields[err.code] };
  if (settingFields[err.code]) return { kind: "setting", field: settingFields[err.code] };
  if (err.code === "booking.hoursInvalid" || err.code === "booking.hoursOverlap" || err.code === "booking.exceptionInvalid") {
    const day = typeof p.day === "string" ? p.day : typeof p.date === "string" ? p.date : "";
    if (/^[0-6]$/.test(day)) return { kind: "day", day: Number(day) };
    if (/^\d{4}-\d{2}-\d{2}$/.test(day)) return { kind: "exception", date: day };
  }
  if (err.code === "booking.descriptionTooLong" && p.name === undefined) return { kind: "page", field: "description" };
  // A date of an option is named by its day, and its start where the refusal gives one.
  if (err.code.startsWith("poll.slot") && typeof p.date === "string") {
    for (const [index, t] of types.entries()) {
      if (t.source === "availability") continue;
      const slot = t.slots.findIndex((s) => s.date === p.date && (typeof p.start !== "string" || (s.start ?? "") === p.start));
      if (slot >= 0) return { kind: "slot", index, slot };
    }
  }
  if (typeof p.name === "string") {
    const index = types.findIndex((t) => t.name.trim() === p.name);
    if (index >= 0) return { kind: "type", index };
  }
  if (typeof p.id === "string") {
    const index = types.findIndex((t) => t.id === p.id);
    if (index >= 0) return { kind: "type", index };
  }
  return { kind: "top" };
}

export interface BookingFilters {
  type: string;
  date: string;
  time: string;
  full: "" | "0" | "1";
  upcoming: "" | "1";
}

export const noFilters: BookingFilters = { type: "", date: "", time: "", full: "", upcoming: "" };

/** The query of the bookings list: only the filters that are set. */
export function bookingsQuery(f: BookingFilters): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(f)) if (v !== "") q.set(k, v);
  const s = q.toString();
  return s === "" ? "" : "?" + s;
}

/** What deleting a page takes with it, said before it goes. */
export function deleteText(page: Pick<BookingPage, "name" | "bookings">, total: number, answered: number): string {
  const parts = [`The booking page “${page.name}” and its public address go.`];
  if (total > 0) {
    parts.push(
      `${total === 1 ? "Its booking is" : `All ${total} bookings are`} deleted` +
        (answered > 0 ? `, with the form answers of ${answered === 1 ? "one booking" : `${answered} bookings`}.` : "."),
    );
    if (page.bookings > 0) parts.push(`${page.bookings} of them ${page.bookings === 1 ? "is" : "are"} still to come; nobody is told.`);
  }
  return parts.join(" ");
}

/** A booking's date as a line: the day, and the times or "all day". */
export function whenText(b: Pick<AdminBooking, "date" | "start" | "end" | "end_date">): string {
  return formatSlot(b);
}

/** The address that calendar programs subscribe to. */
export function feedAddress(origin: string, token: string): string {
  return `${origin}/cal/${token}.ics`;
}

const isoDay = (d: Date) =>
  `${String(d.getFullYear()).padStart(4, "0")}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

/** The period a calendar download offers first: today up to the day before the same day a year on. */
export function calendarPeriod(today: Date): { from: string; to: string } {
  const to = new Date(today.getFullYear() + 1, today.getMonth(), today.getDate() - 1);
  return { from: isoDay(today), to: isoDay(to) };
}

/** The name a downloaded calendar is saved under: the Unicode name the server gives, else its plain one, else the fallback. */
export function calendarFileName(disposition: string | null, fallback: string): string {
  const d = disposition ?? "";
  const unicode = /filename\*=UTF-8''([^;\s]+)/i.exec(d);
  if (unicode) {
    try {
      return decodeURIComponent(unicode[1]);
    } catch {
      // A broken encoding falls back to the plain name.
    }
  }
  const plain = /filename="([^"]+)"/.exec(d);
  return plain ? plain[1] : fallback;
}

/** The longest reason of a cancellation, in characters. */
export const maxReason = 500;

/** The characters of a reason as the server counts them: trimmed, by code point. */
export function reasonLength(reason: string): number {
  return [...reason.trim()].length;
}

export type CancelScope = "one" | "following" | "series";

/**
 * The ids of the option's dates that cancelling the chosen one with the scope
 * takes along, in the option's order: itself, or its series (from the chosen
 * date and time on for "following").
 */
export function cancelTargets(slots: BookingSlot[], scope: CancelScope, chosen: BookingSlot): string[] {
  if (!chosen.series || scope === "one") return chosen.id ? [chosen.id] : [];
  const from = `${chosen.date} ${chosen.start ?? ""}`;
  return slots
    .filter((s) => s.series === chosen.series && s.id && (scope === "series" || `${s.date} ${s.start ?? ""}` >= from))
    .map((s) => s.id!);
}

/** An offered date as one line of a choice: when it is and why it cannot be taken. */
export function offerLabel(s: OfferSlot): string {
  const when = whenText({ date: s.date, start: s.start ?? "", end: s.end ?? "", end_date: s.end_date });
  if (s.blocked) return `${when} (blocked by another booking)`;
  if (!s.available) return `${when} (full)`;
  return s.remaining !== undefined ? `${when} (${s.remaining} free)` : when;
}
