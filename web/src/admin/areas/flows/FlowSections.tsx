// The jobs of one workflow that wait or died, with retry and discard (their
// messages may hold answers of a submission and are never shown), and the
// values its scripts keep in the key-value store.
import { useState } from "react";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { DeleteDialog } from "../../components/dialogs";
import { Button, ErrorNotice, ListRows } from "../../components/ui";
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
      <div className="table-wrap" role="region" aria-label="Job queue" tabIndex={0}>
        <table className="table">
          <thead>
            <tr>
              <th scope="col">Node</th>
              <th scope="col">State</th>
              <th scope="col">Since</th>
              <th scope="col">Last error</th>
              <th scope="col">
                <span className="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            <ListRows items={jobs} cells={5} empty="No waiting or dead jobs.">
              {(j) => (
                <tr key={j.id}>
                  <td>
                    <span className="cell-main">{labelOf(labels, j.node)}</span>
                    <code className="cell-sub">{j.id}</code>
                  </td>
                  <td>
                    <span className={j.dead ? "wf-status wf-status-error" : "wf-status wf-status-wait"}>{jobState(j)}</span>
                    {j.attempt > 0 && <span className="cell-sub">{j.attempt} attempts failed</span>}
                  </td>
                  <td>
                    <Ago ms={j.dead ? j.dead_at : j.created_at} />
                  </td>
                  <td>{j.last_error ? <code className="wf-pre">{j.last_error}</code> : "—"}</td>
                  <td className="cell-actions">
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
                  </td>
                </tr>
              )}
            </ListRows>
          </tbody>
        </table>
      </div>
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
      <div className="table-wrap" role="region" aria-label="Stored values" tabIndex={0}>
        <table className="table">
          <thead>
            <tr>
              <th scope="col">Key</th>
              <th scope="col">Value</th>
              <th scope="col">
                <span className="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            <ListRows items={entries} cells={3} empty="Nothing stored. Scripts of this workflow keep values here with store.set.">
              {(e) => (
                <tr key={e.key}>
                  <td>
                    <code>{e.key}</code>
                  </td>
                  <td>
                    <code className="wf-pre">{valueText(e.value)}</code>
                  </td>
                  <td className="cell-actions">
                    <Button
                      kind="ghost"
                      className="btn-danger-text"
                      onClick={() => setDialog({ key: e.key })}
                      aria-label={`Delete ${e.key}`}
                    >
                      Delete
                    </Button>
                  </td>
                </tr>
              )}
            </ListRows>
          </tbody>
        </table>
      </div>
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
