// The manual's addresses and links: a chapter is "#/manual/<name>", a section
// of it "#/manual/<name>?section=<id>", so that moving between sections keeps
// the chapter on screen. Links written in the chapters ("08-design.md#themes",
// "#setup") are turned into those addresses before the chapter is shown.

export const manualPath = "/manual";

export const languages = [
  { value: "en", label: "English" },
  { value: "de", label: "Deutsch" },
  { value: "fr", label: "Français" },
  { value: "it", label: "Italiano" },
  { value: "es", label: "Español" },
] as const;

export type Language = (typeof languages)[number]["value"];

export const languageKey = "vl-manual-lang";

/** DOMPurify gives every id this prefix, so the chapter's ids cannot clash with the page's. */
export const idPrefix = "user-content-";

export interface ChapterItem {
  name: string;
  title: string;
}

export interface ChapterList {
  chapters: ChapterItem[];
  lang: string;
}

export interface ChapterText {
  html: string;
  lang: string;
  name: string;
}

/** The fragment address of a chapter, or of one of its sections. */
export function chapterHash(name: string, section = ""): string {
  const base = `#${manualPath}/${encodeURIComponent(name)}`;
  return section === "" ? base : `${base}?section=${encodeURIComponent(section)}`;
}

/** The chapter a path names ("/manual/api" gives "api"); empty for the manual's own path. */
export function chapterOf(path: string): string | null {
  if (path === manualPath) return "";
  const m = /^\/manual\/([a-z0-9-]+)$/.exec(path);
  return m ? m[1] : null;
}

/** The section the fragment's query names, or "". */
export function sectionOf(hash: string): string {
  const q = hash.indexOf("?");
  if (q < 0) return "";
  return new URLSearchParams(hash.slice(q + 1)).get("section") ?? "";
}

/** A chapter's name from its file name: "07-api.md" gives "api". */
export function nameOfFile(file: string): string {
  const stem = file.replace(/\.md$/, "");
  const dash = stem.indexOf("-");
  return dash > 0 ? stem.slice(dash + 1) : stem;
}

/** A link's fragment as text; a stray "%" leaves it as written instead of failing the chapter. */
function decodedSection(fragment: string): string {
  try {
    return decodeURIComponent(fragment);
  } catch {
    return fragment;
  }
}

/**
 * Where a link of a chapter leads inside the app: a section of this or another
 * chapter, as a fragment address; null for a link that leaves the manual.
 */
export function appLink(href: string, current: string): string | null {
  if (/^[a-z][a-z0-9+.-]*:/i.test(href) || href.startsWith("//")) return null;
  const hash = href.indexOf("#");
  const file = hash < 0 ? href : href.slice(0, hash);
  const section = hash < 0 ? "" : decodedSection(href.slice(hash + 1));
  if (file === "") return chapterHash(current, section);
  if (!/^[A-Za-z0-9_-]+\.md$/.test(file)) return null;
  return chapterHash(nameOfFile(file), section);
}

/** The remembered language, English when none or an unknown one is kept. */
export function storedLanguage(store: Pick<Storage, "getItem"> | null): Language {
  const v = store?.getItem(languageKey) ?? "";
  return languages.some((l) => l.value === v) ? (v as Language) : "en";
}

export interface Section {
  id: string;
  title: string;
  level: 2 | 3;
}

/**
 * Prepares a sanitised chapter for the page: its links become app addresses
 * (outside links open in a new tab), and its sections are listed for the
 * contents.
 */
export function prepareChapter(root: ParentNode, current: string): Section[] {
  for (const a of Array.from(root.querySelectorAll("a[href]"))) {
    const target = appLink(a.getAttribute("href") ?? "", current);
    if (target !== null) {
      a.setAttribute("href", target);
    } else {
      a.setAttribute("target", "_blank");
      a.setAttribute("rel", "noopener noreferrer");
    }
  }
  const sections: Section[] = [];
  for (const h of Array.from(root.querySelectorAll("h2[id], h3[id]"))) {
    const id = h.id.startsWith(idPrefix) ? h.id.slice(idPrefix.length) : h.id;
    sections.push({ id, title: h.textContent ?? "", level: h.tagName === "H2" ? 2 : 3 });
  }
  return sections;
}
