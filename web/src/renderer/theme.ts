// A theme's settings as style rules of a form, and its fonts, declared once
// per document (a font face declared inside a shadow root is not used).

export interface ThemeFont {
  family?: string;
  url?: string;
  weight?: number | string;
  style?: string;
  format?: string;
}

export interface Theme {
  id?: number;
  settings?: Record<string, unknown>;
  css?: string;
  fonts?: ThemeFont[];
}

const defaults: Record<string, string> = {
  accent: "#4f46e5",
  text: "#1d2330",
  muted: "#5d6576",
  bg: "#ffffff",
  input_bg: "#ffffff",
  border: "#cfd4de",
  error: "#c62828",
};

const fontStacks: Record<string, string> = {
  system: 'system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif',
  humanist: '"Seravek", "Gill Sans Nova", Ubuntu, Calibri, "DejaVu Sans", source-sans-pro, sans-serif',
  geometric: 'Avenir, Montserrat, Corbel, "URW Gothic", source-sans-pro, sans-serif',
  rounded: '"SF Pro Rounded", "Hiragino Maru Gothic ProN", Quicksand, Comfortaa, Manjari, "Arial Rounded MT", sans-serif',
  serif: 'Charter, "Bitstream Charter", "Sitka Text", Cambria, Georgia, serif',
  mono: 'ui-monospace, "Cascadia Code", "Source Code Pro", Menlo, Consolas, "DejaVu Sans Mono", monospace',
};

const shadows: Record<string, string> = {
  none: "none",
  soft: "0 4px 24px rgba(29, 35, 48, 0.08)",
  strong: "0 12px 40px rgba(29, 35, 48, 0.22)",
};

/** A family name with only letters, digits, blanks, "_" and "-". */
export function cleanFamily(s: string): string {
  return s.replace(/[^\p{L}\p{N} _-]/gu, "").trim();
}

function setting(t: Theme | null | undefined, key: string): string {
  const v = t?.settings?.[key];
  if (typeof v === "number") return String(v);
  return typeof v === "string" ? v.trim() : "";
}

// Only plain colour and length texts reach the style rules.
function safe(v: string): string {
  return /^[#\w\s.,%()-]*$/.test(v) ? v : "";
}

function luminance(hex: string): number | null {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(hex);
  if (!m) return null;
  const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join("") : m[1];
  const channel = (i: number) => {
    const c = parseInt(h.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(0) + 0.7152 * channel(2) + 0.0722 * channel(4);
}

function px(t: Theme | null | undefined, key: string, fallback: number): string {
  const n = Number(setting(t, key));
  return `${Number.isFinite(n) && setting(t, key) !== "" ? n : fallback}px`;
}

/** The address of the library image a setting names by its id; "" for none. */
export function imageURL(t: Theme | null | undefined, key: string, base: string): string {
  const id = t?.settings?.[key];
  return typeof id === "number" && Number.isInteger(id) && id > 0 ? new URL(`/img/${id}`, base).href : "";
}

/** The overlay colour of a setting at its opacity (percent, 40 when absent) as rgba(); "" without a colour. */
export function overlayColor(t: Theme | null | undefined, key: string): string {
  const m = /^#([0-9a-f]{6})$/i.exec(setting(t, key));
  if (!m) return "";
  const n = Number(setting(t, `${key}_opacity`));
  const opacity = setting(t, `${key}_opacity`) !== "" && Number.isFinite(n) ? Math.min(Math.max(n, 0), 100) : 40;
  const c = (i: number) => parseInt(m[1].slice(i, i + 2), 16);
  return `rgba(${c(0)}, ${c(2)}, ${c(4)}, ${opacity / 100})`;
}

/**
 * The background of the page around a form: its colour and, with a page
 * image, the image under its overlay as layers of background-image.
 */
export function pageBackground(t: Theme | null | undefined, base: string): { color: string; image: string } {
  const color = safe(setting(t, "page_bg"));
  const url = imageURL(t, "page_image", base);
  if (!url) return { color, image: "" };
  const overlay = overlayColor(t, "page_overlay");
  const layers = [`url(${JSON.stringify(url)})`];
  if (overlay) layers.unshift(`linear-gradient(${overlay}, ${overlay})`);
  return { color, image: layers.join(", ") };
}

/** The style rules of a form under this theme (or the defaults without one); images are addressed on `base`. */
export function themeCSS(t: Theme | null | undefined, base = ""): string {
  const color = (key: string) => safe(setting(t, key)) || defaults[key];
  const accent = color("accent");
  const onAccent = safe(setting(t, "on_accent")) || ((luminance(accent) ?? 0) > 0.4 ? "#1d2330" : "#ffffff");
  const font = setting(t, "font") || "system";
  const family = font.startsWith("custom:")
    ? `"${cleanFamily(font.slice(7))}", ${fontStacks.system}`
    : (fontStacks[font] ?? fontStacks.system);
  const shadow = shadows[setting(t, "shadow")] ?? (t ? shadows.none : shadows.soft);
  const vars = [
    `--vl-accent: ${accent}`,
    `--vl-on-accent: ${onAccent}`,
    `--vl-text: ${color("text")}`,
    `--vl-muted: ${color("muted")}`,
    `--vl-bg: ${color("bg")}`,
    `--vl-input-bg: ${color("input_bg")}`,
    `--vl-border: ${color("border")}`,
    `--vl-error: ${color("error")}`,
    `--vl-font: ${family}`,
    `--vl-font-size: ${px(t, "font_size", 16)}`,
    `--vl-radius: ${px(t, "radius", 10)}`,
    `--vl-gap: ${px(t, "gap", 20)}`,
    `--vl-padding: ${px(t, "padding", 32)}`,
    `--vl-max-width: ${px(t, "max_width", 640)}`,
    `--vl-shadow: ${shadow}`,
  ];
  let css = `:host { ${vars.join("; ")}; }\n`;
  const image = base ? imageURL(t, "bg_image", base) : "";
  if (image) {
    css += `.vl-card { background-image: url(${JSON.stringify(image)}); background-size: cover; background-position: center; }\n`;
    const overlay = overlayColor(t, "bg_overlay");
    if (overlay) {
      css += `.vl-card::before { content: ""; position: absolute; inset: 0; border-radius: inherit; background: ${overlay}; pointer-events: none; }\n`;
    }
  }
  return css + (t?.css ?? "");
}

/** The class names the theme's button, width and transition settings give the card. */
export function themeClasses(t: Theme | null | undefined): string[] {
  const out: string[] = [];
  const button = setting(t, "button");
  if (button === "outline" || button === "pill") out.push(`vl-button-${button}`);
  const full = t?.settings?.["button_full"];
  if (full === true || full === "true") out.push("vl-button-full");
  const transition = setting(t, "transition");
  if (transition === "fade" || transition === "slide") out.push(`vl-transition-${transition}`);
  return out;
}

const declared = new Set<string>();

/** Declares the theme's fonts in the document, each once. */
export function declareFonts(t: Theme | null | undefined, origin: string): void {
  if (typeof FontFace === "undefined" || !document.fonts) return;
  for (const f of t?.fonts ?? []) {
    const family = cleanFamily(f.family ?? "");
    if (!family || !f.url) continue;
    const format = (f.format ?? "").toLowerCase();
    if (format && !["woff2", "woff", "ttf", "otf"].includes(format)) continue;
    const style = f.style === "italic" ? "italic" : "normal";
    const weight = String(f.weight ?? 400);
    const url = new URL(f.url, origin).href;
    const id = `${family}|${weight}|${style}|${url}`;
    if (declared.has(id)) continue;
    declared.add(id);
    const face = new FontFace(family, `url(${JSON.stringify(url)})`, { weight, style });
    document.fonts.add(face);
    face.load().catch(() => {});
  }
}
