import { describe, expect, it } from "vitest";
import { ApiError } from "./api";
import { conflictStamp, errorText, isForwardingError } from "./errors";

describe("errorText", () => {
  const cases: { name: string; err: unknown; want: string | RegExp }[] = [
    {
      name: "known code wins over the server's message",
      err: new ApiError(401, "auth.invalidCredentials", "invalid username or password"),
      want: "The user name or the password is wrong.",
    },
    {
      name: "parameters fill the text",
      err: new ApiError(400, "auth.passwordTooShort", "password must have at least 8 characters", { min: 8 }),
      want: "The password needs at least 8 characters.",
    },
    {
      name: "scope parameter is quoted",
      err: new ApiError(400, "token.scopeInvalid", "unknown token scope", { scope: "Forms" }),
      want: "“Forms” is not a token scope.",
    },
    {
      name: "example data failure carries the cause",
      err: new ApiError(500, "setup.demoFailed", "…", { error: "disk full" }),
      want: "Your account was created, but the example data could not be added: disk full",
    },
    {
      name: "one problem is not counted in the plural",
      err: new ApiError(422, "form.hasProblems", "the form has 1 problem(s) to fix before publishing", { count: 1 }),
      want: "The form has 1 problem to fix before it can be published.",
    },
    {
      name: "several problems are",
      err: new ApiError(422, "form.hasProblems", "the form has 3 problem(s) to fix before publishing", { count: 3 }),
      want: "The form has 3 problems to fix before it can be published.",
    },
    {
      name: "the server's limit fills the text",
      err: new ApiError(400, "form.retentionInvalid", "retention must be between 0 and 3650 days", { max: 3650 }),
      want: "Enter a number of days from 0 to 3650.",
    },
    {
      name: "unknown code falls back to the message, as a sentence",
      err: new ApiError(400, "form.somethingNew", "field key missing"),
      want: "Field key missing.",
    },
    {
      name: "no code and no message names the status",
      err: new ApiError(502, "", ""),
      want: "The request failed (status 502).",
    },
    {
      name: "transport failure",
      err: new ApiError(0, "", "Failed to fetch"),
      want: /cannot be reached/,
    },
    { name: "plain error", err: new Error("boom"), want: "boom" },
    { name: "anything else", err: 42, want: "Something went wrong." },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = errorText(c.err);
      if (typeof c.want === "string") expect(got).toBe(c.want);
      else expect(got).toMatch(c.want);
    });
  }
});

describe("conflictStamp", () => {
  const stale = (code: string, body: unknown) => new ApiError(409, code, "changed in the meantime", {}, body);
  const cases: { name: string; err: unknown; code: string; want: number | null }[] = [
    { name: "stamp of a stale form save", err: stale("form.conflict", { conflict: true, updated_at: 1767225600123 }), code: "form.conflict", want: 1767225600123 },
    { name: "stamp of a stale workflow save", err: stale("flow.conflict", { updated_at: 1700 }), code: "flow.conflict", want: 1700 },
    { name: "a conflict without a stamp", err: stale("flow.conflict", null), code: "flow.conflict", want: 0 },
    { name: "another 409 of the same area", err: new ApiError(409, "flowNode.inUse", "still used in: A", { workflows: "A" }), code: "flow.conflict", want: null },
    { name: "another area's conflict", err: stale("flow.conflict", { updated_at: 1 }), code: "form.conflict", want: null },
    { name: "a 422 with the same body", err: new ApiError(422, "form.conflict", "", {}, { updated_at: 1 }), code: "form.conflict", want: null },
    { name: "not an API error", err: new Error("x"), code: "form.conflict", want: null },
  ];
  for (const c of cases) it(c.name, () => expect(conflictStamp(c.err, c.code)).toBe(c.want));
});

describe("isForwardingError", () => {
  const cases: { name: string; err: unknown; want: boolean; text?: string }[] = [
    {
      name: "the chosen instance is down",
      err: new ApiError(502, "remote.unreachable", "B cannot be reached: refused", { name: "B", error: "refused" }),
      want: true,
      text: "B cannot be reached: refused",
    },
    {
      name: "an older remote version",
      err: new ApiError(404, "remote.outdated", "", { name: "B", server: "1.1", app: "1.2" }),
      want: true,
      text: "B does not know this function yet (its version 1.1, this app 1.2). Update that server to the same version.",
    },
    { name: "the token was rejected", err: new ApiError(502, "remote.authFailed", "", { name: "B" }), want: true },
    {
      name: "a probe while connecting is the dialog's own error",
      err: new ApiError(400, "remote.unreachable", "the remote instance cannot be reached: x", { error: "x" }),
      want: false,
      text: "The remote instance cannot be reached: x.",
    },
    { name: "an ordinary refusal", err: new ApiError(404, "common.notFound", "not found"), want: false },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(isForwardingError(c.err)).toBe(c.want);
      if (c.text) expect(errorText(c.err)).toBe(c.text);
    });
  }
});
