// The connection of a form in the browser to the public API of its instance:
// loading the form data, the beacons, live calls, partial saves one after the
// other, the final submission, and resuming on the device or by link. The
// hosted page and the embed script both mount forms through `loadForm`.
import {
  mountForm,
  mountMessage,
  type Callbacks,
  type Definition,
  type FieldType,
  type LiveAnswer,
  type LiveTargets,
  type Limit,
  type Resumed,
  type SubmitOutcome,
  type Theme,
  type Value,
} from "../renderer/index";
import { statContext, type Ctx } from "./ctx";

export { device, utmOf, type Ctx } from "./ctx";

/** The form data of the public API. */
export interface PublicForm {
  definition: Definition;
  field_types?: Record<string, FieldType> | null;
  key: string;
  limit?: Limit | null;
  live?: LiveTargets | null;
  name: string;
  started: string;
  theme?: Theme | null;
  version: number;
}

export interface LoadOptions {
  /** The instance's origin; every request goes there. */
  origin: string;
  key: string;
  /** Host name of the embedding website; "" on the hosted page. */
  site: string;
  /** Campaign values by "utm_" name. */
  utm: Record<string, string>;
  /** Values of hidden fields given by an embed placeholder, by lower-case key. */
  hiddenGiven: Record<string, string>;
  /** Prefill values given by an embed placeholder, by lower-case parameter name. */
  prefillGiven: Record<string, string>;
  followRedirect: boolean;
  /** Failure texts: an error answer, and no answer at all. */
  unavailable: string;
  unreachable: string;
  onLoaded?: (data: PublicForm) => void;
  onSubmitted?: () => void;
}

const kTooFastWait = 3500;
const kLiveTimeout = 20000;

const fragmentRE = /^#vl-resume=([a-z0-9-]+)\.(s_[a-z2-7]{16})\.([A-Za-z0-9_-]+={0,2})$/;

interface ResumeRef {
  id: string;
  token: string;
}

/** The resume reference in a page address's fragment for this key, if any. */
export function resumeFragment(hash: string, key: string): ResumeRef | null {
  const m = fragmentRE.exec(hash);
  if (!m || m[1] !== key) return null;
  return { id: m[2], token: m[3] };
}

function storageKey(origin: string, key: string): string {
  return `vl-resume:${origin}|${key}`;
}

function readStored(origin: string, key: string): ResumeRef | null {
  try {
    const raw = localStorage.getItem(storageKey(origin, key));
    if (!raw) return null;
    const v = JSON.parse(raw) as ResumeRef;
    return typeof v.id === "string" && typeof v.token === "string" ? v : null;
  } catch {
    return null;
  }
}

function writeStored(origin: string, key: string, ref: ResumeRef | null): void {
  try {
    if (ref) localStorage.setItem(storageKey(origin, key), JSON.stringify(ref));
    else localStorage.removeItem(storageKey(origin, key));
  } catch {
    // Storage may be switched off; remembering is then not possible.
  }
}

/** Loads a form from the instance and mounts it in the container. */
export async function loadForm(container: HTMLElement, o: LoadOptions): Promise<PublicForm | null> {
  const base = `${o.origin}/api/v1/public/forms/${encodeURIComponent(o.key)}`;
  const ctx: Ctx = statContext(o.site, o.utm);
  const query = new URLSearchParams();
  for (const [k, v] of Object.entries(ctx)) if (v) query.set(k, v);
  let data: PublicForm;
  try {
    const res = await fetch(query.size ? `${base}?${query}` : base, { credentials: "omit" });
    if (!res.ok) {
      mountMessage(container, o.unavailable);
      return null;
    }
    data = (await res.json()) as PublicForm;
  } catch {
    mountMessage(container, o.unreachable);
    return null;
  }
  const loadedAt = Date.now();
  const d = data.definition;
  const settings = d.settings ?? {};
  const params = new URLSearchParams(location.search);
  const fields = d.steps.flatMap((s) => s.fields);

  const hidden: Record<string, string> = {};
  for (const f of fields) {
    if (f.type !== "hidden" || !f.key) continue;
    const given = o.hiddenGiven[f.key.toLowerCase()];
    if (given !== undefined) hidden[f.key] = given;
    else if (params.has(f.key)) hidden[f.key] = params.get(f.key)!;
  }
  const prefill: Record<string, string[]> = {};
  for (const f of fields) {
    if (!f.prefill) continue;
    const given = o.prefillGiven[f.prefill.toLowerCase()];
    prefill[f.prefill] = given !== undefined ? [given] : params.getAll(f.prefill);
  }

  // The state of this visit's submission, shared by partial saves, resume
  // and the final submission.
  let utm = { ...o.utm };
  let hiddenNow = { ...hidden };
  let saved: ResumeRef | null = null;
  let remember = false;
  let queue: Promise<unknown> = Promise.resolve();
  const tracked = new Set<string>();
  const resumable = !!settings.partial && (!!settings.resume_device || !!settings.resume_link);

  let ref: ResumeRef | null = null;
  if (resumable) {
    const fromLink = settings.resume_link ? resumeFragment(location.hash, data.key) : null;
    if (location.hash.startsWith("#vl-resume=") && resumeFragment(location.hash, data.key)) {
      history.replaceState(history.state, "", location.pathname + location.search);
    }
    const stored = settings.resume_device ? readStored(o.origin, data.key) : null;
    ref = fromLink ?? stored;
    remember = stored !== null;
  }

  const beacon = (path: string, body: Record<string, unknown>) => {
    fetch(`${base}/${path}`, {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ version: data.version, ctx, ...body }),
      keepalive: true,
      credentials: "omit",
    }).catch(() => {});
  };

  const submissionPart = (answers: Record<string, Value>, website: string, extra: Record<string, unknown>) => ({
    version: data.version,
    started: data.started,
    answers,
    hidden: hiddenNow,
    utm,
    ctx,
    page: location.href,
    website,
    ...(saved ? { id: saved.id, token: saved.token } : {}),
    ...extra,
  });

  const post = async (body: FormData): Promise<Response> =>
    fetch(`${base}/submissions`, { method: "POST", body, credentials: "omit" });

  const savePartial = async (answers: Record<string, Value>, step: number) => {
    const body = new FormData();
    body.append("submission", JSON.stringify(submissionPart(answers, "", { partial: true, step })));
    try {
      const res = await post(body);
      if (!res.ok) return;
      const out = (await res.json()) as { id?: string; token?: string };
      if (out.id && out.token) {
        saved = { id: out.id, token: out.token };
        if (remember && settings.resume_device) writeStored(o.origin, data.key, saved);
      }
    } catch {
      // A failing partial save is passed over; the final submission still waits for it.
    }
  };

  const sendFinal = async (answers: Record<string, Value>, files: Record<string, File>, website: string) => {
    const body = new FormData();
    body.append("submission", JSON.stringify(submissionPart(answers, website, {})));
    for (const [id, file] of Object.entries(files)) body.append(`file:${id}`, file, file.name);
    return post(body);
  };

  const callbacks: Callbacks = {
    start: () => beacon("start", {}),
    track: (kind, id) => {
      const k = `${kind}|${id}`;
      if (tracked.has(k)) return;
      tracked.add(k);
      beacon("event", { e: kind, id });
    },
    live: async (event, answers): Promise<LiveAnswer | null> => {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), kLiveTimeout);
      try {
        const res = await fetch(`${base}/live`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ version: data.version, started: data.started, event, answers, hidden: hiddenNow, utm, page: location.href }),
          signal: abort.signal,
          credentials: "omit",
        });
        if (!res.ok) return null;
        return (await res.json()) as LiveAnswer;
      } catch {
        return null;
      } finally {
        clearTimeout(timer);
      }
    },
    step: (answers, step) => {
      queue = queue.then(() => savePartial(answers, step));
    },
    submit: async (_data, s): Promise<SubmitOutcome> => {
      await queue;
      try {
        let res = await sendFinal(s.answers, s.files, s.website);
        let out = await readAnswer(res);
        if (res.status === 400 && out.code === "submission.tooFast") {
          await new Promise((r) => setTimeout(r, Math.max(0, loadedAt + kTooFastWait - Date.now())));
          res = await sendFinal(s.answers, s.files, s.website);
          out = await readAnswer(res);
        }
        if (res.ok) {
          writeStored(o.origin, data.key, null);
          return { ok: true };
        }
        if (out.code === "submission.full") return { full: true };
        if (Array.isArray(out.errors) && out.errors.length > 0) return { errors: out.errors };
        return { failed: true };
      } catch {
        return { failed: true };
      }
    },
  };
  if (ref && resumable) {
    const r = ref;
    callbacks.resume = {
      load: async (): Promise<Resumed | null> => {
        try {
          const res = await fetch(`${base}/resume`, {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ id: r.id, token: r.token }),
            credentials: "omit",
          });
          if (res.status === 404) writeStored(o.origin, data.key, null);
          if (!res.ok) return null;
          const got = (await res.json()) as { answers?: Record<string, Value>; step?: string; hidden?: Record<string, string>; utm?: Record<string, string> };
          saved = r;
          hiddenNow = { ...(got.hidden ?? {}) };
          utm = { ...(got.utm ?? {}) };
          return { answers: got.answers ?? {}, step: got.step ?? "", hidden: hiddenNow };
        } catch {
          return null;
        }
      },
      restart: () => {
        writeStored(o.origin, data.key, null);
        remember = false;
      },
    };
  }
  if (settings.partial && settings.resume_device) {
    callbacks.remember = (on) => {
      remember = on;
      writeStored(o.origin, data.key, on ? saved : null);
    };
  }
  if (settings.partial && settings.resume_link) {
    callbacks.resumeLink = async () => {
      await queue;
      if (!saved) return null;
      return `${location.origin}${location.pathname}${location.search}#vl-resume=${data.key}.${saved.id}.${saved.token}`;
    };
  }

  o.onLoaded?.(data);
  mountForm(container, {
    definition: d,
    hidden,
    prefill,
    limit: data.limit ?? null,
    theme: data.theme ?? null,
    imageBase: o.origin,
    fieldTypes: data.field_types ?? null,
    followRedirect: o.followRedirect,
    live: data.live ?? null,
    callbacks,
    remembered: remember,
    onSubmitted: o.onSubmitted,
  });
  return data;
}

async function readAnswer(res: Response): Promise<{ code?: string; errors?: { field: string; message: string }[] }> {
  try {
    return (await res.json()) as { code?: string; errors?: { field: string; message: string }[] };
  } catch {
    return {};
  }
}
