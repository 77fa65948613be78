import { describe, expect, it } from "vitest";
import { ApiError } from "../../api";
import {
  deleteText,
  draftText,
  FieldError,
  formState,
  problemPlace,
  problemText,
  readDays,
  readDraft,
  refusedProblems,
  settingsFieldOf,
  withUsage,
  type Problem,
} from "./forms";

describe("formState", () => {
  const cases: { version: number; changed: boolean; want: string }[] = [
    // A form never published counts as changed on the server; it is still a draft.
    { version: 0, changed: true, want: "draft" },
    { version: 0, changed: false, want: "draft" },
    { version: 3, changed: true, want: "changed" },
    { version: 1, changed: false, want: "published" },
  ];
  for (const c of cases) {
    it(`version ${c.version}, changed ${c.changed}`, () => expect(formState(c)).toBe(c.want));
  }
});

describe("problemText", () => {
  const p = (code: string, error: string, params?: Record<string, unknown>): Problem => ({ code, error, params });
  const cases: { name: string; problem: Problem; want: string }[] = [
    {
      name: "no fields",
      problem: p("form.fieldsRequired", "the form has no fields"),
      want: "The form has no fields yet. Add at least one.",
    },
    {
      name: "the label names the field",
      problem: p("form.optionsRequired", "choice field has no options", { label: "Colour" }),
      want: "The choice field “Colour” has no options.",
    },
    {
      name: "an empty label is said so, not shown as empty quotes",
      problem: p("form.keyRequired", "field has no key", { label: "" }),
      want: "The field without a label has no key, the name its answer gets in the submission data.",
    },
    {
      name: "one code, three kinds of range, told apart by the message",
      problem: p("form.rangeInvalid", "minimum length is larger than maximum length", { label: "Name" }),
      want: "The field “Name” has a minimum length larger than its maximum length.",
    },
    {
      name: "dates",
      problem: p("form.rangeInvalid", "earliest date is after latest date", { label: "Day" }),
      want: "The field “Day” has an earliest date after its latest date.",
    },
    {
      name: "numbers",
      problem: p("form.rangeInvalid", "minimum is larger than maximum", { label: "Age" }),
      want: "The field “Age” has a minimum larger than its maximum.",
    },
    {
      name: "the operator in words",
      problem: p("form.logicOpInvalid", 'comparison "contains" does not fit the field type "number"', {
        op: "contains",
        label: "Age",
      }),
      want: "A condition uses “contains” on the field “Age”, which does not fit its type.",
    },
    {
      name: "both keys of a clash",
      problem: p("form.keyConflict", 'key "address" conflicts with "address.zip"', {
        key: "address",
        other: "address.zip",
      }),
      want: "The key “address” clashes with “address.zip”: a key with a dot puts its answer inside the key before the dot.",
    },
    {
      name: "an ending without a name",
      problem: p("form.pollDiscardEnd", "…", { name: "" }),
      want: "The ending without a name discards the submission, which forms used in date findings and bookings may not do.",
    },
    {
      name: "a custom type that is gone",
      problem: p("form.customTypeMissing", "…", { label: "Signature", type: "sig-pad" }),
      want: "The field “Signature” uses the field type “sig-pad”, which does not exist (anymore).",
    },
    {
      name: "an unknown code shows the server's message as a sentence",
      problem: p("form.somethingNew", "the form needs a reason"),
      want: "The form needs a reason.",
    },
  ];
  for (const c of cases) {
    it(c.name, () => expect(problemText(c.problem)).toBe(c.want));
  }
});

describe("problemPlace", () => {
  const draft = {
    steps: [
      { id: "s1", fields: [{ id: "f1", type: "text", key: "name", label: "Your name" }] },
      {
        id: "s2",
        name: "Contact",
        fields: [
          { id: "f2", type: "email", key: "email" },
          { id: "f3", type: "hidden" },
          { id: "f4", type: "text", label: "x".repeat(80) },
        ],
      },
    ],
    ends: [
      { id: "e1", name: "Sorry" },
      { id: "e2" },
    ],
  };
  const cases: { name: string; problem: Partial<Problem>; want: string }[] = [
    { name: "step and labelled field", problem: { step: "s1", field: "f1" }, want: "Step 1 · field “Your name”" },
    { name: "a named step", problem: { step: "s2" }, want: "Step 2 “Contact”" },
    { name: "no label: the key", problem: { step: "s2", field: "f2" }, want: "Step 2 “Contact” · field with the key “email”" },
    { name: "no label, no key: the type", problem: { step: "s2", field: "f3" }, want: "Step 2 “Contact” · hidden field" },
    { name: "a long label is cut", problem: { field: "f4" }, want: `Field “${"x".repeat(59)}…”` },
    { name: "a named ending", problem: { end: "e1" }, want: "Ending “Sorry”" },
    { name: "an ending without name: its id", problem: { end: "e2" }, want: "Ending “e2”" },
    { name: "ids the draft no longer has", problem: { step: "gone", field: "gone" }, want: "" },
    { name: "the thank-you page", problem: { code: "form.thanksURLInvalid" }, want: "Thank-you page" },
    { name: "the whole form", problem: { code: "form.fieldsRequired" }, want: "" },
  ];
  for (const c of cases) {
    it(c.name, () => expect(problemPlace({ code: "form.x", error: "", ...c.problem }, draft)).toBe(c.want));
  }

  it("copes with a draft that is not the expected shape", () => {
    for (const d of [undefined, null, 7, "text", { steps: "no" }, { steps: [null, { fields: 3 }] }]) {
      expect(problemPlace({ code: "form.x", error: "", step: "s1", field: "f1", end: "e1" }, d)).toBe("");
    }
  });
});

describe("the special answers of refused saves", () => {
  const problems: Problem[] = [{ code: "form.fieldsRequired", error: "the form has no fields" }];
  const refused = new ApiError(422, "form.hasProblems", "the form has 1 problem(s) to fix before publishing", { count: 1 }, {
    error: "the form has 1 problem(s) to fix before publishing",
    code: "form.hasProblems",
    params: { count: 1 },
    problems,
  });
  const other = new ApiError(409, "form.nothingToPublish", "the draft has no changes since the last version");

  it("reads the problems of a refused publish, and only of that", () => {
    expect(refusedProblems(refused)).toEqual(problems);
    expect(refusedProblems(other)).toBeNull();
  });
});

describe("settingsFieldOf", () => {
  const err = (code: string, params: Record<string, unknown> = {}) => new ApiError(400, code, "", params);
  const cases: { name: string; err: unknown; sent?: { retention?: number; partial?: number }; want: string | null }[] = [
    { name: "name required", err: err("form.nameRequired"), want: "name" },
    { name: "name too long", err: err("form.nameTooLong", { max: 120 }), want: "name" },
    { name: "key format", err: err("form.formKeyInvalid", { key: "Bad--key" }), want: "key" },
    { name: "key taken", err: new ApiError(409, "form.keyTaken", ""), want: "key" },
    {
      name: "the retention out of range",
      err: err("form.retentionInvalid", { max: 3650 }),
      sent: { retention: 3651, partial: 30 },
      want: "retention",
    },
    {
      name: "the partial retention out of range",
      err: err("form.retentionInvalid", { max: 3650 }),
      sent: { retention: 3650, partial: -1 },
      want: "partial",
    },
    {
      name: "the server's maximum decides, not the screen's",
      err: err("form.retentionInvalid", { max: 100 }),
      sent: { retention: 30, partial: 200 },
      want: "partial",
    },
    { name: "a value refused before sending", err: new FieldError("partial", "…"), want: "partial" },
    { name: "a conflict belongs to no field", err: new ApiError(409, "form.conflict", ""), want: null },
    { name: "nor does a failure of the server", err: new ApiError(500, "common.internalError", ""), want: null },
  ];
  for (const c of cases) {
    it(c.name, () => expect(settingsFieldOf(c.err, c.sent ?? {})).toBe(c.want));
  }
});

describe("readDays", () => {
  const cases: { typed: string; want: number | null }[] = [
    { typed: "30", want: 30 },
    { typed: " 0 ", want: 0 },
    // Out of range is the server's to refuse, at the same field.
    { typed: "-1", want: -1 },
    { typed: "", want: null },
    { typed: "1.5", want: null },
    { typed: "1e3", want: null },
  ];
  for (const c of cases) {
    it(JSON.stringify(c.typed), () => {
      if (c.want === null) expect(() => readDays("retention", c.typed)).toThrow(FieldError);
      else expect(readDays("retention", c.typed)).toBe(c.want);
    });
  }
});

describe("the draft as JSON text", () => {
  it("reads back what it shows", () => {
    const draft = { settings: { layout: "steps" }, steps: [{ id: "s1", fields: [] }], thanks: { mode: "message" } };
    expect(readDraft(draftText(draft))).toEqual(draft);
  });

  it("refuses what is not a JSON object, with the reason", () => {
    for (const typed of ["", "{", "null", "[]", '"steps"']) {
      expect(() => readDraft(typed), typed).toThrow(/not valid JSON|must be a JSON object/);
    }
  });
});

describe("withUsage", () => {
  it("sets and removes the usage in a copy, keeping the other settings", () => {
    const draft = { settings: { layout: "single", usage: "poll" }, steps: [] };
    expect(withUsage(draft, "")).toEqual({ settings: { layout: "single" }, steps: [] });
    expect(withUsage({ steps: [] }, "poll")).toEqual({ settings: { usage: "poll" }, steps: [] });
    expect(draft.settings.usage).toBe("poll");
  });
});

describe("deleteText", () => {
  const cases: { submissions: number; version: number; want: string }[] = [
    {
      submissions: 0,
      version: 0,
      want: "Deleting the form also deletes its submissions and their files (it has none yet) and its statistics. Its public address stops working. This cannot be undone.",
    },
    {
      submissions: 1,
      version: 0,
      want: "Deleting the form also deletes its 1 submission and the files uploaded with it and its statistics. Its public address stops working. This cannot be undone.",
    },
    {
      submissions: 12,
      version: 3,
      want: "Deleting the form also deletes its 12 submissions and the files uploaded with them, its 3 published versions and its statistics. Its public address stops working. This cannot be undone.",
    },
  ];
  for (const c of cases) {
    it(`${c.submissions} submissions, version ${c.version}`, () => expect(deleteText(c)).toBe(c.want));
  }
});
