// The jobs of one workflow that wait or died, with retry and discard (their
// messages may hold answers of a submission and are never shown), and the
// values its scripts keep in the key-value store.
import { useState } from "react";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { DeleteDialog } from "../../components/dialogs";
import { Button, ErrorNotice } from "../../components/ui";
import { Table } from "../../components/Table";
import { Ago } from "../../components/Ago";
import { jobState, labelOf, valueText, type FlowJob, type StoreEntry } from "./flows";

export function JobsSection({
  flowID,
  labels,
  onChanged,
}: {
  flowID: number;
  labels: Map<string, string>;
  onChanged: () => Promise<void>;
}) {
  const { api, toast } = useSession();
  const { data: jobs, error: loadError, reload } = useLoad(() => api.get<FlowJob[]>(`/flows/${flowID}/jobs`), [api, flowID]);
  const [discard, setDiscard] = useState<FlowJob | null>(null);
  const retry = useAction();
  const changed = async () => {
    await reload();
    await onChanged();
  };

  return (
    <section className="card" aria-labelledby="wf-jobs">
      <div className="wf-card-head">
        <h2 id="wf-jobs">Jobs</h2>
        <Button kind="ghost" onClick={() => void reload()}>
          Refresh
        </Button>
      </div>
      <ErrorNotice error={loadError} />
      <ErrorNotice error={retry.error} />
      <Table
        label="Job queue"
        items={jobs}
        rowKey={(j) => j.id}
        empty="No waiting or dead jobs."
        columns={[
          {
            key: "node",
            header: "Node",
            cell: (j) => (
              <>
                <span className="cell-main">{labelOf(labels, j.node)}</span>
                <code className="cell-sub">{j.id}</code>
              </>
            ),
          },
          {
            key: "state",
            header: "State",
            cell: (j) => (
              <>
                <span className={j.dead ? "wf-status wf-status-error" : "wf-status wf-status-wait"}>{jobState(j)}</span>
                {j.attempt > 0 && <span className="cell-sub">{j.attempt} attempts failed</span>}
              </>
            ),
          },
          { key: "since", header: "Since", cell: (j) => <Ago ms={j.dead ? j.dead_at : j.created_at} /> },
          {
            key: "error",
            header: "Last error",
            cell: (j) => (j.last_error ? <code className="wf-pre">{j.last_error}</code> : "—"),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (j) => (
              <>
                <Button
                  kind="ghost"
                  busy={retry.busy}
                  onClick={() =>
                    void retry.run(async () => {
                      await api.post(`/flows/${flowID}/jobs/${encodeURIComponent(j.id)}/retry`);
                      toast("The job runs again.");
                      await changed();
                    })
                  }
                >
                  Retry
                </Button>
                <Button kind="ghost" className="btn-danger-text" onClick={() => setDiscard(j)}>
                  Discard
                </Button>
              </>
            ),
          },
        ]}
      />
      {discard && (
        <DeleteDialog
          title="Discard this job?"
          text={`The job of “${labelOf(labels, discard.node)}” is deleted and never runs again.`}
          confirmLabel="Discard job"
          path={`/flows/${flowID}/jobs/${encodeURIComponent(discard.id)}`}
          doneText="Job discarded."
          onClose={() => setDiscard(null)}
          onDone={changed}
        />
      )}
    </section>
  );
}

export function StoreSection({ flowID }: { flowID: number }) {
  const { api } = useSession();
  const {
    data: entries,
    error: loadError,
    reload,
  } = useLoad(() => api.get<StoreEntry[]>(`/flows/${flowID}/store`), [api, flowID]);
  const [dialog, setDialog] = useState<{ key: string } | "all" | null>(null);
  return (
    <section className="card" aria-labelledby="wf-store">
      <div className="wf-card-head">
        <h2 id="wf-store">Key-value store</h2>
        <Button
          kind="ghost"
          className="btn-danger-text"
          disabled={entries === null || entries.length === 0}
          onClick={() => setDialog("all")}
        >
          Clear all
        </Button>
      </div>
      <ErrorNotice error={loadError} />
      <Table
        label="Stored values"
        items={entries}
        rowKey={(e) => e.key}
        empty="Nothing stored. Scripts of this workflow keep values here with store.set."
        columns={[
          { key: "key", header: "Key", cell: (e) => <code>{e.key}</code> },
          { key: "value", header: "Value", cell: (e) => <code className="wf-pre">{valueText(e.value)}</code> },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (e) => (
              <Button kind="ghost" className="btn-danger-text" onClick={() => setDialog({ key: e.key })} aria-label={`Delete ${e.key}`}>
                Delete
              </Button>
            ),
          },
        ]}
      />
      {dialog === "all" && (
        <DeleteDialog
          title="Clear the key-value store?"
          text="Every value that this workflow's scripts stored is deleted."
          confirmLabel="Clear all"
          path={`/flows/${flowID}/store`}
          doneText="Key-value store cleared."
          onClose={() => setDialog(null)}
          onDone={reload}
        />
      )}
      {dialog !== null && dialog !== "all" && (
        <DeleteDialog
          title={`Delete “${dialog.key}”?`}
          text="Scripts that read this key find nothing until they store it again."
          confirmLabel="Delete value"
          path={`/flows/${flowID}/store?key=${encodeURIComponent(dialog.key)}`}
          doneText={`“${dialog.key}” deleted.`}
          onClose={() => setDialog(null)}
          onDone={reload}
        />
      )}
    </section>
  );
}
