// Decides what the application shows first: the setup of the first account, the
// sign-in page, or the signed-in application, as the server's status says.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createApi, type AuthStatus, type ChosenRemote, type EarlyReads, type SSOButton, type User } from "./api";
import { takeSSOResult, type SSOResult } from "./areas/sso/result";
import { errorText } from "./errors";
import { Button } from "./components/ui";
import { AuthFrame } from "./screens/AuthFrame";
import { ShellFrame } from "./screens/Frame";
import { Setup } from "./screens/Setup";
import { SignIn } from "./screens/SignIn";
import { Shell } from "./screens/Shell";

type State =
  | { kind: "loading" }
  | { kind: "failed"; error: unknown }
  | { kind: "setup"; codeRequired: boolean }
  | { kind: "signin"; notice?: string; failure?: string; providers?: SSOButton[] }
  | { kind: "app"; user: User; version?: string; remote?: ChosenRemote; notice?: string; success?: string };

export function App({
  early,
  firstView,
  firstViewThere = () => false,
}: {
  early?: EarlyReads;
  firstView?: Promise<void>;
  /** Whether the code of the view in the address has come (firstView has settled). */
  firstViewThere?: () => boolean;
}) {
  // The outcome of a sign-in at a provider, read from the address and shown
  // by the first load only.
  const ssoResult = useRef<SSOResult | null | undefined>(undefined);
  // The session may end under any screen; the sign-in page then needs the
  // status again for its provider buttons.
  const ended = useRef<() => void>(() => {});
  const loadedOnce = useRef(false);

  const api = useMemo(
    () => createApi((input, init) => fetch(input, init), () => ended.current(), early),
    [early],
  );

  /**
   * What the status says to show: `notice` goes to the application (or the
   * sign-in page), `signedOut` only to the sign-in page, for a change that may
   * have ended this session.
   */
  const shownFor = useCallback(
    (st: AuthStatus, notice?: string, signedOut?: string): State => {
      // Reads started for the first view answer for the first status only:
      // after that (a switch of instance above all) every screen asks anew.
      if (!st.user || loadedOnce.current) early?.drop();
      loadedOnce.current = true;
      if (ssoResult.current === undefined) ssoResult.current = takeSSOResult();
      const result = ssoResult.current;
      ssoResult.current = null;
      const success = result?.linked ? "The login was linked to your account." : undefined;
      if (st.setup_required) return { kind: "setup", codeRequired: !!st.setup_token_required };
      if (st.user) {
        return {
          kind: "app",
          user: st.user,
          version: st.version,
          remote: st.remote,
          notice: notice ?? result?.error,
          success,
        };
      }
      return { kind: "signin", notice: signedOut ?? notice, failure: result?.error, providers: st.sso };
    },
    [early],
  );

  // The status read that left with the page has usually come by the first
  // drawing, and the first view's code with it: what it says is then drawn at
  // once, not after a drawing of the empty frame and a wait for the next turn.
  const [state, setState] = useState<State>(() => {
    const st = firstViewThere() ? api.ready<AuthStatus>("/auth/status") : undefined;
    return st ? shownFor(st) : { kind: "loading" };
  });
  const drawnFromEarly = useRef(state.kind !== "loading");

  /** Reads the status and shows what it says (see shownFor). */
  const load = useCallback(
    async (notice?: string, signedOut?: string) => {
      try {
        const next = shownFor(await api.get<AuthStatus>("/auth/status"), notice, signedOut);
        // The first view is shown together with the navigation once its
        // code is there: drawn before, it would wait behind a spinner,
        // and React holds a view back for a while after its fallback.
        if (next.kind === "app") await firstView;
        setState(next);
      } catch (e) {
        setState({ kind: "failed", error: e });
      }
    },
    [api, firstView, shownFor],
  );

  useEffect(() => {
    if (drawnFromEarly.current) drawnFromEarly.current = false;
    else void load();
  }, [load]);

  // Which page is shown, for the session's end: only the application reacts to it.
  const shown = useRef(state.kind);
  shown.current = state.kind;
  useEffect(() => {
    let asking = false;
    ended.current = () => {
      if (shown.current !== "app" || asking) return;
      asking = true;
      void load(undefined, "Your session has ended. Please sign in again.").finally(() => (asking = false));
    };
  }, [load]);

  switch (state.kind) {
    case "loading":
      return <ShellFrame />;
    case "failed":
      return (
        <AuthFrame title="Velmora is not reachable">
          <p className="auth-lead">{errorText(state.error)}</p>
          <Button kind="primary" onClick={() => void load()}>
            Try again
          </Button>
        </AuthFrame>
      );
    case "setup":
      return <Setup api={api} codeRequired={state.codeRequired} onDone={(notice) => load(notice)} />;
    case "signin":
      return (
        <SignIn
          api={api}
          notice={state.notice}
          failure={state.failure}
          providers={state.providers}
          onDone={() => load()}
        />
      );
    case "app":
      return (
        <Shell
          api={api}
          me={state.user}
          version={state.version}
          remote={state.remote}
          notice={state.notice}
          success={state.success}
          reload={(signedOut?: string) => load(undefined, signedOut)}
          onSignedOut={() => void load()}
        />
      );
  }
}
