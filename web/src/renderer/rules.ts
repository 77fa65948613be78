// The rules of a form that the browser repeats before the server judges an
// answer: conditions, where a step leads, which fields are active, the values
// fields start with, how values are normalised and checked, and the visitor
// texts. Every comparison is spelled out exactly as the server makes it (text
// forms of numbers, number reading, letter case, white space), because a page
// that disagrees with the server shows a visitor the wrong step.
import { defaultTexts } from "./texts";

export type Value = unknown;
export type TextMap = Record<string, string>;

export interface Rule {
  field: string;
  op: string;
  value?: Value;
}
export interface Condition {
  match?: string;
  rules?: Rule[];
}
export interface Jump {
  if?: Condition;
  to: string;
}
export interface Option {
  value: string;
  label?: string;
  image?: number;
}
export interface Field {
  id: string;
  type: string;
  key?: string;
  label?: string;
  help?: string;
  placeholder?: string;
  required?: boolean;
  default?: Value;
  options?: Option[];
  display?: string;
  min?: number;
  max?: number;
  step?: number;
  min_date?: string;
  max_date?: string;
  min_length?: number;
  max_length?: number;
  pattern?: string;
  accept?: string;
  max_size_mb?: number;
  html?: string;
  messages?: TextMap;
  show_if?: Condition;
  prefill?: string;
  custom?: string;
  value_type?: string;
  config?: Record<string, unknown>;
}
export interface Step {
  id: string;
  name?: string;
  title?: string;
  texts?: TextMap;
  show_if?: Condition;
  jumps?: Jump[];
  fields: Field[];
}
export interface Thanks {
  mode?: string;
  title?: string;
  text?: string;
  url?: string;
}
export interface End extends Thanks {
  id: string;
  name?: string;
  discard?: boolean;
}
export interface Settings {
  layout?: string;
  theme?: number;
  partial?: boolean;
  resume_device?: boolean;
  resume_link?: boolean;
  max_submissions?: number;
  show_remaining?: boolean;
  texts?: TextMap;
  usage?: string;
}
export interface Definition {
  settings?: Settings;
  steps: Step[];
  thanks?: Thanks;
  ends?: End[];
}

/** Answers by field id; an absent entry (or undefined/null) is no answer. */
export type Answers = Map<string, Value>;

/** A file chosen for a file field, as the checks see it. */
export interface FileValue {
  name: string;
  size: number;
  type: string;
  file?: File;
}

export const textLikeTypes = ["text", "textarea", "email", "tel", "url"];
export const emailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const telPattern = /^\+?[0-9 ()/.-]{5,}$/;
const datePattern = /^\d{4}-\d{2}-\d{2}$/;

// ---- texts, white space and letter case ----

// Unicode White_Space: what the server trims (not the same set as String.trim).
const space = "\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const trimRE = new RegExp(`^[${space}]+|[${space}]+$`, "g");

export function trimSpace(s: string): string {
  return s.replace(trimRE, "");
}

// Simple case folding, one code point at a time: a mapping that would turn
// one character into several (as "ß" to "SS") is not applied.
function foldChar(c: string): string {
  const up = c.toUpperCase();
  const base = [...up].length === 1 ? up : c;
  const low = base.toLowerCase();
  return [...low].length === 1 ? low : c;
}

export function fold(s: string): string {
  let out = "";
  for (const c of s) out += foldChar(c);
  return out;
}

function lower(s: string): string {
  let out = "";
  for (const c of s) {
    const low = c.toLowerCase();
    out += [...low].length === 1 ? low : c;
  }
  return out;
}

/** Length in characters (code points), as limits count. */
export function charCount(s: string): number {
  let n = 0;
  for (const _ of s) n++;
  return n;
}

// ---- values ----

export function isEmptyAnswer(v: Value): boolean {
  if (v === undefined || v === null) return true;
  if (typeof v === "string") return trimSpace(v) === "";
  if (Array.isArray(v)) return v.length === 0;
  return false;
}

function parseHex(rest: string): number | undefined {
  const m = /^0[xX]([0-9a-fA-F]*)(?:\.([0-9a-fA-F]*))?[pP]([+-]?\d+)$/.exec(rest);
  if (!m || (m[1] + (m[2] ?? "")).length === 0) return undefined;
  const digits = m[1] + (m[2] ?? "");
  let mant = 0;
  for (const d of digits) mant = mant * 16 + parseInt(d, 16);
  return mant * Math.pow(2, Number(m[3]) - 4 * (m[2] ?? "").length);
}

/**
 * Reads a trimmed text as a number: decimal and hexadecimal notation, "inf",
 * "infinity" and "nan" in any letter case. A text too large for a double is
 * no number.
 */
export function parseNumber(s: string): number | undefined {
  if (s === "") return undefined;
  const sign = s[0] === "+" || s[0] === "-";
  const rest = sign ? s.slice(1) : s;
  const word = rest.toLowerCase();
  if (word === "inf" || word === "infinity") return s[0] === "-" ? -Infinity : Infinity;
  if (!sign && word === "nan") return NaN;
  let d: number | undefined;
  if (/^0[xX]/.test(rest)) {
    d = parseHex(rest);
    if (d !== undefined && s[0] === "-") d = -d;
  } else if (/^(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/.test(rest)) {
    d = Number(s);
  }
  if (d === undefined || !Number.isFinite(d)) return undefined;
  return d;
}

/** The number a value stands for: numbers, and texts with a first comma read as a point. */
export function numberOf(v: Value): number | undefined {
  if (typeof v === "number") return v;
  if (typeof v !== "string") return undefined;
  return parseNumber(trimSpace(v).replace(",", "."));
}

function floatText(d: number): string {
  if (Number.isNaN(d)) return "NaN";
  if (!Number.isFinite(d)) return d > 0 ? "+Inf" : "-Inf";
  if (Object.is(d, -0)) return "-0";
  const sci = d.toExponential();
  const [mant, expText] = sci.split("e");
  const exp = Number(expText);
  if (exp < -4 || exp >= 6) {
    const digits = String(Math.abs(exp)).padStart(2, "0");
    return `${mant}e${exp < 0 ? "-" : "+"}${digits}`;
  }
  return String(d);
}

/** The text form of a value, as comparisons and hidden defaults use it. */
export function textForm(v: Value): string {
  if (v === undefined || v === null) return "<nil>";
  if (typeof v === "string") return v;
  if (typeof v === "boolean") return v ? "true" : "false";
  if (typeof v === "number") return floatText(v);
  if (Array.isArray(v)) return "[" + v.map(textForm).join(" ") + "]";
  if (typeof v === "object") {
    const o = v as Record<string, Value>;
    const keys = Object.keys(o).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return "map[" + keys.map((k) => `${k}:${textForm(o[k])}`).join(" ") + "]";
  }
  return String(v);
}

/** A number in decimal notation without exponent, as texts show limits. */
export function fmtNum(x: number): string {
  const s = String(x);
  if (!s.includes("e")) return s;
  if (Math.abs(x) >= 1) return BigInt(x).toString();
  return x.toFixed(20).replace(/0+$/, "");
}

// ---- rules and conditions ----

function equal(a: Value, b: Value): boolean {
  if (isEmptyAnswer(a)) return isEmptyAnswer(b);
  if (typeof a === "boolean") {
    const bb = typeof b === "boolean" ? b : textForm(b) === "true";
    return a === bb;
  }
  if (typeof a === "number") {
    const n = numberOf(b);
    return n !== undefined && a === n;
  }
  return fold(trimSpace(textForm(a))) === fold(trimSpace(textForm(b)));
}

function ordered(answer: Value, ruleValue: Value, greater: boolean): boolean {
  const a = numberOf(answer);
  const b = numberOf(ruleValue);
  if (a !== undefined && b !== undefined) {
    if (Number.isNaN(a) || Number.isNaN(b)) return false;
    return greater ? a > b : a < b;
  }
  if (isEmptyAnswer(answer)) return false;
  const t = textForm(ruleValue);
  if (t === "") return false;
  const c = compareBytes(textForm(answer), t);
  return greater ? c > 0 : c < 0;
}

// Texts compare by their UTF-8 bytes, which is the order of code points.
function compareBytes(a: string, b: string): number {
  const x = [...a];
  const y = [...b];
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = x[i].codePointAt(0)! - y[i].codePointAt(0)!;
    if (d !== 0) return d;
  }
  return x.length - y.length;
}

function contains(answer: Value, ruleValue: Value): boolean {
  const t = textForm(ruleValue);
  if (Array.isArray(answer)) return answer.some((e) => textForm(e) === t);
  if (typeof answer === "string" && t !== "") return lower(answer).includes(lower(t));
  return false;
}

/** Whether one rule holds for the answer of its field. */
export function holds(r: Rule, answer: Value): boolean {
  const value = r.value === undefined ? null : r.value;
  switch (r.op) {
    case "eq":
      return equal(answer, value);
    case "neq":
      return !equal(answer, value);
    case "empty":
      return isEmptyAnswer(answer);
    case "not_empty":
      return !isEmptyAnswer(answer);
    case "gt":
      return ordered(answer, value, true);
    case "lt":
      return ordered(answer, value, false);
    case "contains":
      return contains(answer, value);
    case "not_contains":
      return !contains(answer, value);
  }
  return false;
}

/** Whether a condition holds; an absent condition and one without rules hold. */
export function Holds(c: Condition | undefined | null, answers: Answers): boolean {
  if (!c) return true;
  const rules = c.rules ?? [];
  const any = c.match === "any";
  for (const r of rules) {
    const h = holds(r, answers.get(r.field) ?? null);
    if (any && h) return true;
    if (!any && !h) return false;
  }
  return rules.length === 0 || !any;
}

// ---- navigation ----

export interface Destination {
  /** The next step index; -1 when the form ends. */
  step: number;
  /** The alternative ending reached; "" for the standard one. */
  end: string;
}

export function firstVisible(d: Definition, from: number, answers: Answers): number {
  for (let i = Math.max(from, 0); i < d.steps.length; i++) {
    if (Holds(d.steps[i].show_if, answers)) return i;
  }
  return -1;
}

/** Where a visitor goes after step i with these working answers. */
export function next(d: Definition, i: number, answers: Answers): Destination {
  if (i < 0 || i >= d.steps.length) return { step: -1, end: "" };
  for (const j of d.steps[i].jumps ?? []) {
    if (!Holds(j.if, answers)) continue;
    if (j.to === "end") return { step: -1, end: "" };
    if (j.to.startsWith("end:")) {
      const id = j.to.slice(4);
      if ((d.ends ?? []).some((e) => e.id === id)) return { step: -1, end: id };
      continue;
    }
    // Only forward jumps count, so every path is finite.
    const target = d.steps.findIndex((s) => s.id === j.to);
    if (target > i) return { step: firstVisible(d, target, answers), end: "" };
  }
  return { step: firstVisible(d, i + 1, answers), end: "" };
}

// ---- values of fields ----

/** The value a field holds when it has no answer. */
export function emptyValue(f: Field): Value {
  if (f.type === "checkbox") return false;
  if (f.type === "checkboxes" || (f.type === "custom" && f.value_type === "list")) return [];
  return null;
}

function isEmptyValue(f: Field, v: Value): boolean {
  if (f.type === "checkbox") return v !== true;
  if (isEmptyAnswer(v)) return true;
  return (
    f.type === "custom" &&
    typeof v === "object" &&
    v !== null &&
    !Array.isArray(v) &&
    Object.keys(v).length === 0
  );
}

/** A value as it enters the working answers and the submission. */
export function normalize(f: Field, v: Value): Value {
  if (isEmptyValue(f, v)) return emptyValue(f);
  switch (f.type) {
    case "number":
    case "rating": {
      const n = numberOf(v);
      return n !== undefined && Number.isFinite(n) ? n : null;
    }
    case "yesno":
    case "checkbox":
      return v === true;
    case "checkboxes": {
      const given = new Set(Array.isArray(v) ? v : [v]);
      return (f.options ?? []).map((o) => o.value).filter((o, i, all) => given.has(o) && all.indexOf(o) === i);
    }
    case "file": {
      const file = v as FileValue;
      return { url: null, name: file.name, size: file.size };
    }
    case "custom":
      return normalizeCustom(f, v);
  }
  return typeof v === "string" ? trimSpace(v) : v;
}

function normalizeCustom(f: Field, v: Value): Value {
  switch (f.value_type) {
    case "number":
      return typeof v === "number" && Number.isFinite(v) ? v : null;
    case "boolean":
      return v === true;
    case "list":
      return Array.isArray(v) ? v.filter((e) => typeof e === "string") : [];
    case "object":
      return typeof v === "object" && v !== null && !Array.isArray(v) ? v : null;
  }
  return typeof v === "string" ? trimSpace(v) || null : null;
}

/** A field's default as its start value. */
export function defaultValue(f: Field): Value {
  const d = f.default;
  if (f.type === "custom" || d === undefined || d === null || d === "" || (Array.isArray(d) && d.length === 0)) {
    return emptyValue(f);
  }
  switch (f.type) {
    case "checkboxes":
      return Array.isArray(d) ? d.map((e) => (typeof e === "string" ? e : textForm(e))) : [textForm(d)];
    case "checkbox":
    case "yesno":
      return d === true || d === "true";
    case "number":
    case "rating":
      return typeof d === "number" && Number.isFinite(d) ? d : null;
  }
  return textForm(d);
}

const yesWords = ["1", "true", "yes", "ja", "on", "oui", "si", "sí"];
const noWords = ["0", "false", "no", "nein", "off", "non"];

function yesNo(s: string): boolean | null {
  const w = lower(trimSpace(s));
  if (yesWords.includes(w)) return true;
  if (noWords.includes(w)) return false;
  return null;
}

function splitList(values: string[]): string[] {
  return values.flatMap((v) => v.split(",")).map(trimSpace).filter((v) => v !== "");
}

/** The start value read from the page address's values of a field's prefill parameter. */
export function prefillValue(f: Field, values: string[]): Value {
  const first = trimSpace(values[0] ?? "");
  switch (f.type) {
    case "text":
    case "textarea":
    case "email":
    case "tel":
    case "url": {
      if (first === "") return null;
      return f.max_length ? [...first].slice(0, f.max_length).join("") : first;
    }
    case "number": {
      const n = parseNumber(first.replace(",", "."));
      return n !== undefined && Number.isFinite(n) ? n : null;
    }
    case "rating": {
      const n = parseNumber(first);
      const [lo, hi] = ratingBounds(f);
      return n !== undefined && Number.isInteger(n) && n >= lo && n <= hi ? n : null;
    }
    case "date":
      return datePattern.test(first) ? first : null;
    case "select":
    case "radio":
      return (f.options ?? []).some((o) => o.value === first) ? first : null;
    case "checkboxes": {
      const given = new Set(splitList(values));
      const chosen = (f.options ?? []).map((o) => o.value).filter((o) => given.has(o));
      return chosen.length > 0 ? chosen : null;
    }
    case "yesno":
      return yesNo(first);
    case "checkbox":
      return yesNo(first) === true ? true : null;
    case "custom":
      switch (f.value_type) {
        case "number": {
          const n = parseNumber(first.replace(",", "."));
          return n !== undefined && Number.isFinite(n) ? n : null;
        }
        case "boolean":
          return yesNo(first);
        case "list": {
          const list = splitList(values);
          return list.length > 0 ? list : null;
        }
        case "object":
          return null;
      }
      return first === "" ? null : first;
  }
  return first === "" ? null : first;
}

/** The lower and upper bound of a rating. */
export function ratingBounds(f: Field): [number, number] {
  if (f.display === "scale") return [f.min ?? 1, f.max ?? 10];
  return [1, f.max ?? 5];
}

/** Whether an answer loaded by resume fits the field; the fitting value, or undefined. */
export function fitResumed(f: Field, v: Value): Value | undefined {
  if (v === undefined || v === null) return undefined;
  switch (f.type) {
    case "html":
    case "hidden":
    case "file":
      return undefined;
    case "checkboxes": {
      if (!Array.isArray(v)) return undefined;
      const values = (f.options ?? []).map((o) => o.value);
      return v.filter((e) => typeof e === "string" && values.includes(e));
    }
    case "select":
    case "radio":
      return typeof v === "string" && (f.options ?? []).some((o) => o.value === v) ? v : undefined;
    case "checkbox":
    case "yesno":
      return typeof v === "boolean" ? v : undefined;
    case "number":
    case "rating":
      return typeof v === "number" && Number.isFinite(v) ? v : undefined;
    case "custom":
      switch (f.value_type) {
        case "number":
          return typeof v === "number" && Number.isFinite(v) ? v : undefined;
        case "boolean":
          return typeof v === "boolean" ? v : undefined;
        case "list":
          return Array.isArray(v) ? v : undefined;
        case "object":
          return typeof v === "object" && !Array.isArray(v) ? v : undefined;
      }
      return typeof v === "string" ? v : undefined;
  }
  return typeof v === "string" ? v : undefined;
}

// ---- the walk ----

export interface Walked {
  /** The path followed by the current step. */
  steps: number[];
  /** Ids of the active fields. */
  active: Set<string>;
  /** Hidden values and the normalised values of active fields, by field id. */
  working: Answers;
  /** Ids of the "html" fields whose condition holds where they stand. */
  shownHTML: Set<string>;
}

/**
 * The active fields and working answers for the steps passed and the current
 * one: hidden values first, then each shown field whose condition holds on the
 * answers so far.
 */
export function walk(
  d: Definition,
  steps: number[],
  values: Map<string, Value>,
  hidden: Record<string, string>,
): Walked {
  const working: Answers = new Map();
  for (const s of d.steps) {
    for (const f of s.fields) {
      if (f.type !== "hidden") continue;
      working.set(f.id, hiddenValue(f, hidden));
    }
  }
  const active = new Set<string>();
  const shownHTML = new Set<string>();
  for (const i of steps) {
    for (const f of d.steps[i].fields) {
      if (f.type === "hidden") continue;
      if (!Holds(f.show_if, working)) continue;
      if (f.type === "html") {
        shownHTML.add(f.id);
        continue;
      }
      active.add(f.id);
      working.set(f.id, normalize(f, values.get(f.id)));
    }
  }
  return { steps, active, working, shownHTML };
}

/** A hidden field's value: from the given values by key, else its default as text. */
export function hiddenValue(f: Field, hidden: Record<string, string>): string | null {
  const key = f.key ?? "";
  if (key !== "" && Object.prototype.hasOwnProperty.call(hidden, key)) return hidden[key];
  if (f.default === undefined || f.default === null) return null;
  const t = textForm(f.default);
  return t === "" ? null : t;
}

/** The whole path from step 0 along `next`, for forms whose answers are complete. */
export function fullPath(d: Definition, values: Map<string, Value>, hidden: Record<string, string>): Walked {
  const path: number[] = [];
  let w = walk(d, path, values, hidden);
  for (let i = firstVisible(d, 0, w.working); i !== -1; ) {
    path.push(i);
    w = walk(d, path, values, hidden);
    i = next(d, i, w.working).step;
  }
  return w;
}

// ---- texts ----

/** A visitor text for a field and step: the field's messages, the step's, the form's, the default. */
export function text(
  d: Definition,
  key: string,
  field?: Field | null,
  step?: Step | null,
  params: Record<string, string | number> = {},
): string {
  let t =
    field?.messages?.[key] ?? step?.texts?.[key] ?? d.settings?.texts?.[key] ?? defaultTexts[key] ?? key;
  for (const [name, v] of Object.entries(params)) t = t.split(`{${name}}`).join(String(v));
  return t;
}

// ---- the browser check ----

export interface Verdict {
  code: string;
  params?: Record<string, string | number>;
}

/** Whether a file of this name and media type fits an accept list. */
export function acceptOK(accept: string, name: string, type: string): boolean {
  const n = lower(name);
  const t = lower(type);
  for (const raw of accept.split(",")) {
    const entry = lower(trimSpace(raw));
    if (entry === "") continue;
    if (entry.startsWith(".")) {
      if (n.endsWith(entry)) return true;
    } else if (entry.endsWith("/*")) {
      if (t.startsWith(entry.slice(0, -1))) return true;
    } else if (t === entry) {
      return true;
    }
  }
  return false;
}

function webAddress(s: string): boolean {
  try {
    const u = new URL(s);
    return (u.protocol === "http:" || u.protocol === "https:") && u.host !== "";
  } catch {
    return false;
  }
}

function patternRejects(pattern: string, s: string): boolean {
  let re: RegExp;
  try {
    re = new RegExp(`^(?:${pattern})$`, "u");
  } catch {
    return false;
  }
  return !re.test(s);
}

/**
 * The browser's check of one field's value (as the widget holds it); the
 * server repeats every check and also judges choices, ratings and whether a
 * date exists. The element's own check of a custom field comes on top.
 */
export function check(f: Field, v: Value): Verdict | null {
  if (f.type === "html" || f.type === "hidden") return null;
  if (isEmptyValue(f, v)) return f.required ? { code: "required" } : null;
  const s = typeof v === "string" ? trimSpace(v) : "";
  switch (f.type) {
    case "email":
      if (!emailPattern.test(s)) return { code: "invalid_email" };
      break;
    case "url":
      if (!webAddress(s)) return { code: "invalid_url" };
      break;
    case "tel":
      if (!telPattern.test(s)) return { code: "invalid_tel" };
      break;
    case "number": {
      const n = numberOf(v);
      if (n === undefined || !Number.isFinite(n)) return { code: "invalid_number" };
      if (f.min !== undefined && n < f.min) return { code: "too_small", params: { min: fmtNum(f.min) } };
      if (f.max !== undefined && n > f.max) return { code: "too_large", params: { max: fmtNum(f.max) } };
      return null;
    }
    case "date":
      if (!datePattern.test(s)) return { code: "invalid_date" };
      if (f.min_date && s < f.min_date) return { code: "date_too_early", params: { min: f.min_date } };
      if (f.max_date && s > f.max_date) return { code: "date_too_late", params: { max: f.max_date } };
      return null;
    case "file": {
      const file = v as FileValue;
      if (f.max_size_mb && file.size > f.max_size_mb * 1048576) {
        return { code: "file_too_large", params: { max: fmtNum(f.max_size_mb) } };
      }
      if (f.accept && !acceptOK(f.accept, file.name, file.type)) return { code: "file_type" };
      return null;
    }
  }
  if (textLikeTypes.includes(f.type) && typeof v === "string") {
    const n = charCount(s);
    if (f.min_length && n < f.min_length) return { code: "too_short", params: { min: f.min_length } };
    if (f.max_length && n > f.max_length) return { code: "too_long", params: { max: f.max_length } };
    if (f.pattern && patternRejects(f.pattern, s)) return { code: "pattern" };
  }
  return null;
}

// ---- data by key ----

/** Puts a value under a dotted key, making objects on the way. */
export function setPath(o: Record<string, Value>, key: string, v: Value): void {
  const parts = key.split(".");
  let cur = o;
  for (const part of parts.slice(0, -1)) {
    const inner = cur[part];
    if (typeof inner !== "object" || inner === null || Array.isArray(inner)) cur[part] = {};
    cur = cur[part] as Record<string, Value>;
  }
  cur[parts[parts.length - 1]] = v;
}

/** The value under a dotted key, or undefined. */
export function getPath(o: Record<string, Value>, key: string): Value {
  let cur: Value = o;
  for (const part of key.split(".")) {
    if (typeof cur !== "object" || cur === null || Array.isArray(cur)) return undefined;
    if (!Object.prototype.hasOwnProperty.call(cur, part)) return undefined;
    cur = (cur as Record<string, Value>)[part];
  }
  return cur;
}
