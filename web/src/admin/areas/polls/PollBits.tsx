// The small pieces the date-finding screens share: the way back to the list,
// the state badge and the question before deleting one.
import { href } from "../../route";
import { DeleteDialog } from "../../components/dialogs";
import { stateLabels, type Poll, type PollState } from "./polls";

export function BackLink({ to, children }: { to: string; children: string }) {
  return (
    <a className="poll-back" href={href(to)}>
      ← {children}
    </a>
  );
}

export function StateBadge({ state }: { state?: PollState }) {
  const s = state ?? "open";
  const kind = s === "open" ? "badge-accent" : s === "fixed" ? "badge-accent" : s === "ended" ? "badge-warn" : "";
  return <span className={`badge ${kind}`}>{stateLabels[s]}</span>;
}

export function DeletePollDialog({ poll, onClose, onDone }: { poll: Poll; onClose: () => void; onDone: () => Promise<void> }) {
  return (
    <DeleteDialog
      title={`Delete “${poll.name}”?`}
      text={`The date finding goes with its ${poll.votes} vote${poll.votes === 1 ? "" : "s"}, the answers of its attached form and their files. Its link stops working. The deletion log keeps its title and who deleted it.`}
      confirmLabel="Delete date finding"
      path={`/polls/${poll.id}`}
      doneText={`Date finding “${poll.name}” deleted.`}
      onClose={onClose}
      onDone={onDone}
    />
  );
}

