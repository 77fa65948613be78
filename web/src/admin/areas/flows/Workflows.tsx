// The workflows area: the list at "/workflows", one workflow's page with its
// runs, jobs and stored values at "/workflows/{id}", and, at
// "/workflows/{id}/graph", the graph editor of one workflow, loaded when it is
// first opened.
import { lazy, useState } from "react";
import type { Area } from "../../area";
import { formatAgo, formatAuthor, formatTime } from "../../format";
import { href, routePath } from "../../route";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { FormDialog } from "../../components/dialogs";
import { Button, ErrorNotice, Field, PageHeader } from "../../components/ui";
import { Table } from "../../components/Table";
import { NotFound } from "../../screens/Pending";
import { DeleteFlowDialog, EnabledSwitch, SwitchError } from "./FlowBits";
import { FlowPage, openFlow } from "./FlowPage";
import type { Flow, FlowItem } from "./flows";
import "./Workflows.css";

const FlowEditor = lazy(() => import("./editor/FlowEditor"));

export default function Workflows({ area }: { area: Area }) {
  const rest = routePath(location.hash).slice(area.path.length);
  if (rest !== "") {
    const m = /^\/([1-9]\d{0,15})\/graph$/.exec(rest);
    if (m) return <FlowEditor id={Number(m[1])} />;
    const page = /^\/([1-9]\d{0,15})$/.exec(rest);
    return page ? <FlowPage id={Number(page[1])} /> : <NotFound />;
  }
  return <FlowList area={area} />;
}

type DialogState = { kind: "create" } | { kind: "delete"; flow: FlowItem } | null;

function FlowList({ area }: { area: Area }) {
  const { api } = useSession();
  const { data: flows, error: loadError, reload } = useLoad(() => api.get<FlowItem[]>("/flows"), [api]);
  const [dialog, setDialog] = useState<DialogState>(null);
  const toggle = useAction();

  return (
    <>
      <PageHeader
        title={area.label}
        description={area.description}
        actions={
          <Button kind="primary" icon="plus" onClick={() => setDialog({ kind: "create" })}>
            New workflow
          </Button>
        }
      />
      <ErrorNotice error={loadError} />
      <SwitchError
        error={toggle.error}
        onLoad={async () => {
          toggle.setError(null);
          await reload();
        }}
      />
      <Table
        label="Workflows"
        items={flows}
        rowKey={(f) => f.id}
        placeholders={2}
        empty="No workflows yet. Create one, then draw what should happen after a submission."
        columns={[
          {
            key: "name",
            header: "Name",
            cell: (f) => (
              <>
                <a className="cell-main wf-link" href={href(`/workflows/${f.id}`)}>
                  {f.name}
                </a>
                {f.description && <span className="cell-sub">{f.description}</span>}
              </>
            ),
          },
          {
            key: "active",
            header: "Active",
            cell: (f) => (
              <>
                <EnabledSwitch
                  flow={f}
                  busy={toggle.busy}
                  onChange={(enabled) =>
                    void toggle.run(async () => {
                      await api.put<Flow>(`/flows/${f.id}`, { enabled, base_updated_at: f.updated_at });
                      await reload();
                    })
                  }
                />
              </>
            ),
          },
          {
            key: "changed",
            header: "Last change",
            cell: (f) => (
              <>
                <span title={formatTime(Math.floor(f.updated_at / 1000))}>{formatAgo(Math.floor(f.updated_at / 1000))}</span>
                {f.updated_by && <span className="cell-sub">by {formatAuthor(f.updated_by)}</span>}
              </>
            ),
          },
          {
            key: "failed",
            header: "Failed in 24 h",
            className: "num",
            cell: (f) => (
              <>
                {f.failed_24h > 0 ? <span className="wf-status wf-status-error">{f.failed_24h}</span> : "0"}
              </>
            ),
          },
          {
            key: "dead",
            header: "Dead jobs",
            className: "num",
            cell: (f) => (
              <>
                {f.dead_jobs > 0 ? <span className="wf-status wf-status-error">{f.dead_jobs}</span> : "0"}
              </>
            ),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (f) => (
              <>
                <a className="btn btn-ghost" href={href(`/workflows/${f.id}/graph`)}>
                  <span className="btn-label">Edit graph</span>
                </a>
                <Button kind="ghost" className="btn-danger-text" onClick={() => setDialog({ kind: "delete", flow: f })}>
                  Delete
                </Button>
              </>
            ),
          },
        ]}
      />
      {dialog?.kind === "create" && <CreateFlowDialog onClose={() => setDialog(null)} />}
      {dialog?.kind === "delete" && (
        <DeleteFlowDialog flow={dialog.flow} onClose={() => setDialog(null)} onDone={reload} />
      )}
    </>
  );
}

function CreateFlowDialog({ onClose }: { onClose: () => void }) {
  const { api, toast } = useSession();
  const [name, setName] = useState("");
  const { busy, error, run } = useAction();
  const submit = () =>
    void run(async () => {
      const f = await api.post<Flow>("/flows", { name });
      toast(`Workflow “${f.name}” created.`);
      onClose();
      openFlow(f.id);
    });
  return (
    <FormDialog title="New workflow" onClose={onClose} onSubmit={submit} error={error} busy={busy} submitLabel="Create workflow">
      <Field
        label="Name"
        value={name}
        onChange={setName}
        autoComplete="off"
        maxLength={120}
        hint="A new workflow starts on every submission and logs it; change that in its graph."
      />
    </FormDialog>
  );
}
