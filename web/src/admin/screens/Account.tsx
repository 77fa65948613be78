// The signed-in person's own account: what the server knows of it, and the
// change of its password.
import { useEffect, useRef, useState } from "react";
import { errorCode, errorText } from "../errors";
import { formatTime } from "../format";
import { useSession } from "../context";
import { useAction } from "../useAction";
import { NewPasswordFields, useNewPassword } from "../components/password";
import { Button, Field, Form, Notice, PageHeader } from "../components/ui";

export function Account() {
  const { api, me, toast } = useSession();
  const [current, setCurrent] = useState("");
  const { busy, error, setError, run } = useAction();
  const next = useNewPassword(error, setError);
  const currentRef = useRef<HTMLInputElement>(null);
  const code = errorCode(error);

  useEffect(() => {
    if (code === "auth.wrongPassword") currentRef.current?.select();
  }, [error, code]);

  const submit = () => {
    if (!next.confirm()) return;
    void run(async () => {
      await api.post("/auth/password", { current, new: next.password });
      setCurrent("");
      next.clear();
      toast("Password changed. Your other browsers were signed out.");
    });
  };

  return (
    <>
      <PageHeader title="Your account" />
      <div className="columns">
        <section className="card" aria-labelledby="acct-facts">
          <h2 id="acct-facts">Account</h2>
          <dl className="facts">
            <dt>User name</dt>
            <dd>{me.username}</dd>
            {me.email && (
              <>
                <dt>E-mail</dt>
                <dd>{me.email}</dd>
              </>
            )}
            <dt>Sign-in</dt>
            <dd>{me.sso_only ? "Single sign-on only" : "Password"}</dd>
            {me.created_at ? (
              <>
                <dt>Created</dt>
                <dd>{formatTime(me.created_at)}</dd>
              </>
            ) : null}
            {me.last_login_at ? (
              <>
                <dt>Last sign-in</dt>
                <dd>{formatTime(me.last_login_at)}</dd>
              </>
            ) : null}
            {me.identities && me.identities.length > 0 && (
              <>
                <dt>Linked sign-ins</dt>
                <dd>{me.identities.map((i) => i.provider + (i.email ? ` (${i.email})` : "")).join(", ")}</dd>
              </>
            )}
          </dl>
        </section>
        <section className="card" aria-labelledby="acct-pw">
          <h2 id="acct-pw">Change password</h2>
          {me.sso_only ? (
            <p className="muted">
              Your account signs in through single sign-on only, so it has no password to change. Another
              administrator can set one under Accounts.
            </p>
          ) : (
            <Form className="stack" onSubmit={submit}>
              {/* Lets password managers file the new password under the right account. */}
              <input type="text" autoComplete="username" value={me.username} readOnly hidden />
              {error !== null && (
                <Notice kind="error">{next.mismatch ? "The two new passwords differ." : errorText(error)}</Notice>
              )}
              <Field
                label="Current password"
                type="password"
                value={current}
                onChange={setCurrent}
                inputRef={currentRef}
                autoComplete="current-password"
                invalid={code === "auth.wrongPassword"}
              />
              <NewPasswordFields
                pair={next}
                label="New password"
                repeatLabel="Repeat new password"
                hint="At least 8 characters. Your other browsers will be signed out."
              />
              <div>
                <Button kind="primary" type="submit" busy={busy}>
                  Change password
                </Button>
              </div>
            </Form>
          )}
        </section>
      </div>
    </>
  );
}
