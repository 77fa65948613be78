// The colour tokens of admin.css, read from the file itself: every pair of text
// and background the screens use reaches 4.5:1 and the focus ring 3:1, in the
// light and the dark theme. The browser test checks the screens it visits; this
// also covers states it does not stop in, such as hovered rows and buttons.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const css = readFileSync(new URL("./admin.css", import.meta.url), "utf8");

/** The light and the dark value of each token declared as light-dark(#…, #…). */
function tokens(): Map<string, [string, string]> {
  const out = new Map<string, [string, string]>();
  for (const m of css.matchAll(/(--[\w-]+):\s*light-dark\((#[0-9a-f]{6}),\s*(#[0-9a-f]{6})\)/gi)) {
    out.set(m[1], [m[2], m[3]]);
  }
  return out;
}

function luminance(hex: string): number {
  const n = parseInt(hex.slice(1), 16);
  const [r, g, b] = [n >> 16, (n >> 8) & 255, n & 255].map((c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("contrast", () => {
  it("knows the reference values", () => {
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrast("#767676", "#ffffff")).toBeCloseTo(4.54, 2);
  });
});

describe("colour tokens", () => {
  const t = tokens();
  const surfaces = ["--bg", "--surface", "--surface-2", "--surface-hover"];
  const text = (fg: string, bgs: string[]) => bgs.map((bg) => ({ fg, bg, min: 4.5 }));
  const pairs = [
    ...text("--text", surfaces),
    ...text("--text-2", surfaces),
    ...text("--text-3", [...surfaces, "--accent-soft"]),
    ...text("--accent", surfaces),
    ...text("--accent-text", ["--accent", "--accent-hover"]),
    ...text("--accent-soft-text", ["--accent-soft"]),
    ...text("--danger-text", ["--danger", "--danger-hover"]),
    ...text("--danger-soft-text", ["--danger-soft"]),
    // The refusal below a field, on a card or a dialog.
    ...text("--danger", ["--surface"]),
    ...text("--success", ["--success-soft"]),
    ...text("--warning", ["--warning-soft"]),
    ...text("--info-text", ["--info-soft"]),
    ...["--bg", "--surface", "--surface-2"].map((bg) => ({ fg: "--focus", bg, min: 3 })),
  ];

  it("reads every token it checks from the style sheet", () => {
    const missing = [...new Set(pairs.flatMap((p) => [p.fg, p.bg]))].filter((name) => !t.has(name));
    expect(missing).toEqual([]);
  });

  for (const [theme, i] of [
    ["light", 0],
    ["dark", 1],
  ] as const) {
    it(`reach their contrast in the ${theme} theme`, () => {
      const short = pairs
        .map((p) => ({ ...p, ratio: contrast(t.get(p.fg)![i], t.get(p.bg)![i]) }))
        .filter((p) => p.ratio < p.min)
        .map((p) => `${p.fg} on ${p.bg}: ${p.ratio.toFixed(2)} < ${p.min}`);
      expect(short).toEqual([]);
    });
  }
});
