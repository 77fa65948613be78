// Sign-in with user name and password, or through a sign-in provider.
import { useEffect, useRef, useState } from "react";
import type { Api, SSOButton } from "../api";
import { errorText } from "../errors";
import { useAction } from "../useAction";
import { Field, Notice } from "../components/ui";
import { AuthForm, AuthFrame } from "./AuthFrame";
import { SSOButtons } from "../areas/sso/SSOButtons";

export function SignIn({
  api,
  notice,
  failure,
  providers,
  onDone,
}: {
  api: Api;
  notice?: string;
  /** Why a sign-in at a provider was refused. */
  failure?: string;
  providers?: SSOButton[];
  onDone: () => void;
}) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const { busy, error, run } = useAction();
  const passRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (error) passRef.current?.select();
  }, [error]);

  const submit = () =>
    void run(async () => {
      await api.post("/auth/login", { username, password });
      onDone();
    });

  return (
    <AuthFrame title="Sign in">
      <AuthForm onSubmit={submit} busy={busy} submitLabel="Sign in">
        {error !== null ? (
          <Notice kind="error">{errorText(error)}</Notice>
        ) : failure ? (
          <Notice kind="error">{failure}</Notice>
        ) : (
          notice && <Notice kind="info">{notice}</Notice>
        )}
        <Field label="User name" value={username} onChange={setUsername} autoComplete="username" autoFocus />
        <Field
          label="Password"
          type="password"
          value={password}
          onChange={setPassword}
          inputRef={passRef}
          autoComplete="current-password"
        />
      </AuthForm>
      {providers && <SSOButtons providers={providers} />}
    </AuthFrame>
  );
}
