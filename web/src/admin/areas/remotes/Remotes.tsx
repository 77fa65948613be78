// Settings → Remote instances: the other instances administered from this one,
// each with its address, the prefix of its stored token and its status as the
// other instance answers now. Adding one tests address and token at once; the
// token is write-only and only its first characters come back.
import { useState } from "react";
import type { Area } from "../../area";
import { useSession } from "../../context";
import { errorCode } from "../../errors";
import { formatTime } from "../../format";
import { href } from "../../route";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { Table } from "../../components/Table";
import { DeleteDialog, FormDialog } from "../../components/dialogs";
import { Button, ErrorNotice, Field, PageHeader } from "../../components/ui";
import { announceRemotesChange, statusLine, type RemoteInstance, type RemoteList, type RemoteStatus } from "./remotes";
import "./Remotes.css";

type DialogState = { kind: "edit"; remote: RemoteInstance | null } | { kind: "delete"; remote: RemoteInstance };

export default function Remotes({ area }: { area: Area }) {
  const { api, reload: reloadSession } = useSession();
  const { data, error, reload: reloadList } = useLoad(() => api.get<RemoteList>("/remotes"), [api]);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  // The switcher lists the instances, and the banner names the chosen one,
  // which may have been renamed or deleted.
  const reload = async () => {
    announceRemotesChange();
    await Promise.all([reloadList(), reloadSession()]);
  };
  return (
    <>
      <PageHeader
        title={area.label}
        description={area.description}
        actions={
          <Button kind="primary" icon="plus" onClick={() => setDialog({ kind: "edit", remote: null })}>
            Add remote instance
          </Button>
        }
      />
      <ErrorNotice error={error} />
      <Table
        label="Remote instances"
        items={data?.remotes ?? null}
        rowKey={(r) => r.id}
        empty={
          <>
            No remote instances yet. On the other instance, create an API token with the access “Remote
            administration” under <a href={href("/settings/tokens")}>Settings → API tokens</a>, or start it once with{" "}
            <code>-create-remote-token NAME</code>; then add it here with its address and that token.
          </>
        }
        columns={[
          {
            key: "name",
            header: "Name",
            cell: (r) => (
              <>
                <span className="cell-main">{r.name}</span>
                <span className="cell-sub">{r.url}</span>
              </>
            ),
          },
          {
            key: "token",
            header: "Token",
            cell: (r) =>
              r.has_token ? <code className="token-prefix">{r.token_prefix}…</code> : <span className="badge badge-warn">none</span>,
          },
          { key: "status", header: "Status", cell: (r) => <RowStatus id={r.id} /> },
          {
            key: "created",
            header: "Added",
            cell: (r) => <span className="muted remote-added">{formatTime(r.created_at)}</span>,
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (r) => (
              <>
                <Button kind="ghost" onClick={() => setDialog({ kind: "edit", remote: r })}>
                  Edit
                </Button>
                <Button kind="ghost" className="btn-danger-text" onClick={() => setDialog({ kind: "delete", remote: r })}>
                  Delete
                </Button>
              </>
            ),
          },
        ]}
      />
      {dialog?.kind === "edit" && <RemoteDialog remote={dialog.remote} onClose={() => setDialog(null)} onSaved={reload} />}
      {dialog?.kind === "delete" && (
        <DeleteDialog
          title={`Delete “${dialog.remote.name}”?`}
          text="This instance forgets the address and the token. The other instance and its token stay as they are; revoke the token there if it is no longer needed."
          confirmLabel="Delete remote instance"
          path={`/remotes/${dialog.remote.id}`}
          doneText={`Remote instance “${dialog.remote.name}” deleted.`}
          onClose={() => setDialog(null)}
          onDone={reload}
        />
      )}
    </>
  );
}

/** The status of one row, asked of the other instance when the row is shown. */
function RowStatus({ id }: { id: number }) {
  const { api } = useSession();
  const { data, error } = useLoad(() => api.get<RemoteStatus>(`/remotes/${id}/status`), [api, id]);
  if (error !== null) return <ErrorNotice error={error} />;
  if (data === null) return <span className="muted">Checking…</span>;
  const line = statusLine(data);
  const badge = line.kind === "ok" ? "badge badge-accent" : line.kind === "warn" ? "badge badge-warn" : "badge badge-danger";
  return (
    <div className="remote-status" data-status={line.kind}>
      <span className={badge}>{line.text}</span>
      {line.detail && <span className="remote-status-detail">{line.detail}</span>}
    </div>
  );
}

function RemoteDialog({
  remote,
  onClose,
  onSaved,
}: {
  remote: RemoteInstance | null;
  onClose: () => void;
  onSaved: () => Promise<void>;
}) {
  const { api, toast } = useSession();
  const [name, setName] = useState(remote?.name ?? "");
  const [url, setUrl] = useState(remote?.url ?? "");
  const [token, setToken] = useState("");
  const { busy, error, run } = useAction();
  const code = errorCode(error);

  const submit = () =>
    void run(async () => {
      const body = { name, url, token };
      if (remote === null) await api.post<RemoteInstance>("/remotes", body);
      else await api.put<RemoteInstance>(`/remotes/${remote.id}`, body);
      toast(remote === null ? `Remote instance “${name.trim()}” added.` : `Remote instance “${name.trim()}” saved.`);
      onClose();
      await onSaved();
    });

  return (
    <FormDialog
      title={remote === null ? "Add remote instance" : `Edit “${remote.name}”`}
      onClose={onClose}
      wide
      onSubmit={submit}
      error={error}
      busy={busy}
      submitLabel={remote === null ? "Test and add" : "Test and save"}
    >
      <Field
        label="Name"
        value={name}
        onChange={setName}
        autoComplete="off"
        data-autofocus
        invalid={code === "common.nameRequired" || code === "remote.nameTaken"}
        hint="How the instance is called here, at most 60 characters."
      />
      <Field
        label="Address"
        value={url}
        onChange={setUrl}
        autoComplete="off"
        placeholder="https://forms.example.org"
        invalid={code === "remote.urlInvalid" || code === "remote.notForms" || code === "remote.unreachable"}
        hint="The base address of the other instance. Plain http only for this machine or a private network."
      />
      <Field
        label="API token"
        type="password"
        value={token}
        onChange={setToken}
        autoComplete="new-password"
        mono
        placeholder={remote?.has_token ? `${remote.token_prefix}…` : "vl_…"}
        invalid={code === "remote.tokenRequired" || code === "remote.tokenScope" || code === "remote.authFailed"}
        hint={
          remote?.has_token
            ? "Leave empty to keep the stored token; a new address needs it again."
            : "A token with the access “Remote administration”, made on the other instance. Stored encrypted and never shown again."
        }
      />
    </FormDialog>
  );
}
