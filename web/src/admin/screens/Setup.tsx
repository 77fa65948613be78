// The first page of a fresh instance: the first administrator account, guarded
// by the setup code that the server writes to its log.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { ApiError, setupCodeCarrier, type Api } from "../api";
import { errorCode, errorText } from "../errors";
import { useAction } from "../useAction";
import { Button, CheckField, Field, Notice } from "../components/ui";
import { AuthFrame } from "./AuthFrame";

export function Setup({
  api,
  codeRequired,
  onDone,
}: {
  api: Api;
  codeRequired: boolean;
  onDone: (notice?: string) => void;
}) {
  const [code, setCode] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [demo, setDemo] = useState(false);
  const { busy, error, setError, run } = useAction();
  const codeRef = useRef<HTMLInputElement>(null);
  const userRef = useRef<HTMLInputElement>(null);
  const passRef = useRef<HTMLInputElement>(null);
  const repeatRef = useRef<HTMLInputElement>(null);

  const code_ = errorCode(error);
  const mismatch = error === "mismatch";
  useEffect(() => {
    if (!error) return;
    if (code_ === "setup.tokenInvalid") codeRef.current?.focus();
    else if (code_.startsWith("user.")) userRef.current?.focus();
    else if (code_.startsWith("auth.password")) passRef.current?.focus();
    else if (mismatch) repeatRef.current?.focus();
  }, [error, code_, mismatch]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (password !== repeat) {
      setError("mismatch");
      return;
    }
    void run(async () => {
      const carrier = setupCodeCarrier(codeRequired ? code : "");
      const body: Record<string, unknown> = { username, password, demo };
      if (carrier.bodyToken !== undefined) body.setup_token = carrier.bodyToken;
      try {
        await api.post("/auth/setup", body, carrier.headers);
      } catch (err) {
        // The account exists and this browser is signed in; only the example data is missing.
        if (err instanceof ApiError && err.code === "setup.demoFailed") {
          onDone(errorText(err));
          return;
        }
        throw err;
      }
      onDone();
    });
  };

  return (
    <AuthFrame title="Set up Velmora" lead="Create the first administrator account of this instance.">
      <form className="stack" onSubmit={submit} noValidate>
        {error !== null && (
          <Notice kind="error">{mismatch ? "The two passwords differ." : errorText(error)}</Notice>
        )}
        {codeRequired && (
          <Field
            label="Setup code"
            value={code}
            onChange={setCode}
            inputRef={codeRef}
            mono
            autoComplete="off"
            autoFocus
            invalid={code_ === "setup.tokenInvalid"}
            hint={
              <>
                The server wrote it to its log at start, after “setup code:”. If VL_SETUP_TOKEN was set, enter
                that value.
              </>
            }
          />
        )}
        <Field
          label="User name"
          value={username}
          onChange={setUsername}
          inputRef={userRef}
          autoComplete="username"
          autoFocus={!codeRequired}
          invalid={code_.startsWith("user.")}
        />
        <Field
          label="Password"
          type="password"
          value={password}
          onChange={setPassword}
          inputRef={passRef}
          autoComplete="new-password"
          invalid={code_.startsWith("auth.password")}
          hint="At least 8 characters."
        />
        <Field
          label="Repeat password"
          type="password"
          value={repeat}
          onChange={setRepeat}
          inputRef={repeatRef}
          autoComplete="new-password"
          invalid={mismatch}
        />
        <CheckField
          label="Add example data"
          hint="Fills the instance with example forms, workflows, date findings and booking pages to explore."
          checked={demo}
          onChange={setDemo}
        />
        <Button kind="primary" type="submit" busy={busy} className="btn-block">
          Create account
        </Button>
      </form>
    </AuthFrame>
  );
}
