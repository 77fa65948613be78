import { describe, expect, it } from "vitest";
import { formOf, passwordDropped, portOf, saveBody, type MailForm, type MailSettings } from "./settings";

const stored: MailSettings = { host: "mail.example.org", port: 0, user: "ann", from: "a@example.org", has_password: true };

describe("portOf", () => {
  const cases: [string, number | null][] = [
    ["", 0],
    ["  ", 0],
    ["587", 587],
    [" 465 ", 465],
    ["70000", 70000],
    ["-1", null],
    ["25.5", null],
    ["abc", null],
  ];
  for (const [text, want] of cases) it(JSON.stringify(text), () => expect(portOf(text)).toBe(want));
});

describe("saveBody", () => {
  const base: MailForm = formOf(stored);
  const cases: [string, Partial<MailForm>, Record<string, unknown> | null][] = [
    ["an empty password field keeps the stored one", {}, { host: "mail.example.org", port: 0, user: "ann", from: "a@example.org" }],
    ["a typed password replaces it", { password: " p w " }, { host: "mail.example.org", port: 0, user: "ann", from: "a@example.org", password: " p w " }],
    ["removing sends an empty password", { removePassword: true, password: "ignored" }, { host: "mail.example.org", port: 0, user: "ann", from: "a@example.org", password: "" }],
    ["the port as a number", { port: "465" }, { host: "mail.example.org", port: 465, user: "ann", from: "a@example.org" }],
    ["an unreadable port", { port: "smtp" }, null],
  ];
  for (const [name, change, want] of cases) it(name, () => expect(saveBody({ ...base, ...change })).toEqual(want));
});

describe("passwordDropped", () => {
  it("tells a password that the server let go of from one that was removed on purpose", () => {
    const after = { ...stored, host: "other.example.org", has_password: false };
    expect(passwordDropped(stored, formOf(stored), after)).toBe(true);
    expect(passwordDropped(stored, { ...formOf(stored), removePassword: true }, after)).toBe(false);
    expect(passwordDropped(stored, formOf(stored), stored)).toBe(false);
  });
});
