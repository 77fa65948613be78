import { describe, expect, it } from "vitest";
import { familiesOf, variantText, type Font } from "./fonts";

function font(id: number, family: string, weight = 400, style: Font["style"] = "normal"): Font {
  return { id, family, weight, style, format: "ttf", name: "", size: 1, created_at: 0, url: "", themes: [] };
}

describe("familiesOf", () => {
  it("keeps the server's order and tells families apart by exact name", () => {
    const got = familiesOf([font(1, "Deja Vu Sans"), font(2, "Deja Vu Sans", 700), font(3, "deja vu sans"), font(4, "Inter")]);
    expect(got.map((f) => [f.name, f.fonts.map((x) => x.id)])).toEqual([
      ["Deja Vu Sans", [1, 2]],
      ["deja vu sans", [3]],
      ["Inter", [4]],
    ]);
  });
});

describe("variantText", () => {
  it.each([
    [400, "normal", "Regular"],
    [700, "italic", "Bold italic"],
    [250, "normal", "250"],
  ] as const)("%i %s", (weight, style, want) => {
    expect(variantText({ weight, style })).toBe(want);
  });
});
