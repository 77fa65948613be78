// What the inbox screens know without React: the records of the inbox routes,
// the query of a list, the answers of a submission as lines of text, and the
// signal that a read state changed, which the count in the navigation listens
// for.

/** A submission as the inbox lists it. */
export interface InboxItem {
  form: { id: number; key: string; name: string; version: number };
  submission: { id: string; status: "complete" | "partial"; created_at: string };
  data: unknown;
  meta: unknown;
  unread: boolean;
}

/** One page of GET /submissions. */
export interface InboxPage {
  total: number;
  limit: number;
  offset: number;
  items: InboxItem[];
  /** The reader's new submissions over all forms. */
  unread: number;
}

/** GET /submissions/unread: the reader's new submissions, in all and by form id. */
export interface UnreadCounts {
  count: number;
  forms: Record<string, number>;
}

export const pageSize = 50;

/** The path of one page of the inbox: all forms (0) or one, everything or only the new ones. */
export function inboxPath(form: number, onlyNew: boolean, offset: number): string {
  const q = new URLSearchParams();
  if (form > 0) q.set("form", String(form));
  if (onlyNew) q.set("unread", "1");
  q.set("limit", String(pageSize));
  if (offset > 0) q.set("offset", String(offset));
  return `/submissions?${q.toString()}`;
}

/** The body that marks every new submission read, of all forms (0) or of one. */
export function markAllBody(form: number): { all: true; form?: number } {
  return form > 0 ? { all: true, form } : { all: true };
}

/** One answer as a line of text: nested answers get dotted keys, lists are joined, a file shows its name. */
export interface AnswerLine {
  key: string;
  text: string;
  url?: string;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function textOf(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (Array.isArray(v)) return v.map(textOf).join(", ");
  if (isObject(v)) {
    if (typeof v.name === "string") return v.name;
    return JSON.stringify(v);
  }
  return String(v);
}

/** The answers of a submission as lines, in the order the server keeps them. */
export function answerLines(data: unknown, prefix = ""): AnswerLine[] {
  if (!isObject(data)) return [];
  const out: AnswerLine[] = [];
  for (const [k, v] of Object.entries(data)) {
    const key = prefix + k;
    if (isObject(v) && typeof v.url === "string") {
      out.push({ key, text: textOf(v) || v.url, url: v.url });
    } else if (isObject(v)) {
      out.push(...answerLines(v, key + "."));
    } else {
      out.push({ key, text: textOf(v) });
    }
  }
  return out;
}

/** A short preview of the answers for the list: the first few non-empty ones. */
export function summary(data: unknown, max = 3): string {
  return answerLines(data)
    .map((l) => l.text.replace(/\s+/g, " ").trim())
    .filter((t) => t !== "")
    .slice(0, max)
    .join(" · ");
}

/** The event that tells the navigation's count to ask again. */
export const inboxChanged = "vl-inbox-changed";

/** Says that read states changed, so that the count beside "Inbox" follows at once. */
export function announceInboxChange(counts?: UnreadCounts) {
  window.dispatchEvent(new CustomEvent<UnreadCounts | undefined>(inboxChanged, { detail: counts }));
}
