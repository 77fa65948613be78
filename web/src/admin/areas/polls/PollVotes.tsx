// The votes of one date finding: a table of votes by dates with the sums
// below, each vote with its name, contact, comment, the version of the form
// its answers were made with, a link to those answers and its deletion.
import { useState } from "react";
import { useSession } from "../../context";
import { formatTime } from "../../format";
import { href } from "../../route";
import { useLoad } from "../../useLoad";
import { ScrollRegion } from "../../components/Table";
import { ConfirmDialog } from "../../components/dialogs";
import { Button, ErrorNotice, PageHeader, Spinner } from "../../components/ui";
import { BackLink } from "./PollBits";
import { slotText, sums, type Poll, type PollVote } from "./polls";

const answerMarks: Record<string, { mark: string; label: string; className: string }> = {
  yes: { mark: "✓", label: "yes", className: "poll-yes" },
  maybe: { mark: "?", label: "maybe", className: "poll-maybe" },
};

export function PollVotes({ id }: { id: number }) {
  const { api, toast } = useSession();
  const poll = useLoad(() => api.get<Poll>(`/polls/${id}`), [api, id]);
  const votes = useLoad(() => api.get<PollVote[]>(`/polls/${id}/votes`), [api, id]);
  const [deleting, setDeleting] = useState<PollVote | null>(null);
  const p = poll.data;
  const list = votes.data;
  const title = p ? `Votes of “${p.name}”` : "Votes";
  if (p === null || list === null) {
    return (
      <>
        <BackLink to={`/polls/${id}`}>Date finding</BackLink>
        <PageHeader title={title} />
        {poll.error === null && votes.error === null ? <Spinner /> : <ErrorNotice error={poll.error ?? votes.error} />}
      </>
    );
  }
  const total = sums(list);
  const form = p.settings.form ?? 0;
  return (
    <>
      <BackLink to={`/polls/${id}`}>{p.name}</BackLink>
      <PageHeader
        title={title}
        description={`${list.length} vote${list.length === 1 ? "" : "s"} on ${p.slots.length} date${p.slots.length === 1 ? "" : "s"}; times of ${p.timezone}.`}
        actions={
          // The browser saves the file under the name the server gives it.
          <a className="btn btn-secondary" href={`/api/v1/polls/${id}/votes.csv`} download>
            Download CSV
          </a>
        }
      />
      <ErrorNotice error={votes.error} />
      {list.length === 0 ? (
        <p className="muted">No votes yet. Send the link of the date finding to the people who should vote.</p>
      ) : (
        <ScrollRegion label="Votes by date" focusable>
          <table className="table poll-votes">
            <thead>
              <tr>
                <th scope="col">Name</th>
                {p.slots.map((s) => (
                  <th scope="col" key={s.id} className={s.id === p.final_slot ? "poll-final" : undefined}>
                    {slotText(s)}
                    {s.id === p.final_slot && <span className="badge badge-accent">fixed</span>}
                  </th>
                ))}
                <th scope="col">Form</th>
                <th scope="col">Voted</th>
                <th scope="col">
                  <span className="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {list.map((v) => (
                <tr key={v.id}>
                  <th scope="row">
                    <span className="cell-main">{v.name}</span>
                    {v.email && <span className="cell-sub">{v.email}</span>}
                    {v.comment && <span className="cell-sub poll-comment">{v.comment}</span>}
                  </th>
                  {p.slots.map((s) => {
                    const a = answerMarks[v.answers?.[s.id] ?? ""];
                    return (
                      <td key={s.id} className={a ? `poll-answer ${a.className}` : "poll-answer poll-no"}>
                        <span aria-hidden="true">{a ? a.mark : "–"}</span>
                        <span className="sr-only">{a ? a.label : "no"}</span>
                      </td>
                    );
                  })}
                  <td>
                    {v.submission_id && form ? (
                      <>
                        <a href={href(`/submissions/${form}/${v.submission_id}`)}>Answers</a>
                        {v.form_version ? <span className="cell-sub">version {v.form_version}</span> : null}
                        {v.outdated && <span className="badge badge-warn">outdated</span>}
                      </>
                    ) : (
                      <span className="muted">—</span>
                    )}
                  </td>
                  <td className="poll-when">{formatTime(v.updated_at)}</td>
                  <td className="actions">
                    <Button kind="ghost" className="btn-danger-text" aria-label={`Delete the vote of ${v.name}`} onClick={() => setDeleting(v)}>
                      Delete
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
            <tfoot>
              <tr>
                <th scope="row">Sums</th>
                {p.slots.map((s) => (
                  <td key={s.id} className="poll-sum">
                    {total[s.id]?.yes ?? 0} yes
                    {(total[s.id]?.maybe ?? 0) > 0 && <span className="cell-sub">{total[s.id]?.maybe} maybe</span>}
                  </td>
                ))}
                <td colSpan={3} />
              </tr>
            </tfoot>
          </table>
        </ScrollRegion>
      )}
      {deleting && (
        <ConfirmDialog
          title={`Delete the vote of “${deleting.name}”?`}
          confirmLabel="Delete vote"
          onClose={() => setDeleting(null)}
          onConfirm={async () => {
            await api.del(`/polls/${id}/votes/${deleting.id}`);
            toast(`Vote of “${deleting.name}” deleted.`);
            setDeleting(null);
            await votes.reload();
          }}
        >
          The vote goes, and with it the answers of the attached form and their files. The person's personal link stops
          working.
        </ConfirmDialog>
      )}
    </>
  );
}
