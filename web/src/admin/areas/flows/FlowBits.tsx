// Pieces of the workflow screens: the on/off switch of a workflow, the plain
// notice when someone changed the workflow between loading it and flipping
// the switch, and the question before deleting one.
import { useState } from "react";
import { conflictStamp } from "../../errors";
import { DeleteDialog } from "../../components/dialogs";
import { Button, ErrorNotice, Notice } from "../../components/ui";
import { type FlowItem } from "./flows";

export function EnabledSwitch({
  flow,
  busy,
  onChange,
}: {
  flow: FlowItem;
  busy: boolean;
  onChange: (enabled: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      className="wf-switch"
      aria-checked={flow.enabled}
      aria-label={`${flow.name} active`}
      disabled={busy}
      onClick={() => onChange(!flow.enabled)}
    >
      <span className="wf-switch-track" aria-hidden="true">
        <span className="wf-switch-thumb" />
      </span>
      <span className="wf-switch-text">{flow.enabled ? "On" : "Off"}</span>
    </button>
  );
}

/** The failure of flipping the switch: a stale workflow gets the plain notice with a way to load it again. */
export function SwitchError({ error, onLoad }: { error: unknown; onLoad: () => Promise<void> }) {
  const [loading, setLoading] = useState(false);
  if (conflictStamp(error, "flow.conflict") === null) return <ErrorNotice error={error} />;
  return (
    <Notice kind="error">
      <p>Someone changed this workflow after you loaded it, so the switch was left as it was. Load it again and look before you switch.</p>
      <div className="notice-actions">
        <Button
          busy={loading}
          onClick={async () => {
            setLoading(true);
            try {
              await onLoad();
            } finally {
              setLoading(false);
            }
          }}
        >
          Load again
        </Button>
      </div>
    </Notice>
  );
}

export function DeleteFlowDialog({
  flow,
  onClose,
  onDone,
}: {
  flow: FlowItem;
  onClose: () => void;
  onDone: () => Promise<void>;
}) {
  return (
    <DeleteDialog
      title={`Delete “${flow.name}”?`}
      text="Its graph, its run log, its waiting and dead jobs and its stored values are deleted with it."
      confirmLabel="Delete workflow"
      path={`/flows/${flow.id}`}
      doneText={`Workflow “${flow.name}” deleted.`}
      onClose={onClose}
      onDone={onDone}
    />
  );
}
