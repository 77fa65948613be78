// What the forms screens know of a form without React: the records the server
// answers with, the state a form is in, the plain-words texts of the problems
// that block publishing and where in the form each one is, and which field of
// the settings a refusal belongs to.
import { ApiError } from "../../api";
import { plural } from "../../components/plural";

/** One thing that blocks publishing; field, step and end name where it is. */
export interface Problem {
  code: string;
  error: string;
  field?: string;
  step?: string;
  end?: string;
  params?: Record<string, unknown>;
}

/** A form as GET /forms/{id} answers it: the draft with its change stamp (Unix ms) and its problems. */
export interface FormResponse {
  id: number;
  key: string;
  name: string;
  draft?: unknown;
  draft_updated_at: number;
  draft_updated_by: string;
  version: number;
  published_at: number;
  changed: boolean;
  created_at: number;
  retention_days: number;
  partial_retention_days: number;
  submissions: number;
  problems: Problem[];
}

/** A row of GET /forms: the form without its draft, with what the list shows of it. */
export interface FormListItem extends Omit<FormResponse, "draft" | "problems"> {
  fields: number;
  partial: boolean;
  usage: string;
}

/** A published version; the list leaves the definition out. */
export interface FormVersion {
  version: number;
  definition?: unknown;
  published_at: number;
  published_by: string;
}

/** The longest retention period the server accepts, in days. */
export const maxRetentionDays = 3650;

export type FormState = "draft" | "published" | "changed";

/**
 * A form that was never published is a draft; a published one is "changed"
 * while its draft differs from the latest version (the server decides that).
 */
export function formState(f: { version: number; changed: boolean }): FormState {
  if (f.version === 0) return "draft";
  return f.changed ? "changed" : "published";
}

export const stateLabels: Record<FormState, string> = {
  draft: "Draft",
  published: "Published",
  changed: "Unpublished changes",
};

/** The usages a form can have, in the words of the screens. */
export const usageLabels: Record<string, string> = {
  "": "Form",
  poll: "Date findings and bookings",
};

export function usageLabel(usage: string): string {
  return usageLabels[usage] ?? usage;
}

/** What the question before deleting a form says goes with it. */
export function deleteText(f: { submissions: number; version: number }): string {
  const parts = [
    f.submissions > 0
      ? `its ${plural(f.submissions, "submission", "submissions")} and the files uploaded with ${f.submissions === 1 ? "it" : "them"}`
      : "its submissions and their files (it has none yet)",
  ];
  if (f.version > 0) parts.push(`its ${plural(f.version, "published version", "published versions")}`);
  parts.push("its statistics");
  const list = parts.length === 1 ? parts[0] : `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}`;
  return `Deleting the form also deletes ${list}. Its public address stops working. This cannot be undone.`;
}

const operatorWords: Record<string, string> = {
  eq: "is",
  neq: "is not",
  contains: "contains",
  not_contains: "does not contain",
  gt: "is greater than",
  lt: "is less than",
  empty: "is empty",
  not_empty: "is not empty",
};

function param(p: Problem, name: string): string {
  const v = p.params?.[name];
  return v === undefined || v === null ? "" : String(v);
}

/** “label”, or what stands for a field or an ending whose label or name is empty. */
function named(label: string, what = "field"): string {
  return label === "" ? `without a ${what === "field" ? "label" : "name"}` : `“${label}”`;
}

function capitalise(s: string): string {
  return s.charAt(0).toUpperCase() + s.slice(1);
}

function sentence(s: string): string {
  const t = capitalise(s);
  return /[.!?]$/.test(t) ? t : t + ".";
}

const problemTexts: Record<string, (p: Problem) => string> = {
  "form.singleOneQuestion": (p) =>
    `The field ${named(param(p, "label"))} is a second question on its step, but this layout shows one question per screen.`,
  "form.keyRequired": (p) =>
    `The field ${named(param(p, "label"))} has no key, the name its answer gets in the submission data.`,
  "form.keyInvalid": (p) =>
    `The key “${param(p, "key")}” is not allowed: it starts with a letter or “_”, holds only letters, digits, “_” and “-” (parts may be joined by dots), and has at most 64 characters.`,
  "form.keyDuplicate": (p) => `The key “${param(p, "key")}” is used by two fields; each field needs a key of its own.`,
  "form.optionsRequired": (p) => `The choice field ${named(param(p, "label"))} has no options.`,
  "form.optionValueRequired": (p) =>
    param(p, "option") === "" ? "An option has no value." : `The option “${param(p, "option")}” has no value.`,
  "form.optionValueDuplicate": (p) => `Two options of the same field have the value “${param(p, "value")}”.`,
  "form.rangeInvalid": (p) => {
    const f = named(param(p, "label"));
    if (p.error.includes("length")) return `The field ${f} has a minimum length larger than its maximum length.`;
    if (p.error.includes("date")) return `The field ${f} has an earliest date after its latest date.`;
    return `The field ${f} has a minimum larger than its maximum.`;
  },
  "form.patternInvalid": (p) => `The pattern of the field ${named(param(p, "label"))} is not a valid regular expression.`,
  "form.keyConflict": (p) =>
    `The key “${param(p, "key")}” clashes with “${param(p, "other")}”: a key with a dot puts its answer inside the key before the dot.`,
  "form.fieldsRequired": () => "The form has no fields yet. Add at least one.",
  "form.logicFieldMissing": () => "A condition refers to a field that no longer exists.",
  "form.logicFieldNoValue": () => "A condition refers to an HTML block, which has no answer to compare.",
  "form.logicFieldOrder": (p) =>
    `A condition refers to the field ${named(param(p, "label"))}, which is not answered before it; conditions may only use earlier answers.`,
  "form.logicOpInvalid": (p) => {
    const op = param(p, "op");
    return `A condition uses “${operatorWords[op] ?? op}” on the field ${named(param(p, "label"))}, which does not fit its type.`;
  },
  "form.jumpEndMissing": () => "A jump leads to an ending that no longer exists.",
  "form.jumpTargetMissing": () => "A jump leads to a step that no longer exists.",
  "form.jumpBackwards": () => "A jump leads back to this step or an earlier one; jumps may only lead forward.",
  "form.thanksURLInvalid": () => "The thank-you page redirects, but its address does not start with https:// or http://.",
  "form.pollDiscardEnd": (p) =>
    `The ending ${named(param(p, "name"), "ending")} discards the submission, which forms used in date findings and bookings may not do.`,
  "form.endURLInvalid": (p) =>
    `The ending ${named(param(p, "name"), "ending")} redirects, but its address does not start with https:// or http://.`,
  "form.customTypeMissing": (p) =>
    `The field ${named(param(p, "label"))} uses the field type “${param(p, "type")}”, which does not exist (anymore).`,
  "form.customValueTypeChanged": (p) =>
    `The field ${named(param(p, "label"))} uses a field type whose kind of value has changed. Remove the field and add it again.`,
};

/** A problem in plain words; a code this version does not know shows the server's message. */
export function problemText(p: Problem): string {
  const t = problemTexts[p.code];
  if (t) return t(p);
  return p.error === "" ? p.code : sentence(p.error);
}

interface DraftField {
  id?: unknown;
  type?: unknown;
  key?: unknown;
  label?: unknown;
}
interface DraftStep {
  id?: unknown;
  name?: unknown;
  fields?: unknown;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

function record(v: unknown): Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

/**
 * Where in the draft a problem is, for a person: "Step 2 “Contact” · field
 * “E-mail”", "Ending “Sorry”", "Thank-you page"; "" for the form as a whole.
 * Ids that the draft no longer holds are left out.
 */
export function problemPlace(p: Problem, draft: unknown): string {
  const d = record(draft);
  const steps = list(d.steps).map(record) as DraftStep[];
  const parts: string[] = [];
  if (p.step) {
    const i = steps.findIndex((s) => s.id === p.step);
    if (i >= 0) {
      const name = text(steps[i].name);
      parts.push(name === "" ? `Step ${i + 1}` : `Step ${i + 1} “${name}”`);
    }
  }
  if (p.field) {
    for (const s of steps) {
      const f = (list(s.fields).map(record) as DraftField[]).find((x) => x.id === p.field);
      if (!f) continue;
      const label = text(f.label).trim();
      const key = text(f.key);
      if (label !== "") parts.push(`field “${label.length > 60 ? label.slice(0, 59) + "…" : label}”`);
      else if (key !== "") parts.push(`field with the key “${key}”`);
      else parts.push(`${text(f.type) || "unnamed"} field`);
      break;
    }
  }
  if (p.end) {
    const e = list(d.ends).map(record).find((x) => x.id === p.end);
    if (e) parts.push(text(e.name) === "" ? `ending “${p.end}”` : `ending “${text(e.name)}”`);
  }
  if (parts.length === 0 && p.code === "form.thanksURLInvalid") parts.push("thank-you page");
  return capitalise(parts.join(" · "));
}

/** The problems of a refused publish; null for any other error. */
export function refusedProblems(err: unknown): Problem[] | null {
  if (!(err instanceof ApiError) || err.status !== 422 || err.code !== "form.hasProblems") return null;
  return list(record(err.body).problems) as Problem[];
}

/** The fields of the settings, as the screen names them. */
export type SettingsField = "name" | "key" | "usage" | "retention" | "partial";

/** A value that the screen refuses before sending it, shown at its field. */
export class FieldError extends Error {
  constructor(
    readonly field: SettingsField,
    message: string,
  ) {
    super(message);
    this.name = "FieldError";
  }
}

/**
 * The settings field that a refusal belongs to, or null when it belongs to none.
 * The server names no field for a retention period out of range, so it goes to
 * the first of the two sent values that lies outside the range it gives.
 */
export function settingsFieldOf(err: unknown, sent: { retention?: number; partial?: number }): SettingsField | null {
  if (err instanceof FieldError) return err.field;
  if (!(err instanceof ApiError)) return null;
  switch (err.code) {
    case "form.nameRequired":
    case "form.nameTooLong":
      return "name";
    case "form.formKeyInvalid":
    case "form.keyTaken":
      return "key";
    case "form.retentionInvalid": {
      const max = typeof err.params.max === "number" ? err.params.max : maxRetentionDays;
      const out = (n?: number) => n !== undefined && (n < 0 || n > max);
      if (out(sent.retention)) return "retention";
      return out(sent.partial) ? "partial" : "retention";
    }
    case "form.usageInvalid":
      return "usage";
  }
  return null;
}

/** A number of days as typed; throws a FieldError for what is not a whole number. */
export function readDays(field: SettingsField, typed: string): number {
  const t = typed.trim();
  if (!/^-?\d+$/.test(t)) throw new FieldError(field, "Enter a whole number of days (0 keeps them without limit).");
  return Number(t);
}

/** The draft as the JSON view shows it. */
export function draftText(draft: unknown): string {
  return draft === undefined ? "" : JSON.stringify(draft, null, 2);
}

/** The definition in the JSON view, read before it is sent; throws with a message for a text that is no JSON object. */
export function readDraft(typed: string): Record<string, unknown> {
  let value: unknown;
  try {
    value = JSON.parse(typed);
  } catch (e) {
    throw new Error(`This is not valid JSON: ${e instanceof Error ? e.message : String(e)}`);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw new Error("The definition must be a JSON object, with “settings”, “steps” and “thanks”.");
  }
  return value as Record<string, unknown>;
}

/** The usage that a draft's settings give ("" for an ordinary form). */
export function draftUsage(draft: unknown): string {
  return text(record(record(draft).settings).usage);
}

/** A copy of the draft whose settings carry the given usage; an ordinary form leaves the member out. */
export function withUsage(draft: unknown, usage: string): Record<string, unknown> {
  const d = { ...record(draft) };
  const settings = { ...record(d.settings) };
  if (usage === "") delete settings.usage;
  else settings.usage = usage;
  d.settings = settings;
  return d;
}
