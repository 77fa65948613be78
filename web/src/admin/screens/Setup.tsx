// The first page of a fresh instance: the first administrator account, guarded
// by the setup code that the server writes to its log.
import { useEffect, useRef, useState } from "react";
import { ApiError, setupCodeCarrier, type Api } from "../api";
import { errorCode, errorText } from "../errors";
import { isBuilt } from "../built";
import { useAction } from "../useAction";
import { NewPasswordFields, useNewPassword } from "../components/password";
import { CheckField, Field, Notice } from "../components/ui";
import { AuthForm, AuthFrame } from "./AuthFrame";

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
  const [demo, setDemo] = useState(false);
  const { busy, error, setError, run } = useAction();
  const password = useNewPassword(error, setError);
  const codeRef = useRef<HTMLInputElement>(null);
  const userRef = useRef<HTMLInputElement>(null);

  const code_ = errorCode(error);
  useEffect(() => {
    if (code_ === "setup.tokenInvalid") codeRef.current?.focus();
    else if (code_.startsWith("user.")) userRef.current?.focus();
  }, [error, code_]);

  const submit = () => {
    if (!password.confirm()) return;
    void run(async () => {
      const carrier = setupCodeCarrier(codeRequired ? code : "");
      const body: Record<string, unknown> = { username, password: password.password, demo };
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
      <AuthForm
        onSubmit={submit}
        busy={busy}
        submitLabel={busy && demo ? "Adding example data…" : "Create account"}
      >
        {busy && demo && (
          <p className="muted" role="status">
            Creating the account and adding the example data. This takes a few seconds.
          </p>
        )}
        {error !== null && (
          <Notice kind="error">{password.mismatch ? "The two passwords differ." : errorText(error)}</Notice>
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
        <NewPasswordFields
          pair={password}
          label="Password"
          repeatLabel="Repeat password"
          hint="At least 8 characters."
        />
        {isBuilt("example") && (
          <CheckField
            label="Add example data"
            hint="Adds example forms with submissions, date findings with votes, workflows, three themes, two fonts, library images and a PDF, two custom field types and a custom workflow node to explore."
            checked={demo}
            onChange={setDemo}
          />
        )}
      </AuthForm>
    </AuthFrame>
  );
}
