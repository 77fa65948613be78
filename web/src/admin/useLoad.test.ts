import { describe, expect, it } from "vitest";
import { Loader, type Loaded } from "./useLoad";

/** A request whose answer the test gives when it chooses. */
function pending<T>() {
  let answer!: (v: T) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    answer = res;
    fail = rej;
  });
  return { fetch: () => promise, answer, fail };
}

function loader() {
  const seen: Loaded<string[]>[] = [];
  return { l: new Loader<string[]>((s) => seen.push(s)), now: () => seen.at(-1), seen };
}

describe("Loader", () => {
  it("shows the data, keeps it when a reload fails, and clears the error with the next answer", async () => {
    const { l, now } = loader();
    await l.load(async () => ["a"]);
    expect(now()).toEqual({ data: ["a"], error: null, loading: false });

    const failing = pending<string[]>();
    const reload = l.load(failing.fetch);
    expect(now()).toEqual({ data: ["a"], error: null, loading: true });
    const err = new Error("offline");
    failing.fail(err);
    await reload;
    expect(now()).toEqual({ data: ["a"], error: err, loading: false });

    await l.load(async () => ["a", "b"]);
    expect(now()).toEqual({ data: ["a", "b"], error: null, loading: false });
  });

  it("ignores an earlier run's answer that comes after a later one's, whether it is data or a failure", async () => {
    for (const early of ["data", "failure"] as const) {
      const { l, now } = loader();
      const first = pending<string[]>();
      const second = pending<string[]>();
      const a = l.load(first.fetch);
      const b = l.load(second.fetch);
      second.answer(["new"]);
      await b;
      if (early === "data") first.answer(["old"]);
      else first.fail(new Error("old"));
      await a;
      expect(now(), early).toEqual({ data: ["new"], error: null, loading: false });
    }
  });

  it("starts from data at hand, and keeps it while a reload is under way", async () => {
    const seen: Loaded<string[]>[] = [];
    const l = new Loader<string[]>((s) => seen.push(s), { data: ["early"], error: null, loading: false });
    const next = pending<string[]>();
    const reload = l.load(next.fetch);
    expect(seen).toEqual([{ data: ["early"], error: null, loading: true }]);
    next.answer(["later"]);
    await reload;
    expect(seen.at(-1)).toEqual({ data: ["later"], error: null, loading: false });
  });

  it("publishes nothing for a run under way when stopped, and loads again afterwards", async () => {
    const { l, seen, now } = loader();
    const first = pending<string[]>();
    const a = l.load(first.fetch);
    l.stop();
    first.answer(["late"]);
    await a;
    expect(seen).toEqual([]);

    await l.load(async () => ["again"]);
    expect(now()).toEqual({ data: ["again"], error: null, loading: false });
  });
});
