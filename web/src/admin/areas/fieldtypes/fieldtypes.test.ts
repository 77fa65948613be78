import { describe, expect, it } from "vitest";
import { defaultConfig, fieldOfRefusal, formOf, isDirty, typeBody, type FieldType } from "./fieldtypes";
import { keyOf } from "./keys";

const stored: FieldType = {
  id: 4,
  key: "days",
  name: "Days",
  icon: "calendar",
  tag: "vl-days",
  value_type: "list",
  params: [
    { name: "max", label: "Most days", type: "number", default: 3 },
    { name: "week", label: "Week starts", type: "select", default: "mo", options: ["mo", "su"] },
    { name: "note", label: "Note", type: "text", default: null },
  ],
  code: "customElements.define('vl-days', class extends HTMLElement {});",
  source: "upload",
  file_name: "days.js",
  size: 63,
  created_at: 1,
  updated_at: 1000,
  url: "/fields/days.js?v=1000",
  forms: [],
};

describe("the editor's form of a field type", () => {
  it("writes a stored type back as it was, so it is not dirty", () => {
    const f = formOf(stored);
    expect(isDirty(f, stored)).toBe(false);
    expect(typeBody(f)).toMatchObject({ tag: "vl-days", value_type: "list", params: stored.params, file_name: "days.js" });
    expect(isDirty({ ...f, value_type: "text" }, stored)).toBe(true);
    // Written in the editor, a bundle's file name goes.
    expect(typeBody({ ...f, source: "editor" }).file_name).toBe("");
  });

  it("gives the element the parameters' defaults that are set", () => {
    expect(defaultConfig(formOf(stored))).toEqual({ max: 3, week: "mo", note: null });
  });
});

describe("the key made from a name", () => {
  it.each([
    ["Wochentage Übersicht", "wochentage-uebersicht"],
    ["  Straße & Platz!  ", "strasse-platz"],
    ["漢字", ""],
    ["x".repeat(70), "x".repeat(64)],
  ])("%s gives %s", (name, key) => {
    expect(keyOf(name)).toBe(key);
  });
});

describe("fieldOfRefusal", () => {
  it.each([
    ["fieldType.tagInvalid", true, "tag"],
    ["fieldType.tagTaken", false, "tag"],
    ["fieldType.keyTaken", true, "key"],
    ["fieldType.keyInvalid", false, null],
    ["common.nameRequired", false, "name"],
    ["fieldType.sourceInvalid", true, null],
  ] as const)("%s (new: %s) belongs to %s", (code, isNew, want) => {
    expect(fieldOfRefusal(code, isNew)).toBe(want);
  });
});
