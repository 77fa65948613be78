// Connections: the stored connections to Pagewell and Tabulo that workflow
// nodes write through. List, create, edit (the token is write-only), delete,
// and a test that shows what the product offers or its exact error.
import { useState } from "react";
import { useSession } from "../../context";
import { formatAgo, formatTime } from "../../format";
import type { Area } from "../../area";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { DeleteDialog, FormDialog } from "../../components/dialogs";
import { Button, ErrorNotice, Field, Notice, PageHeader, SelectField } from "../../components/ui";
import { Table } from "../../components/Table";
import {
  formOf,
  saveBody,
  summaryText,
  typeLabels,
  type Connection,
  type ConnectionForm,
  type ConnectionType,
  type TestResult,
} from "./connections";
import "./Connections.css";

type DialogState = { kind: "edit"; conn: Connection | null } | { kind: "delete"; conn: Connection } | null;

export default function Connections({ area }: { area: Area }) {
  const { api } = useSession();
  const { data, error: loadError, reload } = useLoad(() => api.get<Connection[]>("/connections"), [api]);
  const [dialog, setDialog] = useState<DialogState>(null);
  const [tests, setTests] = useState<Record<string, TestResult | "busy">>({});

  const test = async (c: Connection) => {
    setTests((t) => ({ ...t, [c.id]: "busy" }));
    try {
      const result = await api.post<TestResult>(`/connections/${c.id}/test`, {});
      setTests((t) => ({ ...t, [c.id]: result }));
    } catch (e) {
      setTests((t) => ({ ...t, [c.id]: { ok: false, error: e instanceof Error ? e.message : String(e) } }));
    }
  };

  return (
    <>
      <PageHeader
        title={area.label}
        description={area.description}
        actions={
          <Button kind="primary" icon="plus" onClick={() => setDialog({ kind: "edit", conn: null })}>
            New connection
          </Button>
        }
      />
      <ErrorNotice error={loadError} />
      <Table
        label="Connections"
        items={data}
        rowKey={(c) => c.id}
        placeholders={2}
        empty="No connections yet. Add one with the address of the product and an API token with write access."
        columns={[
          {
            key: "name",
            header: "Name",
            cell: (c) => (
              <>
                <span className="cell-main">{c.name}</span>
                <TestResultLine result={tests[c.id]} />
              </>
            ),
          },
          {
            key: "product",
            header: "Product",
            cell: (c) => (
              <>
                <span className="badge">{typeLabels[c.type] ?? c.type}</span>
              </>
            ),
          },
          {
            key: "address",
            header: "Address",
            cell: (c) => (
              <>
                <code>{c.url}</code>
              </>
            ),
          },
          {
            key: "created",
            header: "Created",
            cell: (c) => (
              <>
                <span title={formatTime(c.created_at)}>{formatAgo(c.created_at)}</span>
              </>
            ),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (c) => (
              <>
                <Button kind="ghost" busy={tests[c.id] === "busy"} onClick={() => void test(c)}>
                  Test connection
                </Button>
                <Button kind="ghost" onClick={() => setDialog({ kind: "edit", conn: c })}>
                  Edit
                </Button>
                <Button kind="ghost" className="btn-danger-text" onClick={() => setDialog({ kind: "delete", conn: c })}>
                  Delete
                </Button>
              </>
            ),
          },
        ]}
      />
      {dialog?.kind === "edit" && <EditDialog conn={dialog.conn} onClose={() => setDialog(null)} onSaved={reload} />}
      {dialog?.kind === "delete" && (
        <DeleteDialog
          title={`Delete “${dialog.conn.name}”?`}
          text="Workflow nodes that use this connection fail when they run."
          confirmLabel="Delete connection"
          path={`/connections/${dialog.conn.id}`}
          doneText={`Connection “${dialog.conn.name}” deleted.`}
          onClose={() => setDialog(null)}
          onDone={reload}
        />
      )}
    </>
  );
}

function EditDialog({
  conn,
  onClose,
  onSaved,
}: {
  conn: Connection | null;
  onClose: () => void;
  onSaved: () => Promise<void>;
}) {
  const { api, toast } = useSession();
  const [form, setForm] = useState<ConnectionForm>(() => formOf(conn));
  const { busy, error, run } = useAction();
  const set =
    <K extends keyof ConnectionForm>(key: K) =>
    (value: ConnectionForm[K]) =>
      setForm((f) => ({ ...f, [key]: value }));

  const submit = () =>
    void run(async () => {
      if (conn === null) await api.post<Connection>("/connections", saveBody(form));
      else await api.put<Connection>(`/connections/${conn.id}`, saveBody(form));
      toast(conn === null ? "Connection created." : "Connection saved.");
      onClose();
      await onSaved();
    });

  return (
    <FormDialog
      title={conn === null ? "New connection" : `Edit “${conn.name}”`}
      onClose={onClose}
      onSubmit={submit}
      error={error}
      busy={busy}
      submitLabel={conn === null ? "Create connection" : "Save connection"}
    >
      {conn === null ? (
        <SelectField<ConnectionType>
          label="Product"
          value={form.type}
          onChange={set("type")}
          options={[
            { value: "pagewell", label: "Pagewell" },
            { value: "tabulo", label: "Tabulo" },
          ]}
        />
      ) : (
        <p className="muted">Product: {typeLabels[conn.type] ?? conn.type}</p>
      )}
      <Field label="Name" value={form.name} onChange={set("name")} autoComplete="off" />
      <Field
        label="Address"
        value={form.url}
        onChange={set("url")}
        autoComplete="off"
        placeholder="https://cms.example.org"
        hint="The product's base address; requests go to it followed by /api/v1."
      />
      <Field
        label="API token"
        type="password"
        value={form.token}
        onChange={set("token")}
        autoComplete="new-password"
        placeholder={conn?.has_token ? "••••••••" : ""}
        hint={
          conn?.has_token
            ? "Leave empty to keep the stored token; a new address needs it again."
            : "A token with write access. Stored encrypted and never shown again."
        }
      />
    </FormDialog>
  );
}

/** What the last test of a connection found, beneath its name. */
function TestResultLine({ result }: { result: TestResult | "busy" | undefined }) {
  if (result === undefined) return null;
  if (result === "busy") return <span className="cell-sub">Testing…</span>;
  return (
    <div role="status">
      {result.ok ? (
        <Notice kind="success">Connected: {summaryText(result.summary)}.</Notice>
      ) : (
        <Notice kind="error">
          The test failed:
          <code className="conn-failure">{result.error}</code>
        </Notice>
      )}
    </div>
  );
}
