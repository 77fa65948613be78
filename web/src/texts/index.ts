// The five languages the visitor pages speak.

export type Lang = "en" | "de" | "fr" | "it" | "es";

export const languages: readonly Lang[] = ["en", "de", "fr", "it", "es"];
