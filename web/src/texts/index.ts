// The visitor texts of the date-finding and booking pages in the five visitor
// languages.

export type Lang = "en" | "de" | "fr" | "it" | "es";

export const languages: readonly Lang[] = ["en", "de", "fr", "it", "es"];

export const texts: Record<Lang, { unavailable: string }> = {
  en: { unavailable: "This page is not available." },
  de: { unavailable: "Diese Seite ist nicht verfügbar." },
  fr: { unavailable: "Cette page n’est pas disponible." },
  it: { unavailable: "Questa pagina non è disponibile." },
  es: { unavailable: "Esta página no está disponible." },
};

/** The first of the browser's preferred languages that the pages speak; English otherwise. */
export function pickLanguage(preferred: readonly string[]): Lang {
  for (const tag of preferred) {
    const base = tag.toLowerCase().split("-")[0];
    if ((languages as readonly string[]).includes(base)) return base as Lang;
  }
  return "en";
}
