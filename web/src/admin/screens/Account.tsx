// The signed-in person's own account: what the server knows of it, its logins
// at sign-in providers with the links still to make, and the change of its
// password.
import { Fragment, useEffect, useRef, useState } from "react";
import type { AuthStatus, SSOButton } from "../api";
import { errorCode, errorText } from "../errors";
import { formatTime } from "../format";
import { useSession } from "../context";
import { useAction } from "../useAction";
import { providerName } from "../areas/sso/providers";
import { NewPasswordFields, useNewPassword } from "../components/password";
import { Button, CheckField, Field, Form, Notice, PageHeader } from "../components/ui";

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
          </dl>
        </section>
        <EmailCard />
        <LinkedLogins />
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

/** The account's logins at sign-in providers, and a link button for each enabled provider without one. */
function LinkedLogins() {
  const { api, me, toast, reload } = useSession();
  const [providers, setProviders] = useState<SSOButton[]>([]);
  const { busy, error, run } = useAction();
  const links = me.identities ?? [];

  useEffect(() => {
    let live = true;
    api
      .get<AuthStatus>("/auth/status")
      .then((st) => live && setProviders(st.sso ?? []))
      .catch(() => live && setProviders([]));
    return () => {
      live = false;
    };
  }, [api]);

  const label = (id: string) => {
    const p = providers.find((p) => p.id === id);
    return p ? providerName(p.label) : id;
  };
  const missing = providers.filter((p) => !links.some((l) => l.provider === p.id));
  if (links.length === 0 && missing.length === 0) return null;

  const link = (id: string) =>
    void run(async () => {
      const res = await api.post<{ url: string }>(`/auth/sso/${encodeURIComponent(id)}/link`);
      window.location.assign(res.url);
    });

  const unlink = (id: number) =>
    void run(async () => {
      await api.del(`/auth/identities/${id}`);
      toast("Login unlinked. The sessions signed in through it have ended.");
      await reload();
    });

  return (
    <section className="card" aria-labelledby="acct-sso">
      <h2 id="acct-sso">Linked sign-ins</h2>
      {error !== null && <Notice kind="error">{errorText(error)}</Notice>}
      {links.length > 0 ? (
        <dl className="facts">
          {links.map((l) => (
            <Fragment key={l.id}>
              <dt>{label(l.provider)}</dt>
              <dd>
                {l.email || "No e-mail address"}
                {l.last_login_at ? ` · last sign-in ${formatTime(l.last_login_at)}` : ""}{" "}
                <Button
                  kind="ghost"
                  className="btn-danger-text"
                  busy={busy}
                  onClick={() => unlink(l.id)}
                  aria-label={`Unlink the ${label(l.provider)} login ${l.email}`}
                >
                  Unlink
                </Button>
              </dd>
            </Fragment>
          ))}
        </dl>
      ) : (
        <p className="muted">No provider login is linked to your account yet.</p>
      )}
      {missing.length > 0 && (
        <div className="page-actions">
          {missing.map((p) => (
            <Button key={p.id} onClick={() => link(p.id)} busy={busy}>
              Link with {providerName(p.label)}
            </Button>
          ))}
        </div>
      )}
    </section>
  );
}

/**
 * The own e-mail address, which keeps a provider login with the same address
 * from making an account of its own, and the switch to single sign-on only.
 */
function EmailCard() {
  const { api, me, toast, reload } = useSession();
  const [email, setEmail] = useState(me.email ?? "");
  const [ssoOnly, setSSOOnly] = useState(me.sso_only);
  const { busy, error, run } = useAction();
  const code = errorCode(error);
  const submit = () =>
    void run(async () => {
      await api.put("/auth/email", { email: email.trim() });
      if (ssoOnly !== me.sso_only) await api.put(`/users/${me.id}`, { sso_only: ssoOnly });
      toast("Sign-in settings saved.");
      // Switching to single sign-on only ends this password session too.
      await reload(
        ssoOnly && !me.sso_only
          ? "Your account now signs in through single sign-on only. Sign in with your linked login."
          : undefined,
      );
    });
  return (
    <section className="card" aria-labelledby="acct-email">
      <h2 id="acct-email">E-mail and sign-in</h2>
      <Form className="stack" onSubmit={submit}>
        {error !== null && <Notice kind="error">{errorText(error)}</Notice>}
        <Field
          label="E-mail address"
          type="email"
          value={email}
          onChange={setEmail}
          autoComplete="email"
          invalid={code === "user.emailTaken" || code === "user.emailInvalid"}
          hint="No provider login with this address can create an account of its own. Leave empty for none."
        />
        <CheckField
          label="Single sign-on only"
          checked={ssoOnly}
          onChange={setSSOOnly}
          hint="Refuses password sign-in and ends your password sessions, this one too; you then sign in with a linked login. Needs one."
        />
        <div>
          <Button type="submit" busy={busy}>
            Save
          </Button>
        </div>
      </Form>
    </section>
  );
}
