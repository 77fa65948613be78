// The accounts of this instance: list, create, set a password, delete. Every
// account is a full administrator.
import { Fragment, useState } from "react";
import type { User } from "../api";
import { errorCode } from "../errors";
import { formatAgo, formatTime } from "../format";
import { useSession } from "../context";
import { useAction } from "../useAction";
import { useLoad } from "../useLoad";
import { Table } from "../components/Table";
import { DeleteDialog, FormDialog } from "../components/dialogs";
import { Button, CheckField, ErrorNotice, Field, Notice, PageHeader } from "../components/ui";

type DialogState =
  | { kind: "create" }
  | { kind: "signin"; user: User }
  | { kind: "password"; user: User }
  | { kind: "delete"; user: User }
  | null;

export function Accounts() {
  const { api, me } = useSession();
  const { data: users, error: loadError, reload } = useLoad(() => api.get<User[]>("/users"), [api]);
  const [dialog, setDialog] = useState<DialogState>(null);

  return (
    <>
      <PageHeader
        title="Accounts"
        description="Everyone with an account administers the whole instance."
        actions={
          <Button kind="primary" icon="plus" onClick={() => setDialog({ kind: "create" })}>
            New account
          </Button>
        }
      />
      <ErrorNotice error={loadError} />
      <Table
        label="Accounts"
        items={users}
        rowKey={(u) => u.id}
        empty="No accounts."
        columns={[
          {
            key: "name",
            header: "User name",
            cell: (u) => (
              <>
                <span className="cell-main">{u.username}</span>
                {u.id === me.id && <span className="badge badge-accent">You</span>}
                {u.email && <span className="cell-sub">{u.email}</span>}
              </>
            ),
          },
          {
            key: "signin",
            header: "Sign-in",
            cell: (u) => (
              <>
                <span>{u.sso_only ? "Single sign-on only" : "Password"}</span>
                {(u.identities ?? []).length > 0 && (
                  <span className="cell-sub">
                    {(u.identities ?? []).length === 1 ? "1 linked login" : `${(u.identities ?? []).length} linked logins`}
                  </span>
                )}
              </>
            ),
          },
          {
            key: "created",
            header: "Created",
            cell: (u) => (u.created_at ? <span title={formatTime(u.created_at)}>{formatTime(u.created_at)}</span> : "—"),
          },
          {
            key: "last",
            header: "Last sign-in",
            cell: (u) =>
              u.last_login_at ? (
                <span title={formatTime(u.last_login_at)}>{formatAgo(u.last_login_at)}</span>
              ) : (
                <span className="muted">Never</span>
              ),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (u) => (
              <>
                <Button kind="ghost" onClick={() => setDialog({ kind: "signin", user: u })}>
                  Sign-in
                </Button>
                <Button kind="ghost" onClick={() => setDialog({ kind: "password", user: u })}>
                  Set password
                </Button>
                <Button
                  kind="ghost"
                  className="btn-danger-text"
                  disabled={u.id === me.id}
                  title={u.id === me.id ? "You cannot delete your own account" : undefined}
                  onClick={() => setDialog({ kind: "delete", user: u })}
                >
                  Delete
                </Button>
              </>
            ),
          },
        ]}
      />
      {dialog?.kind === "create" && <CreateDialog onClose={() => setDialog(null)} onDone={reload} />}
      {dialog?.kind === "signin" && (
        <SignInDialog user={dialog.user} onClose={() => setDialog(null)} onDone={reload} />
      )}
      {dialog?.kind === "password" && <PasswordDialog user={dialog.user} onClose={() => setDialog(null)} />}
      {dialog?.kind === "delete" && (
        <DeleteDialog
          title={`Delete “${dialog.user.username}”?`}
          text="The account is signed out everywhere, and the API tokens it created stop working. This cannot be undone."
          confirmLabel="Delete account"
          path={`/users/${dialog.user.id}`}
          doneText={`Account “${dialog.user.username}” deleted.`}
          onClose={() => setDialog(null)}
          onDone={reload}
        />
      )}
    </>
  );
}

function CreateDialog({ onClose, onDone }: { onClose: () => void; onDone: () => Promise<void> }) {
  const { api, toast } = useSession();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const { busy, error, run } = useAction();
  const code = errorCode(error);

  const submit = () =>
    void run(async () => {
      const u = await api.post<User>("/users", { username, password });
      toast(`Account “${u.username}” created.`);
      onClose();
      await onDone();
    });

  return (
    <FormDialog
      title="New account"
      onClose={onClose}
      onSubmit={submit}
      error={error}
      busy={busy}
      submitLabel="Create account"
    >
      <Field
        label="User name"
        value={username}
        onChange={setUsername}
        autoComplete="off"
        data-autofocus
        invalid={code.startsWith("user.")}
      />
      <Field
        label="Password"
        type="password"
        value={password}
        onChange={setPassword}
        autoComplete="new-password"
        invalid={code.startsWith("auth.password")}
        hint="At least 8 characters. Tell it to the new administrator in a safe way."
      />
    </FormDialog>
  );
}

function PasswordDialog({ user, onClose }: { user: User; onClose: () => void }) {
  const { api, me, toast } = useSession();
  const [password, setPassword] = useState("");
  const { busy, error, run } = useAction();
  const self = user.id === me.id;

  const submit = () =>
    void run(async () => {
      await api.put(`/users/${user.id}/password`, { password });
      toast(self ? "Password set. Your other browsers were signed out." : `Password of “${user.username}” set.`);
      onClose();
    });

  return (
    <FormDialog
      title={`Set password of “${user.username}”`}
      onClose={onClose}
      onSubmit={submit}
      error={error}
      busy={busy}
      submitLabel="Set password"
    >
      <p className="dialog-text">
        {self
          ? "Your other browsers will be signed out; this one stays signed in."
          : "The account will be signed out everywhere and signs in with the new password from now on."}
        {user.sso_only && " It will also be able to sign in with a password again."}
      </p>
      <Field
        label="New password"
        type="password"
        value={password}
        onChange={setPassword}
        autoComplete="new-password"
        data-autofocus
        invalid={error !== null}
        hint="At least 8 characters."
      />
    </FormDialog>
  );
}

/** An account's e-mail address, its SSO-only switch and its linked logins, each login with its own removal. */
function SignInDialog({ user, onClose, onDone }: { user: User; onClose: () => void; onDone: () => Promise<void> }) {
  const { api, me, toast, reload: reloadMe } = useSession();
  const [email, setEmail] = useState(user.email ?? "");
  const [ssoOnly, setSSOOnly] = useState(user.sso_only);
  const [links, setLinks] = useState(user.identities ?? []);
  const { busy, error, run } = useAction();
  const unlinking = useAction();
  const code = errorCode(error);
  const self = user.id === me.id;

  const submit = () =>
    void run(async () => {
      await api.put<User>(`/users/${user.id}`, { email: email.trim(), sso_only: ssoOnly });
      toast(`Sign-in of “${user.username}” saved.`);
      onClose();
      // Switching the own account to SSO only ends this password session:
      // the application then shows the sign-in page.
      if (self && ssoOnly && !user.sso_only) return reloadMe();
      await onDone();
    });

  const unlink = (id: number) =>
    void unlinking.run(async () => {
      await api.del(`/users/${user.id}/identities/${id}`);
      setLinks((l) => l.filter((x) => x.id !== id));
      toast("Login unlinked.");
      await onDone();
    });

  return (
    <FormDialog
      title={`Sign-in of “${user.username}”`}
      onClose={onClose}
      onSubmit={submit}
      error={error}
      busy={busy}
      submitLabel="Save"
    >
      <Field
        label="E-mail address"
        type="email"
        value={email}
        onChange={setEmail}
        autoComplete="off"
        data-autofocus
        invalid={code === "user.emailTaken" || code === "user.emailInvalid"}
        hint="Blocks a provider login with the same address from creating a second account. Empty: none."
      />
      <CheckField
        label="Single sign-on only"
        checked={ssoOnly}
        onChange={setSSOOnly}
        hint={
          self
            ? "Password sign-in is refused and your password sessions end, this one too. Needs a linked login."
            : "Password sign-in is refused and the account’s password sessions end. Needs a linked login; setting a new password switches it off."
        }
      />
      <fieldset className="choices">
        <legend>Linked logins</legend>
        <ErrorNotice error={unlinking.error} />
        {links.length === 0 ? (
          <p className="muted">No login of a sign-in provider is linked. The account links one under Your account.</p>
        ) : (
          <dl className="facts">
            {links.map((l) => (
              <Fragment key={l.id}>
                <dt>{l.provider}</dt>
                <dd>
                  {l.email || "No e-mail address"}{" "}
                  <Button
                    kind="ghost"
                    className="btn-danger-text"
                    busy={unlinking.busy}
                    onClick={() => unlink(l.id)}
                    aria-label={`Unlink the ${l.provider} login ${l.email}`}
                  >
                    Unlink
                  </Button>
                </dd>
              </Fragment>
            ))}
          </dl>
        )}
        {user.sso_only && links.length === 1 && (
          <Notice kind="info">This is the account’s only way to sign in; switch single sign-on only off first.</Notice>
        )}
      </fieldset>
    </FormDialog>
  );
}
