import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { applyTheme, chooseTheme, readTheme, themeKey } from "./theme";

function memoryStorage(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

function fakeRoot() {
  const attrs = new Map<string, string>();
  return {
    attrs,
    setAttribute: (k: string, v: string) => void attrs.set(k, v),
    removeAttribute: (k: string) => void attrs.delete(k),
  };
}

const stored: (string | null)[] = ["light", "dark", "system", null, "", "Dark", "purple"];

describe("theme", () => {
  it("reads only light and dark, everything else is system", () => {
    const got = stored.map((v) => readTheme(memoryStorage(v === null ? {} : { [themeKey]: v })));
    expect(got).toEqual(["light", "dark", "system", "system", "system", "system", "system"]);
  });

  it("treats unreadable storage as system", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {},
    };
    expect(readTheme(broken)).toBe("system");
    expect(readTheme(null)).toBe("system");
  });

  it("keeps the choice and sets or clears data-theme", () => {
    const storage = memoryStorage();
    const root = fakeRoot();
    chooseTheme(storage, root, "dark");
    expect(storage.data.get(themeKey)).toBe("dark");
    expect(root.attrs.get("data-theme")).toBe("dark");
    chooseTheme(storage, root, "system");
    expect(storage.data.get(themeKey)).toBe("system");
    expect(root.attrs.has("data-theme")).toBe(false);
    expect(readTheme(storage)).toBe("system");
  });

  it("still applies when storage refuses the write", () => {
    const root = fakeRoot();
    const refusing = {
      getItem: () => null,
      setItem: () => {
        throw new Error("quota");
      },
    };
    chooseTheme(refusing, root, "light");
    expect(root.attrs.get("data-theme")).toBe("light");
  });

  // The page applies the stored theme before the first paint with its own inline
  // script; it must come to the same result as the application.
  it("agrees with the inline script of index.html", () => {
    const html = readFileSync(new URL("../../index.html", import.meta.url), "utf8");
    const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    expect(scripts).toHaveLength(1);
    const run = new Function("localStorage", "document", scripts[0]);
    for (const v of stored) {
      const storage = memoryStorage(v === null ? {} : { [themeKey]: v });
      const pageRoot = fakeRoot();
      run(storage, { documentElement: pageRoot });
      const appRoot = fakeRoot();
      applyTheme(appRoot, readTheme(storage));
      expect(pageRoot.attrs.get("data-theme"), String(v)).toBe(appRoot.attrs.get("data-theme"));
    }
  });
});
