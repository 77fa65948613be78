import { describe, expect, it } from "vitest";
import { bookingLanguage } from "../pages/bookingTexts";
import { chooseLang } from "../pages/polltexts";
import { visitorLang } from "./index";

describe("visitorLang", () => {
  const cases: [string[], string | undefined, string][] = [
    [["de-AT", "en"], "fr", "de"],
    [["pt-BR", "FR"], "de", "fr"],
    [["pt"], "it", "it"],
    [["pt"], "IT", "it"],
    [[], "xx", "en"],
    [["es_ES"], undefined, "es"],
  ];
  // The date-finding page and the booking page choose alike.
  it.each(cases)("%o with the page's %s gives %s", (preferred, page, want) => {
    expect(visitorLang(preferred, page)).toBe(want);
    expect(chooseLang(preferred, page)).toBe(want);
    expect(bookingLanguage(preferred, page)).toBe(want);
  });
});
