// What blocks publishing, found in the browser while the draft is edited, by
// the same rules the server applies when it is saved or published. The server
// stays the judge: its list of the saved draft is shown whenever nothing is
// unsaved, and the few checks only it can make (its own pattern syntax, the
// instance's custom field types) carry over from that list.
import type { Problem } from "../forms";
import { operatorsFor, type Condition, type Definition, type Field } from "./model";

const keyPattern = /^[A-Za-z_][A-Za-z0-9_-]*(\.[A-Za-z_][A-Za-z0-9_-]*)*$/;
const choiceTypes = ["select", "radio", "checkboxes"];

/** A field key the server accepts: at most 64 bytes of letters, digits, "_" and "-", in parts joined by dots. */
export function validKey(key: string): boolean {
  return new TextEncoder().encode(key).length <= 64 && keyPattern.test(key);
}

/**
 * Whether a pattern reads as a regular expression of the server's syntax.
 * That syntax has no look-around and no back-references; "(?P<name>" is its
 * spelling of a named group. Anything else is left to the browser's parser,
 * which agrees on everything a form pattern usually holds.
 */
export function patternOK(pattern: string): boolean {
  if (/\(\?<?[=!]|\\[1-9]/.test(pattern)) return false;
  try {
    new RegExp(`^(?:${pattern.replace(/\(\?P</g, "(?<")})$`);
    return true;
  } catch {
    return false;
  }
}

function redirectOK(t: { mode?: string; url?: string } | undefined): boolean {
  if (t?.mode !== "redirect") return true;
  const url = t.url ?? "";
  return url.startsWith("https://") || url.startsWith("http://");
}

function problem(code: string, error: string, at: { step?: string; field?: string; end?: string }, params?: Record<string, unknown>): Problem {
  const p: Problem = { code, error };
  if (at.field) p.field = at.field;
  if (at.step) p.step = at.step;
  if (at.end) p.end = at.end;
  if (params && Object.keys(params).length > 0) p.params = params;
  return p;
}

const quoted = (s: string) => JSON.stringify(s);

/** Every problem of the definition, in the server's order. */
export function draftProblems(d: Definition): Problem[] {
  const out: Problem[] = [];
  const owners = new Map<string, { field: string; step: string }>();
  let fields = 0;

  for (const s of d.steps) {
    let questions = 0;
    for (const f of s.fields) {
      fields++;
      const at = { step: s.id, field: f.id };
      const label = f.label ?? "";
      if (d.settings?.layout === "single" && f.type !== "html" && f.type !== "hidden" && ++questions > 1) {
        out.push(problem("form.singleOneQuestion", "only one question per screen in this layout", at, { label }));
      }
      if (f.type === "html") continue;
      const key = f.key ?? "";
      if (key === "") out.push(problem("form.keyRequired", "field has no key", at, { label }));
      else if (!validKey(key)) out.push(problem("form.keyInvalid", `key ${quoted(key)} is not allowed`, at, { key }));
      else if (owners.has(key)) out.push(problem("form.keyDuplicate", `key ${quoted(key)} is used twice`, at, { key }));
      else owners.set(key, { field: f.id, step: s.id });
      if (choiceTypes.includes(f.type)) {
        const options = f.options ?? [];
        if (options.length === 0) out.push(problem("form.optionsRequired", "choice field has no options", at, { label }));
        const seen = new Set<string>();
        for (const o of options) {
          const value = o.value.trim();
          if (value === "") out.push(problem("form.optionValueRequired", "option has no value", at, { option: o.label ?? "" }));
          else if (seen.has(value)) out.push(problem("form.optionValueDuplicate", `option value ${quoted(value)} is used twice`, at, { value }));
          seen.add(value);
        }
      }
      if (f.min !== undefined && f.max !== undefined && f.min > f.max) {
        out.push(problem("form.rangeInvalid", "minimum is larger than maximum", at, { label }));
      }
      if (f.min_length !== undefined && f.max_length !== undefined && f.max_length < f.min_length) {
        out.push(problem("form.rangeInvalid", "minimum length is larger than maximum length", at, { label }));
      }
      if (f.min_date && f.max_date && f.min_date > f.max_date) {
        out.push(problem("form.rangeInvalid", "earliest date is after latest date", at, { label }));
      }
      if (f.pattern && !patternOK(f.pattern)) {
        out.push(problem("form.patternInvalid", "pattern is not a valid regular expression", at, { label }));
      }
    }
  }

  for (const key of owners.keys()) {
    for (let cut = key.lastIndexOf("."); cut > 0; cut = key.lastIndexOf(".", cut - 1)) {
      const prefix = key.slice(0, cut);
      const owner = owners.get(prefix);
      if (owner) {
        out.push(problem("form.keyConflict", `key ${quoted(prefix)} conflicts with ${quoted(key)}`, owner, { key: prefix, other: key }));
      }
    }
  }

  if (fields === 0) out.push(problem("form.fieldsRequired", "the form has no fields", {}));
  out.push(...logicProblems(d));
  if (!redirectOK(d.thanks)) out.push(problem("form.thanksURLInvalid", "redirect needs a web address starting with https://", {}));
  for (const e of d.ends ?? []) {
    const name = e.name ?? "";
    if (d.settings?.usage === "poll" && e.discard) {
      out.push(
        problem("form.pollDiscardEnd", "forms used in date findings cannot have endings that discard the submission", { end: e.id }, { name }),
      );
    }
    if (!redirectOK(e)) out.push(problem("form.endURLInvalid", "redirect needs a web address starting with https://", { end: e.id }, { name }));
  }
  return out;
}

function logicProblems(d: Definition): Problem[] {
  const out: Problem[] = [];
  const pos = new Map<string, { step: number; index: number; field: Field }>();
  const stepIndex = new Map<string, number>();
  let index = 0;
  d.steps.forEach((s, i) => {
    stepIndex.set(s.id, i);
    for (const field of s.fields) pos.set(field.id, { step: i, index: index++, field });
  });

  const check = (c: Condition | undefined, allowed: (p: { step: number; index: number }) => boolean, at: { step: string; field?: string }) => {
    for (const r of c?.rules ?? []) {
      const ref = pos.get(r.field);
      if (!ref) out.push(problem("form.logicFieldMissing", "a rule refers to a field that no longer exists", at));
      else if (ref.field.type === "html") out.push(problem("form.logicFieldNoValue", "a rule refers to an HTML block, which has no answer", at));
      else if (!allowed(ref)) {
        out.push(problem("form.logicFieldOrder", "a rule may only refer to earlier answers", at, { label: ref.field.label ?? "" }));
      } else if (!operatorsFor(ref.field).includes(r.op)) {
        out.push(
          problem("form.logicOpInvalid", `comparison ${quoted(r.op)} does not fit the field type ${quoted(ref.field.type)}`, at, {
            op: r.op,
            label: ref.field.label ?? "",
          }),
        );
      }
    }
  };

  d.steps.forEach((s, i) => {
    check(s.show_if, (p) => p.step < i, { step: s.id });
    for (const j of s.jumps ?? []) {
      check(j.if, (p) => p.step <= i, { step: s.id });
      if (j.to === "end") continue;
      if (j.to.startsWith("end:")) {
        const id = j.to.slice(4);
        if (!(d.ends ?? []).some((e) => e.id === id)) out.push(problem("form.jumpEndMissing", "a jump leads to an ending that no longer exists", { step: s.id }));
        continue;
      }
      const target = stepIndex.get(j.to);
      if (target === undefined) out.push(problem("form.jumpTargetMissing", "a jump leads to a step that no longer exists", { step: s.id }));
      else if (target <= i) out.push(problem("form.jumpBackwards", "a jump may only lead to a later step", { step: s.id }));
    }
    for (const f of s.fields) {
      const own = pos.get(f.id)!.index;
      check(f.show_if, (p) => p.index < own, { step: s.id, field: f.id });
    }
  });
  return out;
}

/** Codes that only the server can judge; the browser's own check leaves them out. */
const serverOnly = (p: Problem) => !(p.code in knownCodes);
const knownCodes: Record<string, true> = Object.fromEntries(
  [
    "form.singleOneQuestion",
    "form.keyRequired",
    "form.keyInvalid",
    "form.keyDuplicate",
    "form.optionsRequired",
    "form.optionValueRequired",
    "form.optionValueDuplicate",
    "form.rangeInvalid",
    "form.patternInvalid",
    "form.keyConflict",
    "form.fieldsRequired",
    "form.logicFieldMissing",
    "form.logicFieldNoValue",
    "form.logicFieldOrder",
    "form.logicOpInvalid",
    "form.jumpEndMissing",
    "form.jumpTargetMissing",
    "form.jumpBackwards",
    "form.thanksURLInvalid",
    "form.pollDiscardEnd",
    "form.endURLInvalid",
  ].map((c) => [c, true]),
);

/**
 * The problems of an edited draft: the browser's check of it, and the
 * server's findings of the saved draft that the browser cannot make, for
 * fields that are still there.
 */
export function liveProblems(d: Definition, saved: readonly Problem[]): Problem[] {
  const ids = new Set(d.steps.flatMap((s) => s.fields.map((f) => f.id)));
  return [...draftProblems(d), ...saved.filter((p) => serverOnly(p) && (!p.field || ids.has(p.field)))];
}
