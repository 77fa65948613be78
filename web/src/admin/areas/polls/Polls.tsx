// The date-finding area: the list at "/polls", the deletion log at
// "/polls/deletions", one date finding's editor at "/polls/{id}" and its votes
// at "/polls/{id}/votes".
import { useState } from "react";
import type { Area } from "../../area";
import { useSession } from "../../context";
import { browserZone } from "../booking/booking";
import { errorCode } from "../../errors";
import { formatAuthor, formatTime } from "../../format";
import { href, routePath } from "../../route";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { Table } from "../../components/Table";
import { FormDialog } from "../../components/dialogs";
import { Button, ErrorNotice, Field, PageHeader } from "../../components/ui";
import { NotFound } from "../../screens/Pending";
import { BackLink, DeletePollDialog, StateBadge } from "./PollBits";
import { PollPage } from "./PollPage";
import { PollVotes } from "./PollVotes";
import type { Poll, PollDeletion } from "./polls";
import "./Polls.css";

export default function Polls({ area }: { area: Area }) {
  // The shell opens a new view for each address.
  const rest = routePath(location.hash).slice(area.path.length);
  if (rest === "") return <PollList area={area} />;
  if (rest === "/deletions") return <DeletionLog />;
  const m = /^\/([1-9]\d{0,15})(\/votes)?$/.exec(rest);
  if (!m) return <NotFound />;
  return m[2] ? <PollVotes id={Number(m[1])} /> : <PollPage id={Number(m[1])} />;
}

type DialogState = { kind: "create" } | { kind: "delete"; poll: Poll } | null;

function PollList({ area }: { area: Area }) {
  const { api } = useSession();
  const { data, error, reload } = useLoad(() => api.get<Poll[]>("/polls"), [api]);
  const [dialog, setDialog] = useState<DialogState>(null);
  return (
    <>
      <PageHeader
        title={area.label}
        description={area.description}
        actions={
          <>
            <a className="btn btn-secondary" href={href("/polls/deletions")}>
              <span className="btn-label">Deletion log</span>
            </a>
            <Button kind="primary" icon="plus" onClick={() => setDialog({ kind: "create" })}>
              New date finding
            </Button>
          </>
        }
      />
      <ErrorNotice error={error} />
      <Table
        label="Date findings"
        items={data}
        rowKey={(p) => p.id}
        placeholders={3}
        empty="No date findings yet. Create one, propose some dates and send its link to the people who should vote."
        columns={[
          {
            key: "name",
            header: "Title",
            cell: (p) => (
              <a className="cell-main" href={href(`/polls/${p.id}`)}>
                {p.name}
              </a>
            ),
          },
          { key: "state", header: "State", cell: (p) => <StateBadge state={p.state} /> },
          {
            key: "votes",
            header: "Votes",
            className: "num",
            cell: (p) => <a href={href(`/polls/${p.id}/votes`)}>{p.votes}</a>,
          },
          { key: "dates", header: "Dates", className: "num", cell: (p) => p.slots.length },
          {
            key: "deadline",
            header: "Voting until",
            cell: (p) => (p.settings.vote_until ? p.settings.vote_until.replace("T", " ") : <span className="muted">—</span>),
          },
          {
            key: "delete",
            header: "Deletion planned",
            cell: (p) => (p.delete_at ? formatTime(p.delete_at) : <span className="muted">—</span>),
          },
          {
            key: "actions",
            header: "",
            label: "Actions",
            className: "actions",
            cell: (p) => (
              <Button kind="ghost" className="btn-danger-text" aria-label={`Delete ${p.name}`} onClick={() => setDialog({ kind: "delete", poll: p })}>
                Delete
              </Button>
            ),
          },
        ]}
      />
      {dialog?.kind === "create" && <CreateDialog onClose={() => setDialog(null)} />}
      {dialog?.kind === "delete" && (
        <DeletePollDialog poll={dialog.poll} onClose={() => setDialog(null)} onDone={reload} />
      )}
    </>
  );
}

function CreateDialog({ onClose }: { onClose: () => void }) {
  const { api, toast } = useSession();
  const [name, setName] = useState("");
  const { busy, error, run } = useAction();
  const code = errorCode(error);
  const submit = () =>
    void run(async () => {
      const made = await api.post<Poll>("/polls", { name, timezone: browserZone() });
      toast(`Date finding “${made.name}” created.`);
      onClose();
      location.hash = href(`/polls/${made.id}`);
    });
  return (
    <FormDialog title="New date finding" onClose={onClose} onSubmit={submit} error={error} busy={busy} submitLabel="Create">
      <Field
        label="Title"
        value={name}
        onChange={setName}
        autoComplete="off"
        data-autofocus
        invalid={code === "form.nameRequired" || code === "form.nameTooLong"}
        hint="What the participants see first, at most 120 characters. Dates and settings come next."
      />
    </FormDialog>
  );
}

function DeletionLog() {
  const { api } = useSession();
  const { data, error } = useLoad(() => api.get<PollDeletion[]>("/polls/deletions"), [api]);
  return (
    <>
      <BackLink to="/polls">Date findings</BackLink>
      <PageHeader
        title="Deleted date findings"
        description="The last 200 date findings deleted by hand or by retention, kept for a year. Their votes are gone."
      />
      <ErrorNotice error={error} />
      <Table
        label="Deleted date findings"
        items={data}
        rowKey={(d) => `${d.poll_id}-${d.deleted_at}`}
        empty="No date finding was deleted yet."
        columns={[
          { key: "name", header: "Title", cell: (d) => <span className="cell-main">{d.name || `#${d.poll_id}`}</span> },
          { key: "votes", header: "Votes", className: "num", cell: (d) => d.votes },
          { key: "created", header: "Created", cell: (d) => formatTime(d.created_at) },
          { key: "deleted", header: "Deleted", cell: (d) => formatTime(d.deleted_at) },
          {
            key: "reason",
            header: "Reason",
            cell: (d) => (d.reason === "retention" ? "Retention" : `By hand${d.deleted_by ? ` (${formatAuthor(d.deleted_by)})` : ""}`),
          },
        ]}
      />
    </>
  );
}
