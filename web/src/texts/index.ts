// The five languages the visitor pages speak: their codes, their names as the
// admin writes them, and how a visitor's language is chosen. Forms, date
// findings and booking pages all take them from here.

export type Lang = "en" | "de" | "fr" | "it" | "es";

export const languages: readonly Lang[] = ["en", "de", "fr", "it", "es"];

/** Each language's name in English, as the admin's choices show it. */
export const languageNames: Record<Lang, string> = {
  en: "English",
  de: "German",
  fr: "French",
  it: "Italian",
  es: "Spanish",
};

/** The languages as the choices of a select: code and name, in the order above. */
export const languageChoices: { value: Lang; label: string }[] = languages.map((l) => ({ value: l, label: languageNames[l] }));

/** The language of a tag such as "de-AT" or "FR", or null when the pages do not speak it. */
export function knownLang(tag: string | undefined): Lang | null {
  const base = (tag ?? "").trim().toLowerCase().split(/[-_]/)[0];
  return (languages as readonly string[]).includes(base) ? (base as Lang) : null;
}

/**
 * The visitor's language: the first of the browser's preferred languages that
 * the pages speak, else the page's own language, else English.
 */
export function visitorLang(preferred: readonly string[], pageLang?: string): Lang {
  for (const tag of preferred) {
    const l = knownLang(tag);
    if (l) return l;
  }
  return knownLang(pageLang) ?? "en";
}
