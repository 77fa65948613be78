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

export function App({ early, firstView }: { early?: EarlyReads; firstView?: Promise<void> }) {
  const [state, setState] = useState<State>({ kind: "loading" });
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
   * Reads the status and shows what it says: `notice` goes to the application
   * (or the sign-in page), `signedOut` only to the sign-in page, for a change
   * that may have ended this session.
   */
  const load = useCallback(
    async (notice?: string, signedOut?: string) => {
      try {
        const st = await api.get<AuthStatus>("/auth/status");
        // Reads started for the first view answer for the first status only:
        // after that (a switch of instance above all) every screen asks anew.
        if (!st.user || loadedOnce.current) early?.drop();
        loadedOnce.current = true;
        if (ssoResult.current === undefined) ssoResult.current = takeSSOResult();
        const result = ssoResult.current;
        ssoResult.current = null;
        const success = result?.linked ? "The login was linked to your account." : undefined;
        if (st.setup_required) setState({ kind: "setup", codeRequired: !!st.setup_token_required });
        else if (st.user) {
          // The first view is shown together with the navigation once its
          // code is there: drawn before, it would wait behind a spinner,
          // and React holds a view back for a while after its fallback.
          await firstView;
          setState({
            kind: "app",
            user: st.user,
            version: st.version,
            remote: st.remote,
            notice: notice ?? result?.error,
            success,
          });
        } else setState({ kind: "signin", notice: signedOut ?? notice, failure: result?.error, providers: st.sso });
      } catch (e) {
        setState({ kind: "failed", error: e });
      }
    },
    [api, early, firstView],
  );

  useEffect(() => {
    void load();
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
