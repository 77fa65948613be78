// API tokens: list, create (the secret is shown once, right after), revoke.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { APIToken, TokenScope, User } from "../api";
import { errorCode } from "../errors";
import { formatAgo, formatTime } from "../format";
import { useSession } from "../context";
import { useAction } from "../useAction";
import { useLoad } from "../useLoad";
import { Table } from "../components/Table";
import { DeleteDialog, FormDialog } from "../components/dialogs";
import {
  Button,
  CheckField,
  ChoiceField,
  CopyButton,
  Dialog,
  ErrorNotice,
  Field,
  Notice,
  PageHeader,
} from "../components/ui";

const scopeLabels: Record<TokenScope, string> = {
  "": "Standard",
  forms: "Forms list",
  remote: "Remote administration",
};

export function Tokens() {
  const { api } = useSession();
  const { data: tokens, error: loadError, reload: reloadTokens } = useLoad(() => api.get<APIToken[]>("/tokens"), [api]);
  // The creators' names only make the list easier to read: without them it shows
  // ids, and a failure keeps the names of the last load and is not shown.
  const { data: users, reload: reloadUsers } = useLoad(() => api.get<User[]>("/users"), [api]);
  const names = useMemo(() => new Map((users ?? []).map((u) => [u.id, u.username])), [users]);
  const [dialog, setDialog] = useState<{ kind: "create" } | { kind: "revoke"; token: APIToken } | null>(null);

  const load = useCallback(async () => {
    await Promise.all([reloadTokens(), reloadUsers()]);
  }, [reloadTokens, reloadUsers]);

  return (
    <>
      <PageHeader
        title="API tokens"
        description={
          <>
            Scripts and other instances send a token in the header <code>Authorization: Bearer …</code>.
          </>
        }
        actions={
          <Button kind="primary" icon="plus" onClick={() => setDialog({ kind: "create" })}>
            New token
          </Button>
        }
      />
      <ErrorNotice error={loadError} />
      <Table
        label="API tokens"
        items={tokens}
        rowKey={(t) => t.id}
        empty="No tokens yet. Create one for each script or instance, so you can revoke them one by one."
        columns={[
          { key: "name", header: "Name", cell: (t) => <span className="cell-main">{t.name}</span> },
          { key: "token", header: "Token", cell: (t) => <code className="token-prefix">{t.prefix}…</code> },
          {
            key: "access",
            header: "Access",
            cell: (t) => (
              <>
                <span className={t.can_write ? "badge badge-warn" : "badge"}>{t.can_write ? "Read and write" : "Read only"}</span>
                {t.scope !== "" && <span className="badge badge-accent">{scopeLabels[t.scope] ?? t.scope}</span>}
              </>
            ),
          },
          {
            key: "created",
            header: "Created",
            cell: (t) => (
              <>
                <span title={formatTime(t.created_at)}>{formatAgo(t.created_at)}</span>
                {t.created_by ? <span className="cell-sub">by {names.get(t.created_by) ?? `account ${t.created_by}`}</span> : null}
              </>
            ),
          },
          {
            key: "used",
            header: "Last used",
            cell: (t) =>
              t.last_used_at ? (
                <span title={formatTime(t.last_used_at)}>{formatAgo(t.last_used_at)}</span>
              ) : (
                <span className="muted">Never</span>
              ),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (t) => (
              <Button kind="ghost" className="btn-danger-text" onClick={() => setDialog({ kind: "revoke", token: t })}>
                Revoke
              </Button>
            ),
          },
        ]}
      />
      {dialog?.kind === "create" && <CreateTokenDialog onClose={() => setDialog(null)} onCreated={load} />}
      {dialog?.kind === "revoke" && (
        <DeleteDialog
          title={`Revoke “${dialog.token.name}”?`}
          text="Whatever uses this token loses access with its next request."
          confirmLabel="Revoke token"
          path={`/tokens/${dialog.token.id}`}
          doneText={`Token “${dialog.token.name}” revoked.`}
          onClose={() => setDialog(null)}
          onDone={load}
        />
      )}
    </>
  );
}

function CreateTokenDialog({ onClose, onCreated }: { onClose: () => void; onCreated: () => Promise<void> }) {
  const { api } = useSession();
  const [name, setName] = useState("");
  const [scope, setScope] = useState<TokenScope>("");
  const [canWrite, setCanWrite] = useState(false);
  const [secret, setSecret] = useState("");
  const { busy, error, run } = useAction();
  const secretRef = useRef<HTMLInputElement>(null);

  const submit = () =>
    void run(async () => {
      const res = await api.post<{ token: APIToken; secret: string }>("/tokens", { name, can_write: canWrite, scope });
      setSecret(res.secret);
      void onCreated();
    });

  useEffect(() => {
    if (secret) secretRef.current?.select();
  }, [secret]);

  if (secret) {
    return (
      <Dialog title="Token created" onClose={onClose} wide>
        <div className="dialog-body stack">
          <Notice kind="info">
            Copy the token now. It is shown only this once; Velmora keeps nothing from which it could be read again.
          </Notice>
          <div className="secret-row">
            <Field
              label="Token"
              value={secret}
              onChange={() => {}}
              readOnly
              mono
              inputRef={secretRef}
              className="secret-field"
              data-secret
            />
            <CopyButton text={secret} field={() => secretRef.current} />
          </div>
        </div>
        <div className="dialog-foot">
          <Button kind="primary" onClick={onClose} data-autofocus>
            Done
          </Button>
        </div>
      </Dialog>
    );
  }

  const writeFixed = scope === "forms" ? false : scope === "remote" ? true : null;
  return (
    <FormDialog
      title="New API token"
      onClose={onClose}
      wide
      onSubmit={submit}
      error={error}
      busy={busy}
      submitLabel="Create token"
    >
      <Field
        label="Name"
        value={name}
        onChange={setName}
        autoComplete="off"
        data-autofocus
        invalid={errorCode(error) === "common.nameRequired"}
        hint="Something to recognise it by, such as the script or the instance that uses it."
      />
      <ChoiceField<TokenScope>
        legend="Scope"
        value={scope}
        onChange={setScope}
        options={[
          { value: "", label: scopeLabels[""], hint: "Uses the REST API with the access chosen below." },
          {
            value: "forms",
            label: scopeLabels.forms,
            hint: "May only list the forms and the embeddable booking pages. Always read-only.",
          },
          {
            value: "remote",
            label: scopeLabels.remote,
            hint: "Lets another instance administer this one completely, accounts and tokens included.",
          },
        ]}
      />
      <CheckField
        label="Write access"
        hint={
          writeFixed === null
            ? "Lets the token create, change and delete. Without it, the token can only read."
            : writeFixed
              ? "Remote administration always has write access."
              : "A forms-list token can only read."
        }
        checked={writeFixed ?? canWrite}
        disabled={writeFixed !== null}
        onChange={setCanWrite}
      />
    </FormDialog>
  );
}
