import { describe, expect, test } from "vitest";
import { bookingLangs, bookingLanguage, bookingText, bookingTexts } from "./bookingTexts";

// Every key the page uses, in the order the page's texts are listed.
const keys =
  "title loadError notFound tooMany chooseType chooseDate chooseTime availableTimes pickDayHint noDates noTimes full " +
  "placesLeft placeLeft perDate allDay timesIn timesInOwn showOwnTime showPageTime minutes back prevMonth nextMonth " +
  "change yourDetails name email emailHint required emailInvalid book next fileRemove fileReplace booking bookedTitle " +
  "bookedText mailed notMailed addToCalendar meeting joinMeeting copy copied bookAnother manageGone yourBooking " +
  "changeUntil tooLateText reschedule cancelBooking cancelQuestion cancelYes cancelling moveTo moveYes moving movedText " +
  "editAnswers answersSaved formChanged movedMailed cancelledText cancelledMailed isCancelled manageLink manageLinkHint " +
  "slotTaken alreadyBooked seats seatsHint seatsCount notEnoughSeats changed tooFast expired";

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("booking texts", () => {
  test("each language has exactly the page's keys, none empty, with English's placeholders", () => {
    const want = keys.split(" ");
    expect(want).toHaveLength(77);
    for (const lang of bookingLangs) {
      const table = bookingTexts[lang];
      expect(Object.keys(table).sort(), lang).toEqual([...want].sort());
      for (const key of want) {
        expect(table[key as keyof typeof table]?.trim(), `${lang} ${key}`).toBeTruthy();
        expect(placeholders(table[key as keyof typeof table]!), `${lang} ${key}`).toEqual(placeholders(bookingTexts.en[key as keyof typeof table]!));
      }
    }
  });

  test("English texts the visitor reads word for word", () => {
    expect(bookingText("en", "notFound")).toBe("This appointment booking does not exist (any more).");
    expect(bookingText("en", "tooMany")).toBe("Too many requests – please wait a moment and try again.");
    expect(bookingText("en", "slotTaken")).toBe("This date has just been booked – please choose another one.");
    expect(bookingText("en", "timesIn", { tz: "Europe/Berlin" })).toBe("Times in Europe/Berlin");
    expect(bookingText("en", "mailed", { email: "a@b.example" })).toBe(
      "We have sent a confirmation with a calendar invitation to a@b.example.",
    );
  });

  test("a missing text falls back to English, then to the key; unknown placeholders stay", () => {
    const table = { en: { only: "English {n} {x}" }, de: {}, fr: {}, it: {}, es: {} };
    expect(bookingText("de", "only", { n: 2 }, table)).toBe("English 2 {x}");
    expect(bookingText("fr", "nowhere", {}, table)).toBe("nowhere");
  });

  test.each([
    [["de-DE", "en"], "fr", "de"],
    [["pt-BR", "pt"], "it", "it"],
    [["pt-BR"], "xx", "en"],
    [["ES"], "de", "es"],
    [[], undefined, "en"],
  ])("browser %j on a page in %s speaks %s", (preferred, page, want) => {
    expect(bookingLanguage(preferred, page)).toBe(want);
  });
});
