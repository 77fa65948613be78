import { describe, expect, test } from "vitest";
import { bestSlot, deadline, icsName, longDay, parseCreds, pathValueOf, spanText, timeText } from "./pollformat";
import { chooseLang, pollTexts, textOf } from "./polltexts";

describe("dates are written as stored, never shifted", () => {
  test.each([
    // A day at the edge of the year stays that day whatever the zone of the machine.
    ["en", { id: "a", date: "2026-12-31" }, "Thursday, December 31, 2026", "All day"],
    ["de", { id: "a", date: "2027-01-01", start: "00:00" }, "Freitag, 1. Januar 2027", "0:00"],
    ["en", { id: "a", date: "2026-06-01", start: "09:00", end: "10:30" }, "Monday, June 1, 2026", "9:00 AM – 10:30 AM"],
    ["de", { id: "a", date: "2026-06-01", end_date: "2026-06-03" }, "Montag, 1. Juni 2026", "1. Juni 2026 – 3. Juni 2026"],
    ["de", { id: "a", date: "2026-06-01", start: "22:00", end: "02:00", end_date: "2026-06-02" }, "Montag, 1. Juni 2026", "22:00 – 2. Juni 2026 2:00"],
  ])("%s %j", (lang, slot, day, time) => {
    expect(longDay(lang, slot.date)).toBe(day);
    expect(timeText(lang, slot, "All day")).toBe(time);
  });

  test("the span runs from the first day to the latest last day", () => {
    expect(spanText("en", [])).toBe("");
    expect(spanText("en", [{ id: "a", date: "2026-06-01" }, { id: "b", date: "2026-06-01", start: "10:00" }])).toBe("Monday, June 1, 2026");
    expect(
      spanText("en", [
        { id: "a", date: "2026-06-05", end_date: "2026-06-09" },
        { id: "b", date: "2026-06-01" },
        { id: "c", date: "2026-06-07" },
      ]),
    ).toBe("Jun 1, 2026 – Jun 9, 2026");
  });

  test("a deadline is day, month and time; an unreadable one stays as it is", () => {
    expect(deadline("de", "2026-12-01T18:00")).toBe("1. Dezember um 18:00");
    expect(deadline("en", "soon")).toBe("soon");
  });
});

test.each([
  ["no votes", {}, ""],
  ["all zero", { a: { yes: 0 } }, ""],
  ["a tie keeps the first", { a: { yes: 3 }, b: { yes: 3 } }, "a"],
  ["one yes beats any number of maybes", { a: { maybe: 999 }, b: { yes: 1 } }, "b"],
  ["maybe decides between equal yes", { a: { yes: 2 }, b: { yes: 2, maybe: 1 } }, "b"],
  ["only maybes", { b: { maybe: 1 } }, "b"],
])("best date: %s", (_, sums, want) => {
  expect(bestSlot([{ id: "a", date: "2026-01-01" }, { id: "b", date: "2026-01-02" }], sums)).toBe(want);
});

test("addresses and stored credentials", () => {
  expect(pathValueOf("/p/abc%2Fdef/")).toBe("abc/def");
  expect(pathValueOf("/p/%E0%A4")).toBe("%E0%A4");
  expect(parseCreds('{"id":"v_x","token":"t"}')).toEqual({ id: "v_x", token: "t" });
  for (const bad of [null, "", "{", "[]", "null", '{"id":"v_x"}', '{"id":1,"token":"t"}']) expect(parseCreds(bad)).toBeNull();
  expect(icsName("Sommerfest 2026: Grillen & mehr!")).toBe("Sommerfest-2026-Grillen-mehr-.ics");
  expect(icsName("Fête d’été")).toBe("Fête-d-été.ics");
});

describe("texts", () => {
  test("every key exists in every language, with the same placeholders", () => {
    const keys = Object.keys(pollTexts.en).sort();
    const holes = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort().join();
    for (const [lang, table] of Object.entries(pollTexts)) {
      expect(Object.keys(table).sort(), lang).toEqual(keys);
      for (const k of keys) expect(holes(table[k]), `${lang}.${k}`).toBe(holes(pollTexts.en[k]));
    }
  });

  test("a missing text falls back to English, then to the key", () => {
    const table = { en: { a: "Votes so far: {n}", b: "B" }, de: { b: "Be" } };
    expect(textOf(table, "de", "a", { n: 3 })).toBe("Votes so far: 3");
    expect(textOf(table, "de", "b")).toBe("Be");
    expect(textOf(table, "fr", "b")).toBe("B");
    expect(textOf(table, "de", "nothing")).toBe("nothing");
  });

  test.each([
    [["de-DE", "en"], "fr", "de"],
    [["ja-JP", "ja"], "fr", "fr"],
    [["ja-JP"], "xx", "en"],
    [["pt-BR", "ES"], undefined, "es"],
    [[], undefined, "en"],
  ])("browser %j with a date finding in %s speaks %s", (browser, poll, want) => {
    expect(chooseLang(browser, poll)).toBe(want);
  });
});
