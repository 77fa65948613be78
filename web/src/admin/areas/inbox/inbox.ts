// What the inbox screens know without React: the records of the inbox routes,
// the query of a list, and the signal that a read state changed, which the
// count in the navigation and the inbox's own header listen for.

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

/** The event that tells the navigation's count to ask again. */
export const inboxChanged = "vl-inbox-changed";

/** Says that read states changed, so that the count beside "Inbox" follows at once. */
export function announceInboxChange(counts?: UnreadCounts) {
  window.dispatchEvent(new CustomEvent<UnreadCounts | undefined>(inboxChanged, { detail: counts }));
}
