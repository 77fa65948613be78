// The editor's changes to a form definition, without React: each one takes
// the definition and gives a new one (the old stays untouched, so undoing and
// comparing stay simple). Beside them: which members each field type has,
// which fields and comparisons a condition may use at its place, where a jump
// may lead, and where in the editor each publish problem belongs.
import type { Condition, Definition, End, Field, Jump, Rule, Step, Thanks } from "../../../../renderer/rules";
import type { Problem } from "../forms";
import { languageTexts, type Lang } from "./languages";
import { languageNames } from "../../../../texts/index";

export type { Condition, Definition, End, Field, Jump, Rule, Step, Thanks };

export const fieldTypes = [
  "text",
  "textarea",
  "email",
  "tel",
  "url",
  "number",
  "select",
  "radio",
  "checkboxes",
  "yesno",
  "checkbox",
  "date",
  "rating",
  "file",
  "html",
  "hidden",
  "custom",
] as const;

export const typeLabels: Record<string, string> = {
  text: "Short text",
  textarea: "Long text",
  email: "E-mail address",
  tel: "Phone number",
  url: "Web address",
  number: "Number",
  select: "Dropdown",
  radio: "Single choice",
  checkboxes: "Multiple choice",
  yesno: "Yes or no",
  checkbox: "Checkbox",
  date: "Date",
  rating: "Rating",
  file: "File upload",
  html: "HTML block",
  hidden: "Hidden value",
  custom: "Custom field type",
};

export const valueTypes = ["text", "number", "boolean", "list", "object"] as const;

const textLike = ["text", "textarea", "email", "tel", "url"];
const choice = ["select", "radio", "checkboxes"];

/** The members of a field that the editor offers; `id` and `type` always exist. */
export type Member =
  | "key"
  | "label"
  | "help"
  | "placeholder"
  | "required"
  | "default"
  | "options"
  | "display"
  | "range"
  | "dates"
  | "lengths"
  | "pattern"
  | "accept"
  | "max_size_mb"
  | "html"
  | "prefill"
  | "custom";

/** Which members a field of the type keeps; the server empties the others. */
export function members(f: Pick<Field, "type" | "value_type">): Set<Member> {
  const t = f.type;
  const m = new Set<Member>();
  if (t !== "html") m.add("key");
  if (t !== "hidden") m.add("label");
  if (t !== "html" && t !== "hidden") {
    m.add("help");
    m.add("required");
  }
  if ([...textLike, "number", "date", "select"].includes(t)) m.add("placeholder");
  if (t !== "custom" && t !== "html" && t !== "file") m.add("default");
  if (choice.includes(t)) m.add("options");
  if (["radio", "checkboxes", "rating", "number"].includes(t)) m.add("display");
  if (t === "number" || t === "rating") m.add("range");
  if (t === "date") m.add("dates");
  if (textLike.includes(t)) {
    m.add("lengths");
    m.add("pattern");
  }
  if (t === "file") {
    m.add("accept");
    m.add("max_size_mb");
  }
  if (t === "html") m.add("html");
  if (!["html", "hidden", "file"].includes(t) && !(t === "custom" && f.value_type === "object")) m.add("prefill");
  if (t === "custom") m.add("custom");
  return m;
}

/** The displays a type may have; "" is the type's usual look. */
export function displaysFor(type: string): { value: string; label: string }[] {
  if (type === "number") {
    return [
      { value: "", label: "Slider when minimum, maximum and step are set" },
      { value: "input", label: "Input box" },
    ];
  }
  if (type === "rating") {
    return [
      { value: "", label: "Usual" },
      { value: "stars", label: "Stars" },
      { value: "scale", label: "Scale" },
    ];
  }
  return [
    { value: "", label: "Usual" },
    { value: "list", label: "List" },
    { value: "tiles", label: "Tiles" },
  ];
}

export const operatorLabels: Record<string, string> = {
  eq: "is",
  neq: "is not",
  contains: "contains",
  not_contains: "does not contain",
  gt: "is greater than",
  lt: "is less than",
  empty: "is empty",
  not_empty: "is not empty",
};

/** Comparisons that carry no value. */
export function takesValue(op: string): boolean {
  return op !== "empty" && op !== "not_empty";
}

const customAs: Record<string, string> = { number: "number", boolean: "yesno", list: "checkboxes", object: "file" };

/** The built-in type whose rules a field follows in conditions. */
export function ruleType(f: Pick<Field, "type" | "value_type">): string {
  return f.type === "custom" ? (customAs[f.value_type ?? ""] ?? "text") : f.type;
}

/** The comparisons a rule may make on an answer of the field. */
export function operatorsFor(f: Pick<Field, "type" | "value_type">): string[] {
  const t = ruleType(f);
  if ([...textLike, "hidden"].includes(t)) return ["eq", "neq", "contains", "not_contains", "empty", "not_empty"];
  if (["number", "rating", "date"].includes(t)) return ["eq", "neq", "gt", "lt", "empty", "not_empty"];
  if (t === "select" || t === "radio") return ["eq", "neq", "empty", "not_empty"];
  if (t === "checkboxes") return ["contains", "not_contains", "empty", "not_empty"];
  if (t === "yesno") return ["eq", "empty", "not_empty"];
  if (t === "checkbox") return ["eq"];
  if (t === "file") return ["empty", "not_empty"];
  return [];
}

/** Every field in form order with the index of its step. */
export function allFields(d: Definition): { field: Field; step: number }[] {
  const out: { field: Field; step: number }[] = [];
  d.steps.forEach((s, i) => s.fields.forEach((field) => out.push({ field, step: i })));
  return out;
}

/** Where a condition stands: a step's own, a jump of a step, or a field's own. */
export type RulePlace = { kind: "step"; step: number } | { kind: "jump"; step: number } | { kind: "field"; id: string };

/**
 * The fields a condition may test at its place: those answered before it. A
 * step looks at earlier steps, a jump at its own step too, a field at the
 * fields before it. HTML blocks have no answer.
 */
export function ruleFields(d: Definition, place: RulePlace): Field[] {
  const list = allFields(d);
  let allowed: { field: Field; step: number }[];
  if (place.kind === "field") {
    const at = list.findIndex((x) => x.field.id === place.id);
    allowed = at < 0 ? [] : list.slice(0, at);
  } else if (place.kind === "step") {
    allowed = list.filter((x) => x.step < place.step);
  } else {
    allowed = list.filter((x) => x.step <= place.step);
  }
  return allowed.map((x) => x.field).filter((f) => f.type !== "html" && operatorsFor(f).length > 0);
}

/** The targets a jump of the step may lead to: later steps, the standard ending, the other endings. */
export function jumpTargets(d: Definition, step: number): { value: string; label: string }[] {
  const out = d.steps.slice(step + 1).map((s, i) => ({ value: s.id, label: stepLabel(s, step + 1 + i) }));
  out.push({ value: "end", label: "Thank-you page" });
  for (const e of d.ends ?? []) out.push({ value: `end:${e.id}`, label: `Ending “${e.name || e.id}”` });
  return out;
}

export function stepLabel(s: Step, index: number): string {
  return s.name ? `Step ${index + 1}: ${s.name}` : s.title ? `Step ${index + 1}: ${s.title}` : `Step ${index + 1}`;
}

export function fieldLabel(f: Field): string {
  const label = (f.label ?? "").trim();
  if (label !== "") return label.length > 60 ? label.slice(0, 59) + "…" : label;
  if (f.key) return f.key;
  return typeLabels[f.type] ?? f.type;
}

// ---- ids ----

function usedIds(d: Definition): Set<string> {
  const ids = new Set<string>();
  for (const s of d.steps) {
    ids.add(s.id);
    for (const f of s.fields) ids.add(f.id);
  }
  return ids;
}

/** The first id of the form prefix+n that no step or field holds. */
export function freeId(d: Definition, prefix: string): string {
  const ids = usedIds(d);
  for (let n = 1; ; n++) if (!ids.has(prefix + n)) return prefix + n;
}

/** The first of base, base_2, base_3 … that no field other than `except` holds as its key. */
function freeKey(d: Definition, base: string, except = ""): string {
  const keys = new Set(allFields(d).filter((x) => x.field.id !== except).map((x) => x.field.key));
  if (!keys.has(base)) return base;
  for (let n = 2; ; n++) if (!keys.has(`${base}_${n}`)) return `${base}_${n}`;
}

// ---- keys and values from labels ----

const foldings: Record<string, string> = {
  ä: "ae", ö: "oe", ü: "ue", ß: "ss", à: "a", á: "a", â: "a", ã: "a", å: "a", ç: "c", è: "e", é: "e", ê: "e", ë: "e",
  ì: "i", í: "i", î: "i", ï: "i", ñ: "n", ò: "o", ó: "o", ô: "o", õ: "o", ø: "o", ù: "u", ú: "u", û: "u", ý: "y",
  ÿ: "y", œ: "oe", æ: "ae",
};

/**
 * A key made from a label, folded as form keys are made from names (lower
 * case, common accents spelled out, other characters joined into one
 * separator) but with "_", so the key also reads as a name in scripts and
 * placeholders. It starts with a letter or "_" as keys must; "" for a label
 * without letters or digits.
 */
export function keyFromLabel(label: string): string {
  let out = "";
  for (const c of label.toLowerCase()) {
    const t = foldings[c] ?? c;
    for (const x of t) {
      if (/[a-z0-9]/.test(x)) out += x;
      else if (out !== "" && !out.endsWith("_")) out += "_";
    }
  }
  out = out.replace(/_+$/, "").slice(0, 50).replace(/_+$/, "");
  return /^[0-9]/.test(out) ? `_${out}` : out;
}

/** Whether a key or value is still the one made from the label (perhaps with a number added to keep it unique). */
export function followsLabel(current: string | undefined, label: string | undefined, fallback: string): boolean {
  const base = keyFromLabel(label ?? "") || fallback;
  return current === undefined || current === "" || current === base || new RegExp(`^${base}_\\d+$`).test(current);
}

/**
 * What stays as it is whatever its label says: the keys of the fields of the
 * published version, and their options' values, as stored answers, exports
 * and workflows already use them.
 */
export interface Published {
  keys: Set<string>;
  values: Map<string, Set<string>>;
}

export const nothingPublished: Published = { keys: new Set(), values: new Map() };

/** What a published definition fixes: its fields' ids and their option values. */
export function publishedOf(d: Definition | null): Published {
  if (!d) return nothingPublished;
  const out: Published = { keys: new Set(), values: new Map() };
  for (const s of d.steps ?? []) {
    for (const f of s.fields ?? []) {
      out.keys.add(f.id);
      out.values.set(f.id, new Set((f.options ?? []).map((o) => o.value)));
    }
  }
  return out;
}

/**
 * A field with a new label, whose key follows the label while it is still the
 * one made from the old label, and while the field is not published.
 */
function relabel(d: Definition, f: Field, label: string | undefined, fixed: Published): Field {
  const next = { ...f, label };
  // A key equal to the field's id is what new fields were given before keys
  // were made from labels; it means as little, so it follows too.
  const follows = f.key === f.id || followsLabel(f.key, f.label, fallbackKey(f));
  if (f.type === "html" || fixed.keys.has(f.id) || !follows) return next;
  next.key = freeKey(d, keyFromLabel(label ?? "") || fallbackKey(f), f.id);
  return next;
}

function fallbackKey(f: Pick<Field, "type">): string {
  return f.type === "hidden" ? "hidden" : "field";
}

/** An option value made from its label, unique within the field. */
function optionValue(options: readonly { value: string }[], label: string, except: number): string {
  const base = keyFromLabel(label) || "option";
  const taken = new Set(options.filter((_, i) => i !== except).map((o) => o.value));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}_${n}`)) return `${base}_${n}`;
}

/**
 * The options with one label changed. The option's value follows the label
 * while it is still the one made from the old label, unless the published
 * version already has that value.
 */
export function relabelOption(
  options: readonly { value: string; label?: string; image?: number }[],
  index: number,
  label: string,
  fixedValues: ReadonlySet<string> | undefined,
): { value: string; label?: string; image?: number }[] {
  return options.map((o, i) => {
    if (i !== index) return o;
    const follows = !fixedValues?.has(o.value) && followsLabel(o.value, o.label, "option");
    return { ...o, label, value: follows ? optionValue(options, label, i) : o.value };
  });
}

/** A new option at the end, with its value made from its label. */
export function addOption(options: readonly { value: string; label?: string }[]): { value: string; label: string } {
  const label = `Option ${options.length + 1}`;
  return { value: optionValue(options, label, -1), label };
}

// ---- steps ----

export function addStep(d: Definition): { def: Definition; id: string } {
  const id = freeId(d, "s");
  return { def: { ...d, steps: [...d.steps, { id, fields: [] }] }, id };
}

export function updateStep(d: Definition, id: string, patch: Partial<Step>): Definition {
  return { ...d, steps: d.steps.map((s) => (s.id === id ? clean({ ...s, ...patch }) : s)) };
}

/** Removes a step with its fields; the last step stays, as a form needs one. */
export function removeStep(d: Definition, id: string): Definition {
  if (d.steps.length <= 1) return d;
  return { ...d, steps: d.steps.filter((s) => s.id !== id) };
}

export function moveStep(d: Definition, from: number, to: number): Definition {
  return { ...d, steps: move(d.steps, from, to) };
}

// ---- fields ----

/** A new field of the type at the end of the step, ready to publish where a type allows. */
export function newField(d: Definition, type: string): Field {
  const id = freeId(d, "f");
  const f: Field = { id, type };
  if (type === "hidden") {
    f.key = freeKey(d, "hidden");
    return f;
  }
  if (type === "html") {
    f.html = "<p>Text for your visitors.</p>";
    return f;
  }
  f.label = "New question";
  f.key = freeKey(d, keyFromLabel(f.label));
  if (choice.includes(type)) {
    const first = addOption([]);
    f.options = [first, addOption([first])];
  }
  if (type === "custom") f.value_type = "text";
  return f;
}

export function addField(d: Definition, stepId: string, type: string): { def: Definition; id: string } {
  const f = newField(d, type);
  return {
    def: { ...d, steps: d.steps.map((s) => (s.id === stepId ? { ...s, fields: [...s.fields, f] } : s)) },
    id: f.id,
  };
}

export function findField(d: Definition, id: string): { field: Field; step: number; index: number } | null {
  for (let i = 0; i < d.steps.length; i++) {
    const j = d.steps[i].fields.findIndex((f) => f.id === id);
    if (j >= 0) return { field: d.steps[i].fields[j], step: i, index: j };
  }
  return null;
}

/**
 * Changes members of a field; a member given as undefined is removed. A new
 * type drops what the type has no use for, so the draft shows what counts.
 */
export function updateField(d: Definition, id: string, patch: Partial<Field>, fixed: Published = nothingPublished): Definition {
  return {
    ...d,
    steps: d.steps.map((s) => ({
      ...s,
      fields: s.fields.map((f) => {
        if (f.id !== id) return f;
        const base = "label" in patch && patch.key === undefined ? relabel(d, f, patch.label, fixed) : f;
        let next: Field = clean({ ...base, ...patch, key: "key" in patch ? patch.key : base.key });
        if (patch.type !== undefined && patch.type !== f.type) next = fitType(d, next);
        return next;
      }),
    })),
  };
}

const memberKeys: Record<Member, (keyof Field)[]> = {
  key: ["key"],
  label: ["label"],
  help: ["help"],
  placeholder: ["placeholder"],
  required: ["required"],
  default: ["default"],
  options: ["options"],
  display: ["display"],
  range: ["min", "max", "step"],
  dates: ["min_date", "max_date"],
  lengths: ["min_length", "max_length"],
  pattern: ["pattern"],
  accept: ["accept"],
  max_size_mb: ["max_size_mb"],
  html: ["html"],
  prefill: ["prefill"],
  custom: ["custom", "value_type", "config"],
};

function fitType(d: Definition, f: Field): Field {
  const keep = members(f);
  const out: Field = { ...f };
  for (const [m, keys] of Object.entries(memberKeys) as [Member, (keyof Field)[]][]) {
    if (!keep.has(m)) for (const k of keys) delete out[k];
  }
  // A default of the old type rarely fits the new one.
  delete out.default;
  if (keep.has("options") && !out.options) out.options = newField(d, f.type).options;
  if (f.type === "custom" && !out.value_type) out.value_type = "text";
  return out;
}

export function removeField(d: Definition, id: string): Definition {
  return { ...d, steps: d.steps.map((s) => ({ ...s, fields: s.fields.filter((f) => f.id !== id) })) };
}

export function moveField(d: Definition, stepId: string, from: number, to: number): Definition {
  return { ...d, steps: d.steps.map((s) => (s.id === stepId ? { ...s, fields: move(s.fields, from, to) } : s)) };
}

/** Moves a field to the end of another step. */
export function moveFieldToStep(d: Definition, id: string, stepId: string): Definition {
  const at = findField(d, id);
  if (!at || d.steps[at.step].id === stepId) return d;
  const without = removeField(d, id);
  return {
    ...without,
    steps: without.steps.map((s) => (s.id === stepId ? { ...s, fields: [...s.fields, at.field] } : s)),
  };
}

// ---- endings ----

export function addEnd(d: Definition): { def: Definition; id: string } {
  const ids = new Set((d.ends ?? []).map((e) => e.id));
  let n = 1;
  while (ids.has(`end${n}`)) n++;
  const e: End = { id: `end${n}`, name: `Ending ${n}`, mode: "message", title: "", text: "" };
  return { def: { ...d, ends: [...(d.ends ?? []), clean(e)] }, id: e.id };
}

export function updateEnd(d: Definition, id: string, patch: Partial<End>): Definition {
  return { ...d, ends: (d.ends ?? []).map((e) => (e.id === id ? clean({ ...e, ...patch }) : e)) };
}

export function removeEnd(d: Definition, id: string): Definition {
  return { ...d, ends: (d.ends ?? []).filter((e) => e.id !== id) };
}

export function updateThanks(d: Definition, patch: Partial<Thanks>): Definition {
  return { ...d, thanks: clean({ ...(d.thanks ?? {}), ...patch }) };
}

// ---- conditions ----

/** A new rule on the last field the place may test, with its first comparison. */
export function newRule(fields: Field[]): Rule | null {
  const f = fields[fields.length - 1];
  if (!f) return null;
  const op = operatorsFor(f)[0];
  if (!takesValue(op)) return { field: f.id, op };
  const t = ruleType(f);
  return { field: f.id, op, value: t === "yesno" || t === "checkbox" ? true : "" };
}

/**
 * A rule with one part changed. Another field keeps the comparison when it
 * fits, else takes the field's first one; a comparison without value drops it.
 */
export function changeRule(rule: Rule, patch: { field?: Field; op?: string; value?: unknown }): Rule {
  const next: Rule = { ...rule };
  if (patch.field) {
    next.field = patch.field.id;
    const ops = operatorsFor(patch.field);
    if (!ops.includes(next.op)) next.op = ops[0] ?? next.op;
    // A yes/no answer compares with true or false, others with what is typed.
    const yesNo = ["yesno", "checkbox"].includes(ruleType(patch.field));
    if (yesNo !== (typeof next.value === "boolean")) next.value = yesNo ? true : "";
  }
  if (patch.op !== undefined) next.op = patch.op;
  if ("value" in patch) next.value = patch.value;
  if (!takesValue(next.op)) delete next.value;
  else if (next.value === undefined) next.value = "";
  return next;
}

/** The rule value typed into the editor, as the field's answers compare best: numbers, true/false or text. */
export function ruleValue(f: Field | undefined, typed: string): string | number | boolean {
  const t = f ? ruleType(f) : "text";
  if (t === "yesno" || t === "checkbox") return typed === "true";
  if ((t === "number" || t === "rating") && /^-?\d+(\.\d+)?$/.test(typed.trim())) return Number(typed.trim());
  return typed;
}

/** A condition without rules means "always" for a jump and "no condition" elsewhere. */
export function hasRules(c: Condition | undefined | null): boolean {
  return !!c && (c.rules?.length ?? 0) > 0;
}

// ---- settings and texts ----

/** A copy of a map of texts with one text set, or removed when it is empty. */
export function withText(map: Record<string, string> | undefined, key: string, value: string): Record<string, string> | undefined {
  const next = { ...(map ?? {}) };
  if (value === "") delete next[key];
  else next[key] = value;
  return Object.keys(next).length === 0 ? undefined : next;
}

export { languageNames };

/** Whether a text is one of the defaults of any language, rather than one the administrator wrote. */
function isDefaultText(key: string, value: string): boolean {
  return Object.values(languageTexts).some((t) => t[key] === value);
}

/**
 * The definition as visitors would see it in another language: the form-wide
 * texts that are some language's defaults become that language's, and texts
 * the administrator wrote stay as they are.
 */
export function inLanguage(d: Definition, lang: Lang): Definition {
  const own = d.settings?.texts ?? {};
  const texts: Record<string, string> = { ...languageTexts[lang] };
  for (const [k, v] of Object.entries(own)) if (!isDefaultText(k, v)) texts[k] = v;
  const thanks = { ...(d.thanks ?? {}) };
  if (thanks.title !== undefined && isDefaultText("thanks_title", thanks.title)) thanks.title = texts.thanks_title;
  if (thanks.text !== undefined && isDefaultText("thanks_text", thanks.text)) thanks.text = texts.thanks_text;
  return { ...d, settings: { ...(d.settings ?? {}), texts }, thanks };
}

// ---- problems ----

/** What the editor shows on its right: the form's settings, its texts, one step, field or ending, or the thank-you page. */
export type Selection =
  | { kind: "settings" }
  | { kind: "texts" }
  | { kind: "step"; id: string }
  | { kind: "field"; id: string }
  | { kind: "thanks" }
  | { kind: "end"; id: string };

/** The part of the editor a problem is about; null for the form as a whole. */
export function problemTarget(p: Problem): Selection | null {
  if (p.field) return { kind: "field", id: p.field };
  if (p.end) return { kind: "end", id: p.end };
  if (p.step) return { kind: "step", id: p.step };
  if (p.code === "form.thanksURLInvalid") return { kind: "thanks" };
  return null;
}

export function sameSelection(a: Selection | null, b: Selection | null): boolean {
  if (a === null || b === null) return a === b;
  return a.kind === b.kind && ("id" in a ? a.id : "") === ("id" in b ? b.id : "");
}

/** The problems that belong to one part of the editor. */
export function problemsAt(problems: readonly Problem[], sel: Selection): Problem[] {
  return problems.filter((p) => sameSelection(problemTarget(p), sel));
}

// ---- helpers ----

function move<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  if (from < 0 || from >= out.length || to < 0 || to >= out.length) return out;
  const [x] = out.splice(from, 1);
  out.splice(to, 0, x);
  return out;
}

/** Drops members set to undefined, so a definition holds only what was given. */
function clean<T extends object>(o: T): T {
  const out = { ...o };
  for (const k of Object.keys(out) as (keyof T)[]) if (out[k] === undefined) delete out[k];
  return out;
}
