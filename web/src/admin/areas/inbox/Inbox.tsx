// The inbox: the submissions of every form, newest first, with the new ones
// marked for the person reading. Opening a submission shows its answers and
// marks it read; "Mark all read" does so for every new one, of all forms or
// of the form chosen. The count beside "Inbox" in the navigation follows.
import { useEffect, useState } from "react";
import { useSession } from "../../context";
import { formatAgo, formatTime } from "../../format";
import { href } from "../../route";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { Button, CheckField, ErrorNotice, PageHeader, SelectField, ListRows } from "../../components/ui";
import type { FormListItem } from "../forms/forms";
import {
  announceInboxChange,
  answerLines,
  inboxPath,
  markAllBody,
  pageSize,
  summary,
  type InboxItem,
  type InboxPage,
  type UnreadCounts,
} from "./inbox";
import "./Inbox.css";

function seconds(rfc3339: string): number {
  return Math.floor(Date.parse(rfc3339) / 1000);
}

export default function Inbox() {
  const { api, toast } = useSession();
  const [form, setForm] = useState(0);
  const [onlyNew, setOnlyNew] = useState(false);
  const [offset, setOffset] = useState(0);
  const [openID, setOpenID] = useState<string | null>(null);
  // Read marks set on this page since it was loaded, so that an opened item
  // shows as read without loading the page again.
  const [readHere, setReadHere] = useState<Set<string>>(() => new Set());
  const forms = useLoad(() => api.get<FormListItem[]>("/forms"), [api]);
  const page = useLoad(() => api.get<InboxPage>(inboxPath(form, onlyNew, offset)), [api, form, onlyNew, offset]);
  const markAll = useAction();
  const [markError, setMarkError] = useState<unknown>(null);

  useEffect(() => setReadHere(new Set()), [page.data]);

  const items = page.data?.items ?? null;
  const isNew = (it: InboxItem) => it.unread && !readHere.has(it.submission.id);
  const chosen = forms.data?.find((f) => f.id === form);

  const open = async (it: InboxItem) => {
    setOpenID(openID === it.submission.id ? null : it.submission.id);
    if (!isNew(it)) return;
    setMarkError(null);
    try {
      const counts = await api.post<UnreadCounts>("/submissions/read", { ids: [it.submission.id] });
      setReadHere((s) => new Set(s).add(it.submission.id));
      announceInboxChange(counts);
    } catch (e) {
      setMarkError(e);
    }
  };

  const doMarkAll = () =>
    void markAll.run(async () => {
      const counts = await api.post<UnreadCounts>("/submissions/read", markAllBody(form));
      announceInboxChange(counts);
      toast(chosen ? `All submissions of “${chosen.name}” marked read.` : "All submissions marked read.");
      await page.reload();
    });

  const total = page.data?.total ?? 0;
  const formOptions = [
    { value: "0", label: "All forms" },
    ...(forms.data ?? []).map((f) => ({ value: String(f.id), label: f.name })),
  ];

  return (
    <>
      <PageHeader
        title="Inbox"
        description={
          page.data
            ? page.data.unread === 0
              ? "Nothing new. Every submission has been read."
              : `${page.data.unread} new ${page.data.unread === 1 ? "submission" : "submissions"} across all forms.`
            : "The submissions of all forms, newest first."
        }
        actions={
          <Button kind="primary" busy={markAll.busy} disabled={!page.data || page.data.unread === 0} onClick={doMarkAll}>
            {chosen ? `Mark all of “${chosen.name}” read` : "Mark all read"}
          </Button>
        }
      />
      <div className="inbox-filters">
        <SelectField
          label="Form"
          value={String(form)}
          options={formOptions}
          onChange={(v) => {
            setForm(Number(v));
            setOffset(0);
            setOpenID(null);
          }}
        />
        <CheckField
          label="Only new"
          checked={onlyNew}
          onChange={(v) => {
            setOnlyNew(v);
            setOffset(0);
            setOpenID(null);
          }}
        />
      </div>
      <ErrorNotice error={page.error ?? markAll.error ?? markError} />
      <div className="table-wrap">
        <table className="table inbox-table">
          <thead>
            <tr>
              <th scope="col">Submission</th>
              <th scope="col">Form</th>
              <th scope="col">Received</th>
            </tr>
          </thead>
          <tbody>
            <ListRows
              items={items}
              cells={3}
              placeholders={3}
              empty={onlyNew ? "No new submissions." : "No submissions yet. They appear here as soon as a published form receives one."}
            >
              {(it) => (
                <InboxRow
                  key={it.submission.id}
                  item={it}
                  isNew={isNew(it)}
                  open={openID === it.submission.id}
                  onToggle={() => void open(it)}
                />
              )}
            </ListRows>
          </tbody>
        </table>
      </div>
      {page.data && total > pageSize && (
        <nav className="pager" aria-label="Pages">
          <Button disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - pageSize))}>
            Newer
          </Button>
          <span className="muted">
            {offset + 1}–{Math.min(offset + pageSize, total)} of {total}
          </span>
          <Button disabled={offset + pageSize >= total} onClick={() => setOffset(offset + pageSize)}>
            Older
          </Button>
        </nav>
      )}
    </>
  );
}

function InboxRow({
  item,
  isNew,
  open,
  onToggle,
}: {
  item: InboxItem;
  isNew: boolean;
  open: boolean;
  onToggle: () => void;
}) {
  const at = seconds(item.submission.created_at);
  const detail = `inbox-detail-${item.submission.id}`;
  const preview = summary(item.data) || "No answers";
  return (
    <>
      <tr className={isNew ? "inbox-row is-new" : "inbox-row"}>
        <td>
          <button
            type="button"
            className="inbox-open"
            aria-expanded={open}
            aria-controls={open ? detail : undefined}
            onClick={onToggle}
          >
            {isNew && <span className="badge badge-accent">New</span>}
            {item.submission.status === "partial" && <span className="badge badge-warn">Partial</span>}
            <span className="inbox-preview">{preview}</span>
          </button>
        </td>
        <td>
          <a href={href(`/forms/${item.form.id}`)}>{item.form.name}</a>
          <span className="cell-sub">Version {item.form.version}</span>
        </td>
        <td>
          <span title={formatTime(at)}>{formatAgo(at)}</span>
        </td>
      </tr>
      {open && (
        <tr className="inbox-detail-row">
          <td colSpan={3} id={detail}>
            <Answers item={item} />
          </td>
        </tr>
      )}
    </>
  );
}

function Answers({ item }: { item: InboxItem }) {
  const lines = answerLines(item.data);
  return (
    <div className="inbox-detail">
      {lines.length === 0 ? (
        <p className="muted">This submission has no answers.</p>
      ) : (
        <dl className="facts inbox-answers">
          {lines.map((l) => (
            <div key={l.key} className="inbox-answer">
              <dt>{l.key}</dt>
              <dd>{l.url ? <a href={l.url}>{l.text}</a> : l.text === "" ? <span className="muted">—</span> : l.text}</dd>
            </div>
          ))}
        </dl>
      )}
      <p className="cell-sub">
        <code>{item.submission.id}</code> · received {formatTime(seconds(item.submission.created_at))}
      </p>
    </div>
  );
}
