// Common code of the public pages (form, date finding, booking): which object the
// address names, and the frame the page draws into.
import "./connect.css";

/** The last segment of the page's path: the form key, the link token or the booking page key. */
export function pageKey(path: string = location.pathname): string {
  const seg = path.split("/").filter(Boolean).pop() ?? "";
  try {
    return decodeURIComponent(seg);
  } catch {
    return seg;
  }
}

/** The element the page draws into. */
export function pageRoot(): HTMLElement {
  return document.getElementById("page") ?? document.body;
}

/** Shows one short message in place of the page's content. */
export function showMessage(text: string, lang: string): void {
  document.documentElement.lang = lang;
  const p = document.createElement("p");
  p.className = "vl-message";
  p.textContent = text;
  pageRoot().replaceChildren(p);
}
