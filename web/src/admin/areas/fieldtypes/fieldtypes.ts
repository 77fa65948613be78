// Custom field types as the server answers them, the editor's form of one
// (parameters as in custom nodes, with their defaults as typed text), the
// body of a save, and what the preview hands the element.
import { formOf as nodeFormOf, paramsOf, type Param, type ParamForm } from "../flownodes/flownodes";

export const valueTypes = [
  { value: "text", label: "Text" },
  { value: "number", label: "Number" },
  { value: "boolean", label: "Yes or no" },
  { value: "list", label: "List" },
  { value: "object", label: "Object" },
] as const;

export type ValueType = (typeof valueTypes)[number]["value"];

export interface FieldType {
  id: number;
  key: string;
  name: string;
  icon: string;
  tag: string;
  value_type: ValueType;
  params: Param[];
  code: string;
  source: "editor" | "upload";
  file_name: string;
  /** The script's length in bytes. */
  size: number;
  created_at: number;
  /** The change stamp, Unix milliseconds. */
  updated_at: number;
  /** The script's address for this version. */
  url: string;
  /** The names of the forms that use it. */
  forms: string[];
}

export interface TypeForm {
  name: string;
  icon: string;
  tag: string;
  value_type: ValueType;
  params: ParamForm[];
  code: string;
  source: "editor" | "upload";
  file_name: string;
}

const starter = `class Field extends HTMLElement {
  connectedCallback() {
    const input = document.createElement("input");
    input.setAttribute("aria-label", this.field?.label ?? "");
    input.value = this.value ?? "";
    input.addEventListener("input", () =>
      this.dispatchEvent(new CustomEvent("vl-change", { detail: input.value })),
    );
    this.replaceChildren(input);
  }
}
customElements.define("TAG", Field);
`;

/** The script a new field type starts with: an element that reports what is typed. */
export function starterCode(tag: string): string {
  return starter.replace("TAG", tag || "vl-my-field");
}

/** The editor's form of a stored field type, or of a new one. */
export function formOf(t: FieldType | null): TypeForm {
  if (t === null) {
    return { name: "", icon: "", tag: "", value_type: "text", params: [], code: starterCode(""), source: "editor", file_name: "" };
  }
  return {
    name: t.name,
    icon: t.icon,
    tag: t.tag,
    value_type: t.value_type,
    // The parameter rows are those of custom nodes.
    params: nodeFormOf({ ...emptyNode, params: t.params }).params,
    code: t.code,
    source: t.source,
    file_name: t.file_name,
  };
}

const emptyNode = {
  id: 0,
  key: "",
  name: "",
  description: "",
  color: "",
  inputs: 1,
  outputs: [],
  params: [] as Param[],
  code: "",
  created_at: 0,
  updated_at: 0,
};

/** The body of a create or an update (without key and stamp). */
export function typeBody(form: TypeForm) {
  return {
    name: form.name,
    icon: form.icon.trim(),
    tag: form.tag.trim(),
    value_type: form.value_type,
    params: paramsOf({ name: "", description: "", color: "", outputs: [], params: form.params, code: "" }),
    code: form.code,
    source: form.source,
    file_name: form.source === "upload" ? form.file_name : "",
  };
}

/** Whether the form differs from what is stored (a new type: from the blank form). */
export function isDirty(form: TypeForm, stored: FieldType | null): boolean {
  return JSON.stringify(typeBody(form)) !== JSON.stringify(typeBody(formOf(stored)));
}

/** The settings an element of the type gets when a form field leaves them at their defaults. */
export function defaultConfig(form: TypeForm): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const p of typeBody(form).params) if (p.name !== "") out[p.name] = p.default;
  return out;
}

/** The size of a script as the server counts it, in bytes. */
export function byteSize(code: string): number {
  return new TextEncoder().encode(code).length;
}

/** "12 KB" and the like. */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

/** The largest script the server keeps. */
export const maxCode = 2 * 1024 * 1024;

/**
 * The field of the editor that a refused save's code belongs to, or null for
 * the top: the key is the editor's only while the type is new (it cannot
 * change later, and an empty key is made from the name).
 */
export function fieldOfRefusal(code: string, isNew: boolean): "name" | "key" | "tag" | null {
  switch (code) {
    case "common.nameRequired":
      return "name";
    case "fieldType.keyInvalid":
    case "fieldType.keyTaken":
      return isNew ? "key" : null;
    case "fieldType.tagInvalid":
    case "fieldType.tagTaken":
      return "tag";
    default:
      return null;
  }
}
