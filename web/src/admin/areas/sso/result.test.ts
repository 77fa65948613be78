import { describe, expect, it } from "vitest";
import { ssoText, takeSSOResult } from "./result";

function at(url: string) {
  const u = new URL(url, "https://velmora.test");
  const replaced: string[] = [];
  const loc = { search: u.search, pathname: u.pathname, hash: u.hash } as Location;
  const hist = { state: null, replaceState: (_s: unknown, _t: string, to: string) => replaced.push(to) } as unknown as History;
  return { result: takeSSOResult(loc, hist), replaced };
}

describe("takeSSOResult", () => {
  it("reads a failure with its parameters and clears the address", () => {
    const p = encodeURIComponent(JSON.stringify({ email: "u@example.com", provider: "Corp" }));
    const { result, replaced } = at(`/?sso_error=sso.linkRequired&sso_params=${p}&x=1#/settings/account`);
    expect(result?.error).toContain("u@example.com");
    expect(result?.error).toContain("link Corp under Your account");
    expect(replaced).toEqual(["/?x=1#/settings/account"]);
  });

  it("reads a link and ignores addresses without a result", () => {
    expect(at("/?sso=linked#/settings/account")).toEqual({ result: { linked: true }, replaced: ["/#/settings/account"] });
    expect(at("/#/forms")).toEqual({ result: null, replaced: [] });
  });

  it("survives parameters that are no object and codes it does not know", () => {
    expect(at("/?sso_error=sso.providerError&sso_params=%5B1%5D").result?.error).toBe("The provider reported an error.");
    expect(ssoText("sso.somethingNew")).toBe("The sign-in could not be completed.");
    expect(ssoText("sso.providerError", { error: "server_error" })).toBe("The provider reported an error: server_error");
  });
});
