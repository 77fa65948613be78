import { describe, expect, it } from "vitest";
import { bodyOf, formOf, providerName, type ProviderView } from "./providers";

describe("provider form", () => {
  const stored: ProviderView = {
    id: "corp",
    label: "Corporate ID",
    issuer: "https://id.example.com",
    client_id: "velmora",
    scopes: ["groups", "roles"],
    allowed_domains: ["example.com", "example.org"],
    trust_email: true,
    secret_set: true,
    create_accounts: true,
    logout_at_provider: false,
    enabled: false,
    locked: false,
    redirect_uri: "",
    backchannel_uri: "",
  };

  it("sends the lists back as lists and never a stored secret", () => {
    const body = bodyOf(formOf(stored));
    expect(body).toMatchObject({
      id: "corp",
      scopes: ["groups", "roles"],
      allowed_domains: ["example.com", "example.org"],
      client_secret: "",
      trust_email: true,
      create_accounts: true,
      enabled: false,
    });
  });

  it("reads lists typed with commas, blanks and line breaks", () => {
    const f = { ...formOf(null), allowed_domains: " a.com,b.com\n\nc.com ;", scopes: "" };
    expect(bodyOf(f)).toMatchObject({ allowed_domains: ["a.com", "b.com", "c.com"], scopes: [], enabled: true });
  });
});

describe("providerName", () => {
  it.each([
    ["Sign in with TestOP", "TestOP"],
    ["Log in with Corporate ID", "Corporate ID"],
    ["Continue with Example", "Example"],
    ["Corporate ID", "Corporate ID"],
    ["Sign in with ", "Sign in with"],
  ])("%s reads as %s", (label, want) => {
    expect(providerName(label)).toBe(want);
  });
});
