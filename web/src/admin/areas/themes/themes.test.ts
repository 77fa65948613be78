import { describe, expect, it } from "vitest";
import { formOf, isDirty, problemsOf, settingsOf, type Theme } from "./themes";
import { pageBackground, themeCSS } from "../../../renderer/theme";

const stored: Theme = {
  id: 3,
  name: "Brand",
  settings: { accent: "#aabbcc", radius: 0, button_full: true },
  css: "",
  created_at: 1,
  updated_at: 2,
};

describe("theme form", () => {
  it("refuses at the field what the server would refuse", () => {
    const cases: [Record<string, string | number | boolean>, Record<string, string>][] = [
      [{ accent: " #ABC " }, {}],
      [{ accent: "blue", bg_overlay: "#abcd" }, { accent: "A colour like #1e40af.", bg_overlay: "A colour like #1e40af." }],
      [{ font_size: 12, max_width: 1200, page_overlay_opacity: 0 }, {}],
      [{ font_size: 25, gap: 7, bg_overlay_opacity: 101, radius: 1.5 }, {
        font_size: "A whole number from 12 to 24.",
        gap: "A whole number from 8 to 48.",
        bg_overlay_opacity: "A whole number from 0 to 100.",
        radius: "A whole number from 0 to 32.",
      }],
    ];
    for (const [settings, want] of cases) expect(problemsOf({ name: "x", settings, css: "" })).toEqual(want);
  });

  it("sends colours in six digits and leaves out what means the default", () => {
    expect(settingsOf({ name: "x", settings: { accent: " #ABC ", text: " ", radius: 0, page_image: 0, bg_image: 7, button_full: false }, css: "" })).toEqual({
      accent: "#aabbcc",
      radius: 0,
      bg_image: 7,
    });
  });

  it("is clean as loaded and dirty after a change", () => {
    const form = formOf(stored);
    expect(isDirty(form, stored)).toBe(false);
    expect(isDirty({ ...form, settings: { ...form.settings, accent: "#ABC" } }, stored)).toBe(false);
    expect(isDirty({ ...form, css: "p{}" }, stored)).toBe(true);
    expect(isDirty(formOf(null), null)).toBe(false);
  });
});

describe("public theme", () => {
  const base = "https://forms.example";
  it("addresses library images by id, under their overlay", () => {
    const t = { settings: { page_bg: "#112233", page_image: 5, page_overlay: "#000000", page_overlay_opacity: 50, bg_image: 6 } };
    expect(pageBackground(t, base)).toEqual({
      color: "#112233",
      image: 'linear-gradient(rgba(0, 0, 0, 0.5), rgba(0, 0, 0, 0.5)), url("https://forms.example/img/5")',
    });
    expect(pageBackground({ settings: { page_image: 5 } }, base).image).toBe('url("https://forms.example/img/5")');
    expect(pageBackground({ settings: { page_image: "5" } }, base).image).toBe("");
    const css = themeCSS(t, base);
    expect(css).toContain('url("https://forms.example/img/6")');
    // No overlay colour: no overlay.
    expect(css).not.toContain("::before");
    expect(themeCSS({ settings: { bg_image: 6, bg_overlay: "#ffffff" } }, base)).toContain("rgba(255, 255, 255, 0.4)");
  });
});
