// The colour theme: light, dark, or whatever the system prefers. The choice is
// kept under the same local-storage key that index.html's inline script reads
// before the first paint, so a reload never flashes the other theme.

export type ThemeChoice = "light" | "dark" | "system";

export const themeKey = "vl-theme";
export const themeChoices: ThemeChoice[] = ["light", "dark", "system"];

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;
type Root = Pick<HTMLElement, "setAttribute" | "removeAttribute">;

/** The stored choice; anything unknown, missing or unreadable means "system". */
export function readTheme(storage: Storage | null): ThemeChoice {
  try {
    const v = storage?.getItem(themeKey);
    return v === "light" || v === "dark" ? v : "system";
  } catch {
    return "system";
  }
}

/** Sets or clears data-theme on the root element, as the inline script does. */
export function applyTheme(root: Root, choice: ThemeChoice): void {
  if (choice === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", choice);
}

/** Keeps the choice and applies it. Storage that refuses the write only loses persistence. */
export function chooseTheme(storage: Storage | null, root: Root, choice: ThemeChoice): void {
  try {
    storage?.setItem(themeKey, choice);
  } catch {
    // Private modes may refuse storage; the theme still applies to this page.
  }
  applyTheme(root, choice);
}
