// The remote instances as GET /api/v1/remotes and their status answer them,
// and how a status reads on the list.

export interface RemoteInstance {
  id: number;
  name: string;
  url: string;
  /** The first characters of the stored token; the token itself never comes back. */
  token_prefix: string;
  created_at: number;
  has_token: boolean;
}

export interface RemoteList {
  remotes: RemoteInstance[];
  /** The remote instance chosen in this browser; 0 for this instance. */
  active: number;
}

export interface RemoteStatus {
  local_version: string;
  reachable: boolean;
  version?: unknown;
  admin_enabled?: unknown;
  version_mismatch?: boolean;
  error?: string;
  error_code?: string;
}

export interface StatusLine {
  kind: "ok" | "warn" | "error";
  text: string;
  /** The other side's exact words, shown as they came. */
  detail?: string;
}

/** One line per row: reachable with its version (and a mismatch warning), or the error as the server gave it. */
export function statusLine(s: RemoteStatus): StatusLine {
  if (!s.reachable) {
    return { kind: "error", text: "Not reachable", detail: s.error ?? "unknown error" };
  }
  const version = typeof s.version === "string" ? s.version : JSON.stringify(s.version ?? null);
  const admin = s.admin_enabled === false ? " · admin off" : "";
  if (s.version_mismatch) {
    return {
      kind: "warn",
      text: `Reachable · version ${version}${admin}`,
      detail: `This instance runs ${s.local_version}; some functions may not work until both run the same version.`,
    };
  }
  return { kind: "ok", text: `Reachable · version ${version}${admin}` };
}

/** The event that tells the instance switcher to read the list again. */
export const remotesChanged = "vl-remotes-changed";

/** Says that a remote instance was added, changed or deleted. */
export function announceRemotesChange() {
  window.dispatchEvent(new Event(remotesChanged));
}
