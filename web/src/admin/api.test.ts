import { describe, expect, it, vi } from "vitest";
import { ApiError, createApi, EarlyReads, setupCodeCarrier, type Fetch } from "./api";

type Call = { url: string; init: RequestInit };

function fakeFetch(status: number, body: string, calls: Call[]): Fetch {
  return async (url, init) => {
    calls.push({ url, init });
    return new Response(status === 204 ? null : body, { status });
  };
}

function header(c: Call, name: string): string | undefined {
  return (c.init.headers as Record<string, string>)[name];
}

describe("api client", () => {
  it("sends X-VL-CSRF on every write and never on reads", async () => {
    const calls: Call[] = [];
    const api = createApi(fakeFetch(200, "{}", calls));
    await api.get("/users");
    await api.post("/auth/logout");
    await api.post("/users", { username: "a", password: "b" });
    await api.put("/users/3/password", { password: "x" });
    await api.del("/tokens/4");
    expect(calls.map((c) => [c.init.method, c.url, header(c, "X-VL-CSRF")])).toEqual([
      ["GET", "/api/v1/users", undefined],
      ["POST", "/api/v1/auth/logout", "1"],
      ["POST", "/api/v1/users", "1"],
      ["PUT", "/api/v1/users/3/password", "1"],
      ["DELETE", "/api/v1/tokens/4", "1"],
    ]);
  });

  it("sends bodies as JSON and keeps extra headers", async () => {
    const calls: Call[] = [];
    const api = createApi(fakeFetch(200, '{"ok":true}', calls));
    const res = await api.post("/auth/setup", { username: "ann", demo: true }, { "X-VL-Setup-Token": "ABC" });
    expect(res).toEqual({ ok: true });
    expect(header(calls[0], "Content-Type")).toBe("application/json");
    expect(header(calls[0], "X-VL-Setup-Token")).toBe("ABC");
    expect(JSON.parse(calls[0].init.body as string)).toEqual({ username: "ann", demo: true });
    expect(calls[0].init.credentials).toBe("same-origin");
  });

  it("answers null for 204", async () => {
    const api = createApi(fakeFetch(204, "", []));
    expect(await api.del("/users/2")).toBeNull();
  });

  it("throws the coded error body", async () => {
    const body = '{"error":"unknown token scope","code":"token.scopeInvalid","params":{"scope":"x"}}\n';
    const api = createApi(fakeFetch(400, body, []));
    const err = await api.post("/tokens", {}).catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status: 400, code: "token.scopeInvalid", message: "unknown token scope", params: { scope: "x" } });
  });

  it("keeps the whole answer of an error for the members beyond code and params", async () => {
    const body = '{"error":"the form was changed in the meantime","code":"form.conflict","conflict":true,"updated_at":1767225600123}';
    const api = createApi(fakeFetch(409, body, []));
    const err = (await api.put("/forms/3", {}).catch((e) => e)) as ApiError;
    expect(err).toMatchObject({ status: 409, code: "form.conflict", params: {} });
    expect(err.body).toEqual(JSON.parse(body));
  });

  it("keeps a plain-text failure as the message", async () => {
    const api = createApi(fakeFetch(404, "404 page not found\n", []));
    const err = await api.get("/nothing").catch((e) => e);
    expect(err).toMatchObject({ status: 404, code: "", message: "404 page not found" });
  });

  it("turns a transport failure into status 0", async () => {
    const api = createApi(async () => {
      throw new TypeError("Failed to fetch");
    });
    const err = await api.get("/auth/status").catch((e) => e);
    expect(err).toMatchObject({ status: 0, message: "Failed to fetch" });
  });

  it("reports a lost session, and only that", async () => {
    for (const [code, want] of [
      ["auth.sessionRequired", 1],
      ["auth.required", 1],
      ["auth.wrongPassword", 0],
      ["auth.invalidCredentials", 0],
    ] as const) {
      const signedOut = vi.fn();
      const body = JSON.stringify({ error: "x", code });
      const api = createApi(fakeFetch(401, body, []), signedOut);
      await api.get("/users").catch(() => {});
      expect(signedOut, code).toHaveBeenCalledTimes(want);
    }
  });
});

describe("setupCodeCarrier", () => {
  const cases: { code: string; header?: string; body?: string }[] = [
    { code: "" },
    { code: "ABCDEFGHIJKLMNOP", header: "ABCDEFGHIJKLMNOP" },
    { code: "with inner space", header: "with inner space" },
    { code: "trailing ", body: "trailing " },
    { code: " leading", body: " leading" },
    { code: "Grüße", body: "Grüße" },
  ];
  for (const c of cases) {
    it(JSON.stringify(c.code), () => {
      const got = setupCodeCarrier(c.code);
      expect(got.headers["X-VL-Setup-Token"]).toBe(c.header);
      expect(got.bodyToken).toBe(c.body);
    });
  }
});

describe("early reads", () => {
  it("answer the first GET of their path once, and only while fresh", async () => {
    const calls: Call[] = [];
    let now = 0;
    const fetch = fakeFetch(200, '{"n":1}', calls);
    const early = new EarlyReads(fetch, () => now, 1000);
    early.start("/forms");
    early.start("/forms");
    early.start("/flows");
    const api = createApi(fetch, () => {}, early);
    expect(await api.get("/forms")).toEqual({ n: 1 });
    expect(calls.length).toBe(2);
    await api.get("/forms");
    expect(calls.length).toBe(3);
    now = 1001;
    await api.get("/flows");
    expect(calls.map((c) => c.url)).toEqual(["/api/v1/forms", "/api/v1/flows", "/api/v1/forms", "/api/v1/flows"]);
  });

  it("give an answer that has come to a screen's first drawing, once, fresh and successful only", async () => {
    const calls: Call[] = [];
    let now = 0;
    let arrive!: () => void;
    const arrived = new Promise<void>((r) => (arrive = r));
    const fetch: Fetch = async (url, init) => {
      calls.push({ url, init });
      if (url.endsWith("/slow")) await arrived;
      const status = url.endsWith("/gone") ? 404 : 200;
      return new Response(status === 200 ? `{"url":"${url}"}` : '{"code":"forms.notFound","error":"gone"}', { status });
    };
    const early = new EarlyReads(fetch, () => now, 1000);
    for (const p of ["/forms", "/slow", "/gone", "/stale"]) early.start(p);
    const api = createApi(fetch, () => {}, early);
    // Nothing has come yet: the screen loads as usual.
    expect(api.ready("/forms")).toBeUndefined();
    await new Promise((r) => setTimeout(r, 0));

    expect(api.ready("/forms")).toEqual({ url: "/api/v1/forms" });
    expect(api.ready("/forms")).toBeUndefined();
    // Taken: a later GET asks the server again.
    await api.get("/forms");
    expect(calls.filter((c) => c.url === "/api/v1/forms").length).toBe(2);

    // On its way still: left to the client's GET, which takes it.
    expect(api.ready("/slow")).toBeUndefined();
    arrive();
    expect(await api.get("/slow")).toEqual({ url: "/api/v1/slow" });

    // A refusal is shown as the screen's error, as without early reads.
    expect(api.ready("/gone")).toBeUndefined();
    await expect(api.get("/gone")).rejects.toMatchObject({ status: 404, code: "forms.notFound" });

    now = 1001;
    expect(api.ready("/stale")).toBeUndefined();
    expect(calls.length).toBe(5);
  });

  it("give a failed early read to its taker as the client's own error", async () => {
    const signedOut = vi.fn();
    const early = new EarlyReads(async () => {
      throw new TypeError("network down");
    });
    early.start("/auth/status");
    const api = createApi(fakeFetch(200, "{}", []), signedOut, early);
    await expect(api.get("/auth/status")).rejects.toMatchObject({ status: 0, message: "network down" });
  });
});
