import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastQueue, type Toast } from "./toasts";

describe("ToastQueue", () => {
  let shown: Toast[][];
  let queue: ToastQueue;
  const texts = () => shown.at(-1)?.map((t) => t.text);

  beforeEach(() => {
    vi.useFakeTimers();
    shown = [];
    queue = new ToastQueue((list) => shown.push(list), 4000);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("lets each toast go after its own time, in the order they came", () => {
    queue.add("first");
    vi.advanceTimersByTime(1000);
    queue.add("second");
    expect(texts()).toEqual(["first", "second"]);
    vi.advanceTimersByTime(3000);
    expect(texts()).toEqual(["second"]);
    vi.advanceTimersByTime(1000);
    expect(texts()).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("fires nothing once stopped; a later toast still goes by itself, as after a remount in development", () => {
    queue.add("first");
    queue.add("second");
    queue.stop();
    expect(vi.getTimerCount()).toBe(0);
    const before = shown.length;
    vi.advanceTimersByTime(10000);
    expect(shown.length).toBe(before);

    queue.add("third");
    vi.advanceTimersByTime(4000);
    expect(texts()).toEqual(["first", "second"]);
  });
});
