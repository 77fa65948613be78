// The outcome of a sign-in or link at a provider: the server sends the browser
// back to "/" with "sso_error" (and "sso_params") or "sso" in the query. The
// application reads it once, says it in plain words and takes it out of the
// address bar.

type Params = Record<string, unknown>;

const str = (v: unknown) => (v === undefined || v === null ? "" : String(v));

const texts: Record<string, string | ((p: Params) => string)> = {
  "sso.idInvalid": "The provider id may hold 1 to 32 characters a–z, 0–9 and -, not starting with -.",
  "sso.labelRequired": (p) => `The button label is required and may have at most ${str(p.max) || 80} bytes.`,
  "sso.issuerInvalid": "The issuer must be an https address (http only for localhost).",
  "sso.clientIdRequired": "The client id is required.",
  "sso.domainInvalid": (p) => `“${str(p.domain)}” is not a valid e-mail domain.`,
  "sso.emailMissing": "The provider sent no e-mail address for this login.",
  "sso.emailUnverified": (p) => p.email ? `The provider has not confirmed the e-mail address ${str(p.email)}.` : "The provider has not confirmed the e-mail address.",
  "sso.domainNotAllowed": (p) => `Accounts of ${str(p.domain) || "this domain"} may not sign in here.`,
  "sso.discoveryFailed": "The provider could not be reached or sent an unusable configuration.",
  "sso.flowMissing": "No sign-in was in progress in this browser. Please start again.",
  "sso.flowExpired": "The sign-in took too long. Please try again.",
  "sso.stateMismatch": "The answer of the provider does not belong to the sign-in started here. Please start again.",
  "sso.cancelled": "The sign-in was cancelled at the provider.",
  "sso.providerError": (p) => `The provider reported an error${p.error ? `: ${str(p.error)}` : "."}`,
  "sso.exchangeFailed": "The provider did not accept the sign-in. Please try again.",
  "sso.tokenInvalid": "The provider's answer could not be verified.",
  "sso.revoked": "The provider no longer accepts this login.",
  "sso.logoutTokenInvalid": "The provider's sign-out message could not be verified.",
  "user.emailTaken": "Another account already uses this e-mail address.",
  "user.emailInvalid": "The e-mail address is not valid.",
  "sso.identityTaken": "This login is already linked to another account.",
  "user.ssoOnlyNoLogin": "The account has no linked sign-in.",
  "user.lastPasswordAccount": "At least one account must keep signing in with a password.",
  "common.notFound": "The account was not found.",
  "sso.providerUnknown": "This sign-in provider is unknown or switched off.",
  "sso.linkRequired": (p) =>
    `An account with the address ${str(p.email)} exists, but it is not linked to this login. Sign in with your password and link ${str(p.provider) || "the provider"} under Your account.`,
  "sso.noAccount": "There is no account linked to this login.",
  "auth.required": "Please sign in first, then link the login again.",
  "sso.failed": "The sign-in could not be completed.",
  "secret.undecryptable": "The provider's client secret cannot be read on this server; an administrator must enter it again.",
};

/** The plain-words text of a sign-in failure code with its parameters. */
export function ssoText(code: string, params: Params = {}): string {
  const t = texts[code];
  if (typeof t === "function") return t(params);
  if (typeof t === "string") return t;
  return "The sign-in could not be completed.";
}

/** What the address said about a sign-in that just ended. */
export interface SSOResult {
  error?: string;
  linked?: boolean;
}

/**
 * Reads "sso_error", "sso_params" and "sso" from the address, removes them
 * (keeping the rest of the query and the fragment) and returns what they said,
 * or null when there was nothing.
 */
export function takeSSOResult(loc: Location = window.location, hist: History = window.history): SSOResult | null {
  const q = new URLSearchParams(loc.search);
  const code = q.get("sso_error");
  const value = q.get("sso");
  if (code === null && value === null) return null;
  let params: Params = {};
  try {
    const parsed: unknown = JSON.parse(q.get("sso_params") ?? "{}");
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) params = parsed as Params;
  } catch {
    // Parameters that do not read leave the message without them.
  }
  for (const k of ["sso_error", "sso_params", "sso"]) q.delete(k);
  const rest = q.toString();
  hist.replaceState(hist.state, "", loc.pathname + (rest ? "?" + rest : "") + loc.hash);
  if (code !== null) return { error: ssoText(code, params) };
  return value === "linked" ? { linked: true } : null;
}
