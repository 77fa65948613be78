// The sign-in providers as GET /api/v1/sso lists them, the editable form of
// one, the body a save sends and how a test's answer reads.

export interface ProviderView {
  id: string;
  label: string;
  issuer: string;
  client_id: string;
  scopes?: string[];
  allowed_domains?: string[];
  trust_email?: boolean;
  email_optional?: boolean;
  no_offline_access?: boolean;
  always_userinfo?: boolean;
  /** A client secret is stored; the secret itself never comes back. */
  secret_set: boolean;
  create_accounts: boolean;
  logout_at_provider: boolean;
  enabled: boolean;
  /** Given by VL_SSO_PROVIDERS: shown, never changed here. */
  locked: boolean;
  redirect_uri: string;
  backchannel_uri: string;
  updated_at?: number;
}

export interface ProviderList {
  providers: ProviderView[];
  redirect_base: string;
}

export interface TestAnswer {
  ok: boolean;
  issuer: string;
  end_session: boolean;
  backchannel: boolean;
  refresh: boolean;
}

/** What the dialog edits: lists as text, the secret empty unless a new one is typed. */
export interface ProviderForm {
  id: string;
  label: string;
  issuer: string;
  client_id: string;
  client_secret: string;
  scopes: string;
  allowed_domains: string;
  trust_email: boolean;
  email_optional: boolean;
  no_offline_access: boolean;
  always_userinfo: boolean;
  create_accounts: boolean;
  logout_at_provider: boolean;
  enabled: boolean;
}

export function formOf(p: ProviderView | null): ProviderForm {
  return {
    id: p?.id ?? "",
    label: p?.label ?? "",
    issuer: p?.issuer ?? "",
    client_id: p?.client_id ?? "",
    client_secret: "",
    scopes: (p?.scopes ?? []).join(" "),
    allowed_domains: (p?.allowed_domains ?? []).join(", "),
    trust_email: p?.trust_email ?? false,
    email_optional: p?.email_optional ?? false,
    no_offline_access: p?.no_offline_access ?? false,
    always_userinfo: p?.always_userinfo ?? false,
    create_accounts: p?.create_accounts ?? false,
    logout_at_provider: p?.logout_at_provider ?? false,
    enabled: p?.enabled ?? true,
  };
}

/** Blanks, commas and line breaks separate the entries of a list. */
export function splitList(text: string): string[] {
  return text.split(/[\s,;]+/).filter((s) => s !== "");
}

/** The body of a save or a test; an empty secret keeps the stored one. */
export function bodyOf(f: ProviderForm): Record<string, unknown> {
  return {
    ...f,
    id: f.id.trim(),
    label: f.label.trim(),
    issuer: f.issuer.trim(),
    client_id: f.client_id.trim(),
    scopes: splitList(f.scopes),
    allowed_domains: splitList(f.allowed_domains),
  };
}

/** The capabilities a successful test found, in plain words. */
export function testLines(t: TestAnswer): { label: string; ok: boolean }[] {
  return [
    { label: "Sign-out at the provider (end-session endpoint)", ok: t.end_session },
    { label: "Back-channel logout: the provider can end sessions here", ok: t.backchannel },
    { label: "Refresh tokens: sessions are re-checked about every hour", ok: t.refresh },
  ];
}

/**
 * The provider's name within a sentence: its button label without a leading
 * "Sign in with" and the like, so that "Sign in with Example ID" reads as
 * "Example ID" in "Link with Example ID".
 */
export function providerName(label: string): string {
  const m = /^\s*(?:sign|log)\s*(?:in|on)\s+(?:with|via|using|through)\s+(.+)$|^\s*continue\s+with\s+(.+)$/i.exec(label);
  const name = (m?.[1] ?? m?.[2] ?? "").trim();
  return name || label.trim();
}
