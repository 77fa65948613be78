// The statistics context that the public pages send with their calls: the
// kind of device by the window's width, the embedding website and the
// campaign of the page address.

/** Statistics context of a visit. */
export interface Ctx {
  d: string;
  s: string;
  us: string;
  uc: string;
}

/** "mobile", "tablet" or "desktop" by the window's width. */
export function device(width: number = window.innerWidth): string {
  if (width < 640) return "mobile";
  if (width < 1024) return "tablet";
  return "desktop";
}

/** The campaign values of a page address: its "utm_" parameters (first values). */
export function utmOf(params: URLSearchParams): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of params) if (k.startsWith("utm_") && !(k in out)) out[k] = v;
  return out;
}

/** The context of a page embedded in `site` ("" when not embedded) with these campaign values. */
export function statContext(site: string, utm: Record<string, string>, width?: number): Ctx {
  return { d: device(width), s: site, us: utm.utm_source ?? "", uc: utm.utm_campaign ?? "" };
}
