// Themes as the server answers them, the editor's form of one, the checks the
// editor makes before the server does (the same rules, so a refusal shows at
// its field at once), the body of a save, and the sample form of the preview.
import type { Definition } from "../../../renderer/rules";
import type { Theme as PublicTheme, ThemeFont } from "../../../renderer/theme";

export interface Theme {
  id: number;
  name: string;
  settings: Record<string, unknown>;
  css: string;
  created_at: number;
  /** The change stamp, Unix milliseconds. */
  updated_at: number;
}

/** A theme as the list and the single read answer it. */
export interface AdminTheme extends Theme {
  /** Forms, date findings and booking pages that use it; null when they cannot be read. */
  forms: string[] | null;
  /** The files of its uploaded font; null when its font is not an uploaded one. */
  fonts: ThemeFont[] | null;
}

export const colorKeys = [
  { key: "accent", label: "Accent", fallback: "#4f46e5", hint: "Buttons, focus ring, selected options, progress." },
  { key: "on_accent", label: "Text on the accent", fallback: "#ffffff", hint: "Left empty, it is picked for contrast." },
  { key: "text", label: "Text", fallback: "#1d2330" },
  { key: "muted", label: "Muted text", fallback: "#5d6576", hint: "Help texts and placeholders." },
  { key: "bg", label: "Form background", fallback: "#ffffff" },
  { key: "input_bg", label: "Inputs", fallback: "#ffffff" },
  { key: "border", label: "Borders", fallback: "#cfd4de" },
  { key: "error", label: "Errors", fallback: "#c62828" },
  { key: "page_bg", label: "Page background", fallback: "#eef0f4", hint: "Around the form on its own page." },
] as const;

export const rangeKeys = [
  { key: "font_size", label: "Font size", min: 12, max: 24, unit: "px", fallback: 16 },
  { key: "radius", label: "Corner radius", min: 0, max: 32, unit: "px", fallback: 10 },
  { key: "gap", label: "Space between fields", min: 8, max: 48, unit: "px", fallback: 20 },
  { key: "padding", label: "Inner spacing", min: 0, max: 80, unit: "px", fallback: 32 },
  { key: "max_width", label: "Maximum width", min: 320, max: 1200, unit: "px", fallback: 640 },
] as const;

export const opacityRange = { min: 0, max: 100, fallback: 40 } as const;

export const fontWords = [
  { value: "system", label: "System" },
  { value: "humanist", label: "Humanist" },
  { value: "geometric", label: "Geometric" },
  { value: "rounded", label: "Rounded" },
  { value: "serif", label: "Serif" },
  { value: "mono", label: "Monospace" },
] as const;

export const buttonWords = [
  { value: "filled", label: "Filled" },
  { value: "outline", label: "Outline" },
  { value: "pill", label: "Pill" },
] as const;

export const shadowWords = [
  { value: "none", label: "None" },
  { value: "soft", label: "Soft" },
  { value: "strong", label: "Strong" },
] as const;

export const transitionWords = [
  { value: "none", label: "None" },
  { value: "fade", label: "Fade" },
  { value: "slide", label: "Slide" },
] as const;

/** The editor's form: settings as they are typed (texts for colours, numbers for ranges). */
export interface ThemeForm {
  name: string;
  settings: Record<string, string | number | boolean>;
  css: string;
}

/** The editor's form of a stored theme, or of a new one. */
export function formOf(t: Theme | null): ThemeForm {
  const settings: ThemeForm["settings"] = {};
  for (const [k, v] of Object.entries(t?.settings ?? {})) {
    if (typeof v === "string" || typeof v === "number" || typeof v === "boolean") settings[k] = v;
  }
  return { name: t?.name ?? "", settings, css: t?.css ?? "" };
}

/** The colour rule: "#" and 3 or 6 hexadecimal digits, blanks around allowed. */
export function isColor(v: string): boolean {
  return /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(v.trim());
}

/** A valid colour as six lower-case digits, for the native colour input; "" otherwise. */
export function sixDigits(v: string): string {
  const t = v.trim().toLowerCase();
  if (!isColor(t)) return "";
  return t.length === 4 ? "#" + [...t.slice(1)].map((c) => c + c).join("") : t;
}

/** The refusals the editor can see itself, by setting key. */
export function problemsOf(form: ThemeForm): Record<string, string> {
  const out: Record<string, string> = {};
  for (const { key } of [...colorKeys, { key: "page_overlay" }, { key: "bg_overlay" }]) {
    const v = form.settings[key];
    if (typeof v === "string" && v.trim() !== "" && !isColor(v)) out[key] = "A colour like #1e40af.";
  }
  const ranges = [...rangeKeys, { key: "page_overlay_opacity", ...opacityRange }, { key: "bg_overlay_opacity", ...opacityRange }];
  for (const r of ranges) {
    const v = form.settings[r.key];
    if (typeof v === "number" && (!Number.isInteger(v) || v < r.min || v > r.max)) {
      out[r.key] = `A whole number from ${r.min} to ${r.max}.`;
    }
  }
  return out;
}

/** The settings as the server takes them: empty texts and unset images left out. */
export function settingsOf(form: ThemeForm): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(form.settings)) {
    if (typeof v === "string" && v.trim() === "") continue;
    if ((k === "page_image" || k === "bg_image") && v === 0) continue;
    if (k === "button_full" && v !== true) continue;
    out[k] = typeof v === "string" && isColor(v) ? sixDigits(v) : v;
  }
  return out;
}

/** The body of a create or an update (without the stamp). */
export function themeBody(form: ThemeForm) {
  return { name: form.name, settings: settingsOf(form), css: form.css };
}

/** Whether the form differs from what is stored (a new theme: from the blank form). */
export function isDirty(form: ThemeForm, stored: Theme | null): boolean {
  return JSON.stringify(themeBody(form)) !== JSON.stringify(themeBody(formOf(stored)));
}

/** The CSS limit of the server, in bytes. */
export const maxCSS = 64 * 1024;

export function byteSize(s: string): number {
  return new TextEncoder().encode(s).length;
}

/** "No form", "Form a" or "3 users". */
export function usedByText(names: string[] | null): string {
  if (names === null) return "Unknown";
  if (names.length === 0) return "Not used";
  return names.length === 1 ? names[0] : `${names.length} uses`;
}

/** The font files the preview declares for the form's font, from the uploaded fonts. */
export function fontsFor(form: ThemeForm, uploaded: { family: string; weight: number; style: string; format: string; url: string }[]): ThemeFont[] | null {
  const font = form.settings.font;
  if (typeof font !== "string" || !font.startsWith("custom:")) return null;
  const family = font.slice(7);
  return uploaded
    .filter((f) => f.family === family)
    .map((f) => ({ family: f.family, weight: f.weight, style: f.style, format: f.format, url: f.url }));
}

/** The theme as a public page would get it, for the preview. */
export function previewTheme(form: ThemeForm, fonts: ThemeFont[] | null, id = 0): PublicTheme {
  return { id, settings: settingsOf(form), css: form.css, fonts: fonts ?? undefined };
}

/** The sample form of the preview: most kinds of field a theme styles, and a second step. */
export const sampleForm: Definition = {
  settings: {},
  steps: [
    {
      id: "s1",
      name: "About you",
      fields: [
        { id: "name", key: "name", type: "text", label: "Your name", required: true, placeholder: "Jane Doe" },
        { id: "mail", key: "email", type: "email", label: "E-mail", help: "We only use it to answer you." },
        {
          id: "topic",
          key: "topic",
          type: "radio",
          label: "Topic",
          options: [
            { value: "a", label: "A question" },
            { value: "b", label: "Feedback" },
          ],
        },
        { id: "note", key: "note", type: "textarea", label: "Message" },
        { id: "ok", key: "ok", type: "checkbox", label: "I agree to be contacted" },
      ],
    },
    { id: "s2", name: "Rating", fields: [{ id: "stars", key: "stars", type: "rating", label: "How did we do?" }] },
  ],
};
