import { useCallback, useEffect, useRef, useState, type DependencyList } from "react";

/** What a list screen knows of its data: null until the first answer, kept when a later load fails. */
export interface Loaded<T> {
  data: T | null;
  error: unknown;
  loading: boolean;
}

/**
 * The loading of one screen's data, without React: each run supersedes the one
 * before, whose answer is then ignored, so a slow early answer never replaces
 * a newer one.
 */
export class Loader<T> {
  private run = 0;

  constructor(
    private readonly publish: (state: Loaded<T>) => void,
    private state: Loaded<T> = { data: null, error: null, loading: true },
  ) {}

  async load(fetch: () => Promise<T>): Promise<void> {
    const mine = ++this.run;
    if (!this.state.loading) this.set({ ...this.state, loading: true });
    let next: Loaded<T>;
    try {
      next = { data: await fetch(), error: null, loading: false };
    } catch (e) {
      next = { data: this.state.data, error: e, loading: false };
    }
    if (mine === this.run) this.set(next);
  }

  /** Ignores the answer of the run under way; a later load starts afresh. */
  stop(): void {
    this.run++;
  }

  private set(state: Loaded<T>): void {
    this.state = state;
    this.publish(state);
  }
}

/**
 * Loads a screen's data when it opens and again whenever deps change; reload
 * loads it once more (after a change) and resolves when the answer is shown.
 * `first` may give the data at hand already (an early read that has come:
 * Api.ready), which the screen then shows in its first drawing instead of
 * loading it.
 */
export function useLoad<T>(
  fetch: () => Promise<T>,
  deps: DependencyList,
  first?: () => T | undefined,
): Loaded<T> & { reload: () => Promise<void> } {
  const [initial] = useState<Loaded<T>>(() => {
    const data = first?.();
    return data === undefined ? { data: null, error: null, loading: true } : { data, error: null, loading: false };
  });
  const [state, setState] = useState<Loaded<T>>(initial);
  const [loader] = useState(() => new Loader<T>(setState, initial));
  const given = useRef(!initial.loading);
  // The caller names what fetch depends on, as it would for useCallback.
  const reload = useCallback(() => loader.load(fetch), [loader, ...deps]);
  useEffect(() => {
    if (given.current) given.current = false;
    else void reload();
    return () => loader.stop();
  }, [loader, reload]);
  return { ...state, reload };
}
