// Navigation by the address fragment, so the page works under whatever path the
// server delivered it ("#/submissions" is the start view).

export const startPath = "/submissions";

/** The path of a fragment such as "#/settings/tokens"; empty or "#/" give the start view. */
export function routePath(hash: string): string {
  let p = hash.startsWith("#") ? hash.slice(1) : hash;
  const q = p.indexOf("?");
  if (q >= 0) p = p.slice(0, q);
  if (!p.startsWith("/")) p = "/" + p;
  p = p.replace(/\/+$/, "");
  return p === "" ? startPath : p;
}

/** The fragment address of a path, for links. */
export function href(path: string): string {
  return "#" + path;
}
