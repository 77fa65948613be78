import { describe, expect, it } from "vitest";
import { defaultTexts } from "../../../../renderer/texts";
import type { Problem } from "../forms";
import { languageTexts, textKeys } from "./languages";
import {
  addField,
  addStep,
  changeRule,
  inLanguage,
  keyFromLabel,
  publishedOf,
  relabelOption,
  moveFieldToStep,
  moveStep,
  operatorsFor,
  problemTarget,
  problemsAt,
  removeStep,
  ruleFields,
  ruleValue,
  updateField,
  withText,
  type Definition,
} from "./model";

const def: Definition = {
  steps: [
    {
      id: "s1",
      fields: [
        { id: "intro", type: "html", html: "<p>Hi</p>" },
        { id: "name", type: "text", key: "name", label: "Name", pattern: "[a-z]+", min_length: 2 },
        { id: "age", type: "number", key: "age", label: "Age" },
      ],
    },
    { id: "s2", fields: [{ id: "topic", type: "radio", key: "topic", options: [{ value: "a", label: "A" }] }] },
    { id: "s3", fields: [] },
  ],
};

const ids = (fs: { id: string }[]) => fs.map((f) => f.id);

describe("ruleFields", () => {
  it("offers only answers given before the place, never an HTML block", () => {
    expect(ids(ruleFields(def, { kind: "step", step: 1 }))).toEqual(["name", "age"]);
    // A jump sees its own step's answers, a step's condition does not.
    expect(ids(ruleFields(def, { kind: "jump", step: 1 }))).toEqual(["name", "age", "topic"]);
    expect(ids(ruleFields(def, { kind: "field", id: "age" }))).toEqual(["name"]);
    expect(ruleFields(def, { kind: "field", id: "name" })).toEqual([]);
  });
});

describe("rules", () => {
  it("follows a custom field's kind of value and the narrow types", () => {
    expect(operatorsFor({ type: "custom", value_type: "number" })).toContain("gt");
    expect(operatorsFor({ type: "custom", value_type: "object" })).toEqual(["empty", "not_empty"]);
    expect(operatorsFor({ type: "checkbox" })).toEqual(["eq"]);
    expect(operatorsFor({ type: "checkboxes" })).not.toContain("eq");
  });

  it("keeps a comparison that fits the new field and drops the value of one that takes none", () => {
    const r = { field: "name", op: "contains", value: "x" };
    expect(changeRule(r, { field: def.steps[0].fields[2] })).toEqual({ field: "age", op: "eq", value: "x" });
    expect(changeRule(r, { op: "empty" })).toEqual({ field: "name", op: "empty" });
    expect(changeRule({ field: "name", op: "empty" }, { op: "eq" })).toEqual({ field: "name", op: "eq", value: "" });
  });

  it("types a rule value as the field's answers compare", () => {
    expect(ruleValue({ id: "a", type: "number" }, "2.5")).toBe(2.5);
    expect(ruleValue({ id: "a", type: "number" }, "2,5")).toBe("2,5");
    expect(ruleValue({ id: "a", type: "yesno" }, "true")).toBe(true);
    expect(ruleValue({ id: "a", type: "text" }, "42")).toBe("42");
  });
});

describe("edits", () => {
  it("gives new steps and fields ids that no step or field holds", () => {
    const withF1 = { steps: [{ id: "f1", fields: [{ id: "s2", type: "text" }] }] };
    const a = addField(withF1, "f1", "text");
    expect(a.id).toBe("f2");
    expect(addStep(a.def).id).toBe("s1");
    expect(addStep({ steps: [{ id: "s1", fields: [] }, { id: "s2", fields: [] }] }).id).toBe("s3");
  });

  it("drops the members a new type has no use for and gives a choice field options", () => {
    const d = updateField(def, "name", { type: "select" });
    const f = d.steps[0].fields[1];
    expect(f).toMatchObject({ id: "name", type: "select", key: "name", label: "Name" });
    expect(f.pattern).toBeUndefined();
    expect(f.min_length).toBeUndefined();
    expect(f.options?.length).toBeGreaterThan(0);
    // The definition it came from is untouched.
    expect(def.steps[0].fields[1].type).toBe("text");
  });

  it("removes a member given as undefined", () => {
    const d = updateField(def, "name", { pattern: undefined });
    expect("pattern" in d.steps[0].fields[1]).toBe(false);
  });

  it("moves steps and fields, and keeps the last step", () => {
    expect(ids(moveStep(def, 2, 0).steps)).toEqual(["s3", "s1", "s2"]);
    const moved = moveFieldToStep(def, "age", "s3");
    expect(ids(moved.steps[0].fields)).toEqual(["intro", "name"]);
    expect(ids(moved.steps[2].fields)).toEqual(["age"]);
    const one = { steps: [{ id: "s1", fields: [] }] };
    expect(removeStep(one, "s1")).toBe(one);
  });

  it("leaves a text map out once its last text is emptied", () => {
    expect(withText({ next: "Go" }, "next", "")).toBeUndefined();
    expect(withText(undefined, "back", "Return")).toEqual({ back: "Return" });
  });
});

describe("problems at their places", () => {
  const p = (x: Partial<Problem>): Problem => ({ code: "form.x", error: "", ...x });

  it("puts a problem at its field before its step, and the form's own nowhere", () => {
    expect(problemTarget(p({ step: "s1", field: "name" }))).toEqual({ kind: "field", id: "name" });
    expect(problemTarget(p({ step: "s2" }))).toEqual({ kind: "step", id: "s2" });
    expect(problemTarget(p({ end: "vip" }))).toEqual({ kind: "end", id: "vip" });
    expect(problemTarget(p({ code: "form.thanksURLInvalid" }))).toEqual({ kind: "thanks" });
    expect(problemTarget(p({ code: "form.fieldsRequired" }))).toBeNull();
  });

  it("shows a step only its own problems, not those of its fields", () => {
    const list = [p({ step: "s1", field: "name" }), p({ step: "s1", code: "form.jumpBackwards" })];
    expect(problemsAt(list, { kind: "step", id: "s1" }).map((x) => x.code)).toEqual(["form.jumpBackwards"]);
    expect(problemsAt(list, { kind: "field", id: "name" })).toHaveLength(1);
  });
});

describe("languages", () => {
  it("holds every text key in every language, and English as the renderer has it", () => {
    for (const texts of Object.values(languageTexts)) expect(Object.keys(texts)).toEqual([...textKeys]);
    expect(languageTexts.en).toEqual(defaultTexts);
  });

  it("shows a form in another language but keeps the texts written for it", () => {
    const d: Definition = {
      settings: { texts: { ...languageTexts.en, submit: "Send my request" } },
      steps: [{ id: "s1", fields: [] }],
      thanks: { mode: "message", title: languageTexts.en.thanks_title, text: "See you soon" },
    };
    const de = inLanguage(d, "de");
    expect(de.settings?.texts?.next).toBe("Weiter");
    expect(de.settings?.texts?.submit).toBe("Send my request");
    expect(de.thanks).toMatchObject({ title: "Vielen Dank!", text: "See you soon" });
  });
});

describe("keys and values made from labels", () => {
  const cases: [string, string][] = [
    ["First name", "first_name"],
    ["Über uns – Straße", "ueber_uns_strasse"],
    ["  E-mail address? ", "e_mail_address"],
    ["2nd choice", "_2nd_choice"],
    ["!!!", ""],
    ["a".repeat(60), "a".repeat(50)],
  ];
  for (const [label, want] of cases) it(label, () => expect(keyFromLabel(label)).toBe(want));

  const form = (fields: Definition["steps"][number]["fields"]): Definition => ({ steps: [{ id: "s1", fields }] });
  const keyOf = (d: Definition, id: string) => d.steps[0].fields.find((f) => f.id === id)?.key;

  it("gives a new field the key of its label, unique in the form", () => {
    const a = addField(form([]), "s1", "text");
    const b = addField(a.def, "s1", "email");
    expect([keyOf(b.def, a.id), keyOf(b.def, b.id)]).toEqual(["new_question", "new_question_2"]);
  });

  it("lets the key follow the label until it is edited, and never once published", () => {
    const d = form([
      { id: "f1", type: "text", key: "new_question", label: "New question" },
      { id: "f2", type: "text", key: "email", label: "New question" },
      { id: "f3", type: "text", key: "f3", label: "Old default" },
      { id: "f4", type: "text", key: "city", label: "City" },
    ]);
    const fixed = publishedOf(form([{ id: "f4", type: "text", key: "city" }]));
    let next = updateField(d, "f1", { label: "Email" }, fixed);
    next = updateField(next, "f2", { label: "Phone" }, fixed);
    next = updateField(next, "f3", { label: "Email" }, fixed);
    next = updateField(next, "f4", { label: "Town" }, fixed);
    expect(["f1", "f2", "f3", "f4"].map((id) => keyOf(next, id))).toEqual(["email_2", "email", "email_3", "city"]);
    // Typing the label further keeps following; a key typed by hand stays.
    next = updateField(next, "f1", { label: "Work email" }, fixed);
    expect(keyOf(next, "f1")).toBe("work_email");
    next = updateField(updateField(next, "f1", { key: "mine" }), "f1", { label: "Other" });
    expect(keyOf(next, "f1")).toBe("mine");
  });

  it("lets an option's value follow its label, except a published one", () => {
    const options = [
      { value: "option_1", label: "Option 1" },
      { value: "option_2", label: "Option 2" },
      { value: "own", label: "Option 3" },
    ];
    let next = relabelOption(options, 0, "Red", new Set(["option_2"]));
    next = relabelOption(next, 1, "Green", new Set(["option_2"]));
    next = relabelOption(next, 2, "Blue", new Set(["option_2"]));
    expect(next.map((o) => o.value)).toEqual(["red", "option_2", "own"]);
    expect(relabelOption(next, 0, "Option 2", undefined)[0].value).toBe("option_2_2");
  });
});
