// One workflow's page: its switch, name and description, the way to its
// graph and its test run, the run log with one run opened,
// the waiting and dead jobs with retry and discard, and the values its
// scripts stored.
import { useState } from "react";
import { conflictStamp } from "../../errors";
import { href } from "../../route";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { FormDialog } from "../../components/dialogs";
import { Button, ErrorNotice, Field, Notice, PageHeader, Spinner, TextAreaField } from "../../components/ui";
import { DeleteFlowDialog, EnabledSwitch, SwitchError } from "./FlowBits";
import { JobsSection, StoreSection } from "./FlowSections";
import { RunsSection } from "./FlowRuns";
import { nodeLabels, type Flow } from "./flows";

/** Opens a workflow's page. */
export function openFlow(id: number) {
  location.hash = href(`/workflows/${id}`);
}

function BackLink() {
  return (
    <a className="back-link" href={href("/workflows")}>
      ← All workflows
    </a>
  );
}

export function FlowPage({ id }: { id: number }) {
  const { api } = useSession();
  const { data: flow, error: loadError, reload } = useLoad(() => api.get<Flow>(`/flows/${id}`), [api, id]);
  const [dialog, setDialog] = useState<"rename" | "delete" | null>(null);
  const toggle = useAction();

  if (flow === null) {
    return (
      <>
        <BackLink />
        <PageHeader title="Workflow" />
        {loadError === null ? <Spinner /> : <ErrorNotice error={loadError} />}
      </>
    );
  }
  const labels = nodeLabels(flow.flow);

  return (
    <>
      <BackLink />
      <PageHeader
        title={flow.name}
        description={
          <span className="wf-head">
            <EnabledSwitch
              flow={flow}
              busy={toggle.busy}
              onChange={(enabled) =>
                void toggle.run(async () => {
                  await api.put<Flow>(`/flows/${flow.id}`, { enabled, base_updated_at: flow.updated_at });
                  await reload();
                })
              }
            />
            {flow.description && <span className="wf-desc">{flow.description}</span>}
          </span>
        }
        actions={
          <>
            <a className="btn btn-primary" href={href(`/workflows/${flow.id}/graph`)}>
              <span className="btn-label">Edit graph</span>
            </a>
            <Button onClick={() => setDialog("rename")}>Rename</Button>
            <Button className="btn-danger-text" onClick={() => setDialog("delete")}>
              Delete
            </Button>
          </>
        }
      />
      <SwitchError
        error={toggle.error}
        onLoad={async () => {
          toggle.setError(null);
          await reload();
        }}
      />
      <div className="wf-sections">
        <section className="card" aria-labelledby="wf-test">
          <h2 id="wf-test">Test run</h2>
          <p className="muted wf-note">
            Test the workflow in its graph: choose <strong>Test run</strong> in the editor’s side panel. The canvas then
            marks the path the run took, and the panel lists each node’s output and the log.
          </p>
          <a className="btn" href={href(`/workflows/${flow.id}/graph`)}>
            <span className="btn-label">Open the graph to test it</span>
          </a>
        </section>
        <RunsSection flowID={flow.id} />
        <JobsSection flowID={flow.id} labels={labels} onChanged={reload} />
        <StoreSection flowID={flow.id} />
      </div>
      {dialog === "rename" && <RenameDialog flow={flow} onClose={() => setDialog(null)} onSaved={reload} />}
      {dialog === "delete" && (
        <DeleteFlowDialog
          flow={flow}
          onClose={() => setDialog(null)}
          onDone={async () => {
            location.hash = href("/workflows");
          }}
        />
      )}
    </>
  );
}

function RenameDialog({ flow, onClose, onSaved }: { flow: Flow; onClose: () => void; onSaved: () => Promise<void> }) {
  const { api, toast } = useSession();
  const [name, setName] = useState(flow.name);
  const [description, setDescription] = useState(flow.description);
  const { busy, error, setError, run } = useAction();
  const conflict = conflictStamp(error, "flow.conflict");
  const save = (base: number) =>
    void run(async () => {
      await api.put<Flow>(`/flows/${flow.id}`, { name, description, base_updated_at: base });
      toast("Workflow saved.");
      onClose();
      await onSaved();
    });
  return (
    <FormDialog
      title={`Rename “${flow.name}”`}
      onClose={onClose}
      onSubmit={() => save(flow.updated_at)}
      error={conflict === null ? error : null}
      busy={busy}
      submitLabel="Save"
    >
      {conflict !== null && (
        <Notice kind="error">
          <p>Someone changed this workflow after you opened it. Your text is still here.</p>
          <div className="notice-actions">
            <Button
              onClick={() => {
                setError(null);
                onClose();
                void onSaved();
              }}
            >
              Load theirs
            </Button>
            <Button kind="danger" onClick={() => save(conflict)}>
              Save mine over it
            </Button>
          </div>
        </Notice>
      )}
      <Field label="Name" value={name} onChange={setName} autoComplete="off" maxLength={120} />
      <TextAreaField label="Description" value={description} onChange={setDescription} rows={3} />
    </FormDialog>
  );
}
