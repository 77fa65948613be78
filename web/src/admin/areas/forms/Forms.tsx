// The forms area: the list of all forms at "/forms", and one form's page at
// "/forms/{id}" with its settings, versions, problems and draft.
import { useState } from "react";
import type { Area } from "../../area";
import { formatAgo, formatAuthor, formatTime } from "../../format";
import { href, routePath } from "../../route";
import { useSession } from "../../context";
import { useLoad } from "../../useLoad";
import { DeleteDialog } from "../../components/dialogs";
import { Button, ErrorNotice, PageHeader } from "../../components/ui";
import { Table } from "../../components/Table";
import { NotFound } from "../../screens/Pending";
import { CreateFormDialog, DuplicateFormDialog } from "./FormDialogs";
import { FormPage, openForm, StateBadge } from "./FormPage";
import { VersionPage } from "./editor/VersionPage";
import { deleteText, formState, usageLabel, type FormListItem } from "./forms";
import { hostedAddress } from "./share";
import "./Forms.css";

export default function Forms({ area }: { area: Area }) {
  // The shell opens a new view for each address, so the address read here is
  // the one this view was opened for.
  const rest = routePath(location.hash).slice(area.path.length);
  if (rest === "") return <FormList />;
  const m = /^\/([1-9]\d{0,15})(?:\/versions\/([1-9]\d{0,9}))?$/.exec(rest);
  if (!m) return <NotFound />;
  return m[2] ? <VersionPage id={Number(m[1])} version={Number(m[2])} /> : <FormPage id={Number(m[1])} />;
}

type DialogState = { kind: "create" } | { kind: "duplicate"; form: FormListItem } | { kind: "delete"; form: FormListItem } | null;

function FormList() {
  const { api } = useSession();
  const { data: forms, error: loadError, reload } = useLoad(() => api.get<FormListItem[]>("/forms"), [api]);
  const [dialog, setDialog] = useState<DialogState>(null);

  return (
    <>
      <PageHeader
        title="Forms"
        description="Each form has a draft that you edit, and the versions you published from it."
        actions={
          <Button kind="primary" icon="plus" onClick={() => setDialog({ kind: "create" })}>
            New form
          </Button>
        }
      />
      <ErrorNotice error={loadError} />
      <Table
        label="Forms"
        items={forms}
        rowKey={(f) => f.id}
        placeholders={3}
        empty="No forms yet. Create one, add its fields, and publish it to give it a public address."
        columns={[
          {
            key: "name",
            header: "Name",
            cell: (f) => (
              <>
                <a className="cell-main form-link" href={href(`/forms/${f.id}`)}>
                  {f.name}
                </a>
                {f.version > 0 && f.usage !== "poll" ? (
                  <a
                    className="cell-sub form-key"
                    href={hostedAddress(location.origin, f.key)}
                    target="_blank"
                    rel="noopener"
                    title="Open the live form in a new tab"
                  >
                    <code>/f/{f.key}</code>
                  </a>
                ) : (
                  <code className="cell-sub form-key">{f.key}</code>
                )}
              </>
            ),
          },
          {
            key: "fields",
            header: "Fields",
            className: "num",
            cell: (f) => (
              <>
                {f.fields}
              </>
            ),
          },
          {
            key: "usage",
            header: "Used as",
            cell: (f) => (
              <>
                {usageLabel(f.usage)}
              </>
            ),
          },
          {
            key: "state",
            header: "State",
            cell: (f) => (
              <>
                <StateBadge state={formState(f)} />
                {f.version > 0 && <span className="cell-sub">Version {f.version}</span>}
              </>
            ),
          },
          {
            key: "created",
            header: "Created",
            cell: (f) => (
              <>
                <span title={formatTime(f.created_at)}>{formatAgo(f.created_at)}</span>
              </>
            ),
          },
          {
            key: "updated",
            header: "Updated",
            cell: (f) => (
              <>
                <span title={formatTime(Math.floor(f.draft_updated_at / 1000))}>{formatAgo(Math.floor(f.draft_updated_at / 1000))}</span>
                {f.draft_updated_by && <span className="cell-sub">by {formatAuthor(f.draft_updated_by)}</span>}
              </>
            ),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (f) => (
              <>
                <Button kind="ghost" onClick={() => setDialog({ kind: "duplicate", form: f })}>
                  Duplicate
                </Button>
                <Button kind="ghost" className="btn-danger-text" onClick={() => setDialog({ kind: "delete", form: f })}>
                  Delete
                </Button>
              </>
            ),
          },
        ]}
      />
      {dialog?.kind === "create" && <CreateFormDialog onClose={() => setDialog(null)} onCreated={(f) => openForm(f.id)} />}
      {dialog?.kind === "duplicate" && (
        <DuplicateFormDialog source={dialog.form} onClose={() => setDialog(null)} onCreated={reload} />
      )}
      {dialog?.kind === "delete" && (
        <DeleteDialog
          title={`Delete “${dialog.form.name}”?`}
          text={deleteText(dialog.form)}
          confirmLabel="Delete form"
          path={`/forms/${dialog.form.id}`}
          doneText={`Form “${dialog.form.name}” deleted.`}
          onClose={() => setDialog(null)}
          onDone={reload}
        />
      )}
    </>
  );
}
