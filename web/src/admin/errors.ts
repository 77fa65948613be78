// Plain-words texts for the coded errors that the screens can meet. The server's
// English message is the fallback for codes not listed here.
import { ApiError } from "./api";

type Params = Record<string, unknown>;

const texts: Record<string, string | ((p: Params) => string)> = {
  "auth.csrfMissing": "The server refused the change because a security header was missing. Reload the page and try again.",
  "auth.required": "Please sign in to continue.",
  "auth.sessionRequired": "Your session has ended. Please sign in again.",
  "auth.tokenReadOnly": "This API token may only read.",
  "auth.tokenScope": "This API token may only list the forms.",
  "auth.invalidCredentials": "The user name or the password is wrong.",
  "auth.tooManyAttempts": "Too many failed attempts. Wait a few minutes, then try again.",
  "auth.setupDone": "This instance is already set up. Sign in with an existing account.",
  "auth.wrongPassword": "Your current password is wrong.",
  "auth.passwordTooShort": (p) => `The password needs at least ${p.min ?? 8} characters.`,
  "auth.passwordTooLong": (p) =>
    `The password may have at most ${p.max ?? 72} bytes. Accented letters and other special characters count as two or more bytes each.`,
  "setup.tokenInvalid": "The setup code is missing or wrong. The server writes it to its log at start (“setup code: …”), unless it was set with VL_SETUP_TOKEN.",
  "setup.demoFailed": (p) =>
    `Your account was created, but the example data could not be added${p.error ? `: ${String(p.error)}` : "."}`,
  "user.usernameRequired": (p) => `Enter a user name of at most ${p.max ?? 64} characters.`,
  "user.usernameTaken": "This user name is already taken.",
  "user.deleteSelf": "You cannot delete your own account.",
  "user.lastAccount": "The last account cannot be deleted.",
  "user.lastPasswordAccount": "At least one account must keep signing in with a password.",
  "token.scopeInvalid": (p) => `“${String(p.scope ?? "")}” is not a token scope.`,
  "mail.fromInvalid": "Enter the sender as one address, such as noreply@example.org or Velmora <noreply@example.org>.",
  "mail.portInvalid": "Enter a port from 1 to 65535, or leave the field empty for 587.",
  "mail.toInvalid": "Enter one or more valid recipient addresses, separated by commas.",
  "common.nameRequired": "Enter a name.",
  "common.notFound": "It no longer exists. Someone may have deleted it meanwhile.",
  "common.invalidID": "The address names no valid item.",
  "common.invalidJSON": "The server could not read the request.",
  "common.jsonRequired": "The server could not read the request.",
  "common.internalError": "Something went wrong on the server. Try again; if it keeps failing, look at the server log.",
  "system.headless": "The admin of this instance is switched off. Administer it from another instance.",
};

/** The text to show a person for a failed request or any other error. */
export function errorText(err: unknown): string {
  if (err instanceof ApiError) {
    if (err.status === 0) return "The server cannot be reached. Check the connection and try again.";
    const t = texts[err.code];
    if (typeof t === "function") return t(err.params);
    if (typeof t === "string") return t;
    if (err.message !== "") return capitalise(err.message);
    return `The request failed (status ${err.status}).`;
  }
  if (err instanceof Error && err.message !== "") return err.message;
  return "Something went wrong.";
}

/** The code of an error, or "" for errors that carry none. */
export function errorCode(err: unknown): string {
  return err instanceof ApiError ? err.code : "";
}

function capitalise(s: string): string {
  const t = s.charAt(0).toUpperCase() + s.slice(1);
  return /[.!?]$/.test(t) ? t : t + ".";
}
