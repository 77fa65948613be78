import { afterEach, describe, expect, it, vi } from "vitest";
import { createApi, type EarlyReads } from "./api";
import { firstReadsOf, type FirstReads } from "./first";
import { firstReads, startEarly } from "./nav";

const always = ["/auth/status"];

describe("first reads of an address", () => {
  it.each([
    ["", [...always, "/forms"]],
    ["#/", [...always, "/forms"]],
    ["#/submissions", [...always, "/forms"]],
    ["#/submissions/", [...always, "/forms"]],
    ["#/submissions?x=1", [...always, "/forms"]],
    // A sub-page reads what its own screen decides, not its area's list.
    ["#/submissions/3", always],
    ["#/inbox", [...always, "/submissions?limit=50", "/forms"]],
    ["#/settings/tokens", [...always, "/tokens", "/users"]],
    ["#/settings/backup", always],
    ["#/no/such/view", always],
  ])("%s reads %j", (hash, want) => {
    expect(firstReadsOf(hash, firstReads)).toEqual(want);
  });

  it("leaves out an area that is not built, and takes the first area a path belongs to", () => {
    const table: FirstReads = {
      always: ["/a"],
      areas: [
        { path: "/x", first: [] },
        { path: "/y", first: ["/y1"] },
      ],
    };
    expect(firstReadsOf("#/x", table)).toEqual(["/a"]);
    expect(firstReadsOf("#/y", table)).toEqual(["/a", "/y1"]);
    expect(firstReadsOf("#/yz", table)).toEqual(["/a"]);
  });
});

describe("the page's start script", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it("starts the address's first reads once, and the application takes them without asking again", async () => {
    const urls: string[] = [];
    vi.stubGlobal("fetch", async (url: string) => {
      urls.push(url);
      return new Response(JSON.stringify({ url }), { status: 200 });
    });
    vi.stubGlobal("location", { hash: "#/submissions" });
    vi.stubGlobal("window", {});
    vi.stubGlobal("__VL_FIRST_READS__", firstReads);
    await import("./start");
    const early = (globalThis as unknown as { window: { vlEarly: EarlyReads } }).window.vlEarly;
    expect(urls).toEqual(["/api/v1/auth/status", "/api/v1/forms"]);

    // What the entry does with it: its own start adds no request.
    startEarly("#/submissions", early);
    expect(urls.length).toBe(2);
    const api = createApi(async () => {
      throw new Error("asked again");
    }, () => {}, early);
    expect(await api.get("/forms")).toEqual({ url: "/api/v1/forms" });
    expect(await api.get("/auth/status")).toEqual({ url: "/api/v1/auth/status" });
  });
});
