// The admin application's side of the REST API: one client that every screen
// uses, the records it answers with, and the error it throws.

/** A linked sign-in identity of an account. */
export interface Identity {
  id: number;
  user_id: number;
  provider: string;
  email: string;
  created_at: number;
  last_login_at: number;
}

/** An account as the server answers it. Zero times and empty lists are left out. */
export interface User {
  id: number;
  username: string;
  email: string;
  sso_only: boolean;
  created_at?: number;
  last_login_at?: number;
  identities?: Identity[];
}

export type TokenScope = "" | "forms" | "remote";

/** An API token as listed; its secret is never part of it. */
export interface APIToken {
  id: number;
  name: string;
  prefix: string;
  can_write: boolean;
  scope: TokenScope;
  created_by?: number;
  created_at: number;
  last_used_at: number | null;
}

/** A sign-in provider's button: its id and label. */
export interface SSOButton {
  id: string;
  label: string;
}

/** The remote instance chosen in this browser, whose data the screens show. */
export interface ChosenRemote {
  id: number;
  name: string;
  url: string;
}

/** What GET /api/v1/auth/status tells the application to show first. */
export interface AuthStatus {
  remote?: ChosenRemote;
  user: User | null;
  setup_required: boolean;
  setup_token_required?: boolean;
  sso?: SSOButton[];
  version?: string;
}

/** A failed request: the coded error body of the server, or a transport failure (status 0). */
export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly params: Record<string, unknown>;
  /** The whole answer as read, for the few errors whose answer carries more than code and params. */
  readonly body: unknown;

  constructor(status: number, code: string, message: string, params: Record<string, unknown> = {}, body: unknown = null) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.params = params;
    this.body = body;
  }
}

/**
 * The refusal in a finished request's answer: the server's coded error body,
 * or, for an answer that is not one (a proxy's page), the status with the
 * answer's text as the message.
 */
export function errorFromAnswer(status: number, text: string): ApiError {
  let data: unknown = null;
  try {
    data = text === "" ? null : JSON.parse(text);
  } catch {
    data = null;
  }
  const body = (data ?? {}) as { code?: unknown; error?: unknown; params?: unknown };
  return new ApiError(
    status,
    typeof body.code === "string" ? body.code : "",
    typeof body.error === "string" ? body.error : text.trim(),
    body.params && typeof body.params === "object" ? (body.params as Record<string, unknown>) : {},
    data,
  );
}

/** The header that marks a browser's write as made by this application. */
export const csrfHeader = "X-VL-CSRF";

const base = "/api/v1";

export type Fetch = (input: string, init: RequestInit) => Promise<Response>;

export interface RequestOptions {
  body?: unknown;
  headers?: Record<string, string>;
}

/** True for methods that change something and therefore carry the cross-site request header. */
export function isWrite(method: string): boolean {
  const m = method.toUpperCase();
  return m !== "GET" && m !== "HEAD";
}

function requestInit(method: string, opts: RequestOptions): RequestInit {
  const headers: Record<string, string> = { Accept: "application/json", ...opts.headers };
  const init: RequestInit = { method, headers, credentials: "same-origin", cache: "no-store" };
  if (isWrite(method)) headers[csrfHeader] = "1";
  if (opts.body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(opts.body);
  }
  return init;
}

/**
 * Reads that start before the application knows it will make them: while the
 * page asks who is signed in, the view in the address already fetches its
 * data. The first GET of such a path takes its answer, once; an answer nobody
 * took within a few seconds is dropped, so no screen is shown stale data.
 * A successful answer's body is read as soon as it comes, so that a screen
 * drawn after that can show it in its first drawing (`ready`).
 */
export class EarlyReads {
  private readonly waiting = new Map<string, { at: number; answer: Promise<Response>; body?: string }>();

  constructor(
    private readonly fetchImpl: Fetch,
    private readonly now: () => number = () => Date.now(),
    private readonly keepMS = 10_000,
  ) {}

  start(path: string): void {
    if (this.waiting.has(path)) return;
    const answer = this.fetchImpl(base + path, requestInit("GET", {}));
    const entry: { at: number; answer: Promise<Response>; body?: string } = { at: this.now(), answer };
    this.waiting.set(path, entry);
    // A read that nobody takes must not report its failure as unhandled.
    answer
      .then((res) => (res.ok && res.status !== 204 ? res.clone().text() : undefined))
      .then(
        (body) => (entry.body = body),
        () => {},
      );
  }

  /**
   * The body of a successful answer that has come in full, taken as `take`
   * takes it; undefined while it is on its way, for a failed or stale one
   * (left to `take`, so its error is shown as any other) or none.
   */
  ready(path: string): string | undefined {
    const e = this.waiting.get(path);
    if (e?.body === undefined) return undefined;
    this.waiting.delete(path);
    return this.now() - e.at <= this.keepMS ? e.body : undefined;
  }

  /** Forgets every answer not taken yet: reads made before anyone signed in answer for nobody. */
  drop(): void {
    this.waiting.clear();
  }

  take(path: string): Promise<Response> | undefined {
    const e = this.waiting.get(path);
    if (!e) return undefined;
    this.waiting.delete(path);
    return this.now() - e.at <= this.keepMS ? e.answer : undefined;
  }
}

/**
 * Builds the client. `onSignedOut` runs when the server says the session is gone,
 * so the application can return to the sign-in page from any screen; GETs take
 * the answers of `early` where it has them.
 */
export function createApi(fetchImpl: Fetch, onSignedOut: () => void = () => {}, early?: EarlyReads) {
  async function send<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
    const init = requestInit(method, opts);
    let res: Response;
    try {
      res = await ((method === "GET" ? early?.take(path) : undefined) ?? fetchImpl(base + path, init));
    } catch (e) {
      throw new ApiError(0, "", e instanceof Error ? e.message : String(e));
    }
    const text = res.status === 204 ? "" : await res.text();
    if (!res.ok) {
      const err = errorFromAnswer(res.status, text);
      if (err.code === "auth.sessionRequired" || err.code === "auth.required") onSignedOut();
      throw err;
    }
    if (text === "") return null as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      return null as T;
    }
  }

  return {
    get: <T>(path: string) => send<T>("GET", path),
    /**
     * The answer of an early read of the path that has come already, for a
     * screen's first drawing; undefined when there is none (the screen then
     * loads as usual).
     */
    ready: <T>(path: string): T | undefined => {
      const body = early?.ready(path);
      if (body === undefined) return undefined;
      try {
        return JSON.parse(body) as T;
      } catch {
        return undefined;
      }
    },
    post: <T>(path: string, body?: unknown, headers?: Record<string, string>) =>
      send<T>("POST", path, { body, headers }),
    put: <T>(path: string, body?: unknown) => send<T>("PUT", path, { body }),
    patch: <T>(path: string, body?: unknown) => send<T>("PATCH", path, { body }),
    del: (path: string) => send<null>("DELETE", path),
  };
}

export type Api = ReturnType<typeof createApi>;

declare global {
  interface Window {
    /** The reads the page's inline start script began (start.ts), for the application to take. */
    vlEarly?: EarlyReads;
  }
}

/**
 * Where the setup code travels. The header is the usual road; a code that a
 * header cannot carry unchanged (characters outside printable ASCII, or white
 * space at either end, which header parsing strips) goes in the body instead,
 * where the server looks first.
 */
export function setupCodeCarrier(code: string): { headers: Record<string, string>; bodyToken?: string } {
  if (code === "") return { headers: {} };
  if (/^[\x21-\x7e]([\x20-\x7e]*[\x21-\x7e])?$/.test(code)) {
    return { headers: { "X-VL-Setup-Token": code } };
  }
  return { headers: {}, bodyToken: code };
}
