// The mail settings as the server shows them and as the screen's form holds
// them, and the one rule of how the form becomes the body of a save: the
// password field is write-only, so an empty field keeps the stored password
// unless the person asked to remove it.

/** GET and PUT /api/v1/settings/mail answer with this; the password never comes back. */
export interface MailSettings {
  host: string;
  port: number;
  user: string;
  from: string;
  has_password: boolean;
}

/** What the form holds while it is edited. */
export interface MailForm {
  host: string;
  /** As typed; empty means the default port. */
  port: string;
  user: string;
  /** A new password; empty keeps the stored one. */
  password: string;
  removePassword: boolean;
  from: string;
}

export function formOf(s: MailSettings): MailForm {
  return {
    host: s.host,
    port: s.port === 0 ? "" : String(s.port),
    user: s.user,
    password: "",
    removePassword: false,
    from: s.from,
  };
}

/** The port of the form: 0 for an empty field, null for anything that is not a whole number. */
export function portOf(text: string): number | null {
  const t = text.trim();
  if (t === "") return 0;
  return /^\d{1,9}$/.test(t) ? Number(t) : null;
}

/** The body of PUT /settings/mail; null when the port cannot be read. */
export function saveBody(f: MailForm): Record<string, unknown> | null {
  const port = portOf(f.port);
  if (port === null) return null;
  const body: Record<string, unknown> = { host: f.host, port, user: f.user, from: f.from };
  if (f.removePassword) body.password = "";
  else if (f.password !== "") body.password = f.password;
  return body;
}

/**
 * Whether the server let go of a stored password that the save did not mean to
 * touch: the server drops it when the host or the port changes.
 */
export function passwordDropped(before: MailSettings, f: MailForm, after: MailSettings): boolean {
  return before.has_password && !after.has_password && !f.removePassword && f.password === "";
}

