// The stored connections as the server shows them, and how the screen's form
// becomes the body of a save: the token is write-only, so an empty token field
// leaves the stored token alone.

/** GET /api/v1/connections lists these; the token never comes back. */
export interface Connection {
  id: string;
  type: ConnectionType;
  name: string;
  url: string;
  has_token: boolean;
  created_at: number;
}

export type ConnectionType = "pagewell" | "tabulo";

export const typeLabels: Record<ConnectionType, string> = { pagewell: "Pagewell", tabulo: "Tabulo" };

/** The answer of POST /connections/{id}/test. */
export type TestResult = { ok: true; summary: Record<string, number> } | { ok: false; error: string };

export interface ConnectionForm {
  type: ConnectionType;
  name: string;
  url: string;
  /** A new token; empty keeps the stored one. */
  token: string;
}

export function formOf(c: Connection | null): ConnectionForm {
  return c === null ? { type: "pagewell", name: "", url: "", token: "" } : { type: c.type, name: c.name, url: c.url, token: "" };
}

/** The body of POST or PUT; a token is sent only when one was typed. */
export function saveBody(f: ConnectionForm): Record<string, unknown> {
  const body: Record<string, unknown> = { type: f.type, name: f.name, url: f.url };
  if (f.token.trim() !== "") body.token = f.token;
  return body;
}

/** The summary of a successful test in words ("2 collections, 1 folder"). */
export function summaryText(summary: Record<string, number>): string {
  const words: Record<string, [string, string]> = {
    collections: ["collection", "collections"],
    folders: ["folder", "folders"],
    sources: ["data source", "data sources"],
    tables: ["table", "tables"],
  };
  return Object.entries(summary)
    .map(([k, n]) => {
      const [one, many] = words[k] ?? [k, k];
      return `${n} ${n === 1 ? one : many}`;
    })
    .join(", ");
}
