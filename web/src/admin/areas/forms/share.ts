// Where visitors reach a published form: its own page on this instance, and
// the snippet that draws it into another website.

/** The address of the form's own page. */
export function hostedAddress(origin: string, key: string): string {
  return `${origin}/f/${encodeURIComponent(key)}`;
}

/** The HTML that shows the form inside another website: the placeholder element and the embed script. */
export function embedSnippet(origin: string, key: string): string {
  // Form keys hold only a–z, 0–9 and "-", so the key goes into the attribute as it is.
  return `<div data-velmora="${key}"></div>\n<script src="${origin}/embed.js" async></script>`;
}
