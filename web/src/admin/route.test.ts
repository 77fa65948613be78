import { describe, expect, it } from "vitest";
import { routePath } from "./route";

describe("routePath", () => {
  const cases: [string, string][] = [
    ["", "/submissions"],
    ["#", "/submissions"],
    ["#/", "/submissions"],
    ["#/settings/tokens", "/settings/tokens"],
    ["#/settings/tokens/", "/settings/tokens"],
    ["#settings/accounts", "/settings/accounts"],
    ["#/forms?tab=draft", "/forms"],
  ];
  for (const [hash, want] of cases) {
    it(JSON.stringify(hash), () => expect(routePath(hash)).toBe(want));
  }
});
