// What the submissions screens know without React: the records the server
// answers with, the filter of a form's list as it stands in the address, and
// the answers of a submission laid out in the order and with the labels of the
// form version it was sent with.

/** A submission as the lists answer it (the payload that workflows also receive). */
export interface SubmissionPayload {
  form: { key: string; version: number; id?: number };
  submission: { id: string; status: string; created_at: string };
  data: Record<string, unknown> | null;
  meta: SubmissionMeta | null;
}

export interface SubmissionMeta {
  hidden?: Record<string, unknown>;
  utm?: Record<string, string>;
  page?: string | null;
  end?: string | null;
  [other: string]: unknown;
}

/** An uploaded file of a submission. */
export interface SubmissionFile {
  id: string;
  key: string;
  name: string;
  size: number;
  type: string;
  url: string;
}

/** One submission as GET /submissions/{sid} answers it. */
export interface SubmissionDetail extends SubmissionPayload {
  files: SubmissionFile[];
}

export interface SubmissionPage {
  total: number;
  limit: number;
  offset: number;
  items: SubmissionPayload[];
}

export interface Deletion {
  submission_id: string;
  submitted_at: number;
  deleted_at: number;
  reason: string;
  deleted_by: string;
}

export interface DeletionPage {
  total: number;
  items: Deletion[];
}

/** The most submissions the server deletes in one request. */
export const maxDeleteIDs = 1000;

/** The rows of one page of the list. */
export const pageSize = 50;

/** The filter of a form's list: search text, status, first and last day (UTC), and the page's first row. */
export interface ListFilter {
  q: string;
  status: "" | "complete" | "partial";
  from: string;
  to: string;
  offset: number;
}

export const emptyFilter: ListFilter = { q: "", status: "", from: "", to: "", offset: 0 };

/** The filter an address's query names; what cannot be read is no filter. */
export function listFilterOf(query: string): ListFilter {
  const p = new URLSearchParams(query);
  const status = p.get("status");
  const offset = p.get("offset") ?? "";
  return {
    q: p.get("q") ?? "",
    status: status === "complete" || status === "partial" ? status : "",
    from: p.get("from") ?? "",
    to: p.get("to") ?? "",
    offset: /^\d{1,9}$/.test(offset) ? Number(offset) : 0,
  };
}

/** The query of a filter, for the address and for the server alike; empty parts are left out. */
export function listQuery(f: ListFilter): string {
  const p = new URLSearchParams();
  if (f.q.trim() !== "") p.set("q", f.q.trim());
  if (f.status !== "") p.set("status", f.status);
  if (f.from !== "") p.set("from", f.from);
  if (f.to !== "") p.set("to", f.to);
  if (f.offset > 0) p.set("offset", String(f.offset));
  return p.toString();
}

/** "Showing 51–100 of 230", or the words for an empty list. */
export function rangeText(page: { total: number; offset: number; items: unknown[] }): string {
  if (page.items.length === 0) return page.total === 0 ? "No submissions" : `None past ${page.total}`;
  return `${page.offset + 1}–${page.offset + page.items.length} of ${page.total}`;
}

/** The parts of a definition these screens read. */
export interface DefinitionField {
  id: string;
  type: string;
  key?: string;
  label?: string;
  options?: { value: string; label?: string }[];
}

interface DefinitionStep {
  id: string;
  fields?: DefinitionField[];
}

/** The fields of a definition that hold answers, in step and field order: no text blocks, no hidden values, none without a key. */
export function answerFields(definition: unknown): DefinitionField[] {
  const steps = (definition as { steps?: DefinitionStep[] } | null)?.steps ?? [];
  return steps.flatMap((s) => (s.fields ?? []).filter((f) => f.key && f.type !== "html" && f.type !== "hidden"));
}

/** One answer as the detail shows it. */
export interface AnswerRow {
  key: string;
  label: string;
  value: unknown;
  file: boolean;
  field?: DefinitionField;
}

/** The value under a dotted key of stored data, or undefined. */
export function valueAt(data: Record<string, unknown>, key: string): unknown {
  let at: unknown = data;
  for (const part of key.split(".")) {
    if (at === null || typeof at !== "object" || Array.isArray(at)) return undefined;
    at = (at as Record<string, unknown>)[part];
  }
  return at;
}

/**
 * The answers of a submission in the form's field order with their labels;
 * hidden fields and pure text blocks are left out (hidden values are meta
 * data). Answers under keys the definition does not know follow at the end
 * under their keys, so nothing stored goes unseen.
 */
export function answerRows(definition: unknown, data: Record<string, unknown> | null): AnswerRow[] {
  const rows: AnswerRow[] = [];
  const seen = new Set<string>();
  for (const f of answerFields(definition)) {
    const key = f.key!;
    seen.add(key.split(".")[0]);
    rows.push({
      key,
      label: f.label?.trim() || key,
      value: data ? valueAt(data, key) : undefined,
      file: f.type === "file",
      field: f,
    });
  }
  for (const [key, value] of Object.entries(data ?? {})) {
    if (!seen.has(key)) rows.push({ key, label: key, value, file: false });
  }
  return rows;
}

/** A column of a form's list of submissions: one answer key, headed by its field's label. */
export interface AnswerColumn {
  key: string;
  label: string;
  field: DefinitionField;
}

/**
 * The answer columns of a form's list from its definitions, newest first: the
 * newest version's fields in form order, then keys that only older versions
 * had, version by version, as the CSV export orders its columns.
 */
export function answerColumns(definitions: unknown[]): AnswerColumn[] {
  const cols: AnswerColumn[] = [];
  const seen = new Set<string>();
  for (const d of definitions) {
    for (const f of answerFields(d)) {
      if (seen.has(f.key!)) continue;
      seen.add(f.key!);
      cols.push({ key: f.key!, label: f.label?.trim() || f.key!, field: f });
    }
  }
  return cols;
}

/** How many answer columns the list shows until the reader picks others. */
export const defaultColumnCount = 4;

/** The answer columns shown: the picked ones in the form's order, or the first few while none were picked. */
export function shownColumns(columns: AnswerColumn[], picked: string[] | null): AnswerColumn[] {
  if (picked === null) return columns.slice(0, defaultColumnCount);
  const on = new Set(picked);
  return columns.filter((c) => on.has(c.key));
}

/** A stored choice of columns, or null when there is none that can be read. */
export function pickedColumnsOf(stored: string | null): string[] | null {
  if (stored === null) return null;
  try {
    const v: unknown = JSON.parse(stored);
    return Array.isArray(v) && v.every((x) => typeof x === "string") ? v : null;
  } catch {
    return null;
  }
}

/** The option label of a choice, or the value itself when the field does not list it. */
function optionLabel(field: DefinitionField | undefined, v: unknown): unknown {
  if (!field?.options || typeof v !== "string") return v;
  const o = field.options.find((x) => x.value === v);
  return o ? o.label?.trim() || o.value : v;
}

/** An answer as text: choices by their option label, lists joined by commas, yes and no for booleans, "—" for nothing. */
export function answerText(v: unknown, field?: DefinitionField): string {
  if (v === undefined || v === null || v === "") return "—";
  if (typeof v === "boolean") return v ? "Yes" : "No";
  if (Array.isArray(v)) return v.length === 0 ? "—" : v.map((x) => answerText(optionLabel(field, x))).join(", ");
  if (typeof v === "object") {
    const file = v as { name?: unknown };
    if (typeof file.name === "string") return file.name;
    return JSON.stringify(v);
  }
  return String(optionLabel(field, v));
}

/** A submission's answers in one line for the list: the first few non-empty ones. */
export function summary(data: Record<string, unknown> | null, max = 3): string {
  const parts: string[] = [];
  const walk = (v: unknown) => {
    if (parts.length >= max) return;
    if (v !== null && typeof v === "object" && !Array.isArray(v) && typeof (v as { name?: unknown }).name !== "string") {
      for (const x of Object.values(v as Record<string, unknown>)) walk(x);
      return;
    }
    const t = answerText(v);
    if (t !== "—") parts.push(t);
  };
  walk(data ?? {});
  return parts.join(" · ");
}

/** The first few non-empty answers of rows in one line, for a list's preview. */
export function rowsPreview(rows: AnswerRow[], max = 3): string {
  return rows
    .map((r) => answerText(r.value, r.field).replace(/\s+/g, " ").trim())
    .filter((t) => t !== "—" && t !== "")
    .slice(0, max)
    .join(" · ");
}

/**
 * Keeps the definitions of published versions that a screen has read, so each
 * is asked for once; a version that cannot be read counts as none, and the
 * answers are then shown under their keys.
 */
export class Definitions {
  private readonly known = new Map<string, Promise<unknown>>();

  constructor(private readonly read: (formId: number, version: number) => Promise<{ definition?: unknown }>) {}

  of(formId: number, version: number): Promise<unknown> {
    if (version <= 0) return Promise.resolve(null);
    const key = `${formId}:${version}`;
    let p = this.known.get(key);
    if (!p) {
      p = this.read(formId, version).then(
        (v) => v.definition ?? null,
        () => {
          this.known.delete(key);
          return null;
        },
      );
      this.known.set(key, p);
    }
    return p;
  }
}

/**
 * The address of an uploaded file of this submission, given as an answer's
 * "url", or null. Answers are the visitor's: a text field keyed "cv.url" looks
 * just like a file answer, so only the path of this instance's file route for
 * this very submission is taken, and always on this instance, whatever host
 * the text names.
 */
export function ownFilePath(url: unknown, sid: string): string | null {
  if (typeof url !== "string" || !/^s_[a-z2-7]{16}$/.test(sid)) return null;
  const m = /^(?:https?:\/\/[^/?#\s]+)?\/api\/v1\/submissions\/(s_[a-z2-7]{16})\/files\/(f_[a-z2-7]{16})$/.exec(url);
  return m && m[1] === sid ? `/api/v1/submissions/${sid}/files/${m[2]}` : null;
}

/** A size in bytes in words ("1.2 MB"). */
export function sizeText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

/** Whether a file can be shown inline as a picture. */
export function isImage(f: SubmissionFile): boolean {
  return /^image\/(png|jpeg|gif|webp)$/.test(f.type);
}

/** The reasons of the deletion log in words. */
export const reasonLabels: Record<string, string> = {
  manual: "Deleted by hand",
  retention: "Retention period over",
  discarded: "Ending that keeps nothing",
};
