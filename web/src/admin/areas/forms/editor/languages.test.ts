// The server holds the same five sets of visitor texts; both sides compare
// their tables with one fixture, so a text changed on one side only fails a
// test.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { languageTexts } from "./languages";

const corpus = JSON.parse(
  readFileSync(join(__dirname, "../../../../../../tests/fixtures/texts/visitor_texts.json"), "utf8"),
) as Record<string, Record<string, string>>;

describe("visitor texts", () => {
  it("equal the server's in every language", () => {
    expect(Object.keys(languageTexts).sort()).toEqual(Object.keys(corpus).sort());
    for (const [lang, texts] of Object.entries(corpus)) {
      expect(languageTexts[lang as keyof typeof languageTexts]).toEqual(texts);
    }
  });
});
