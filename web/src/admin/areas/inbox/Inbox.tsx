// The inbox: the submissions of every form, newest first, with the new ones
// marked for the person reading. Opening a submission shows its answers, in
// the order and with the labels of the form version they were sent with, and
// marks it read; "Mark all read" does so for every new one, of all forms or
// of the form chosen. The count beside "Inbox" in the navigation and the one
// in the header follow the same answers of the server.
import { useEffect, useMemo, useState } from "react";
import { useSession } from "../../context";
import { formatAgo, formatTime } from "../../format";
import { href } from "../../route";
import { useAction } from "../../useAction";
import { plural } from "../../components/plural";
import { useLoad } from "../../useLoad";
import { Button, CheckField, ErrorNotice, PageHeader, SelectField } from "../../components/ui";
import { Table } from "../../components/Table";
import type { FormListItem, FormVersion } from "../forms/forms";
import { answerRows, answerText, Definitions, ownFilePath, rowsPreview, type AnswerRow } from "../submissions/submissions";
import {
  announceInboxChange,
  inboxChanged,
  inboxPath,
  markAllBody,
  pageSize,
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
  const definitions = useMemo(
    () => new Definitions((id, version) => api.get<FormVersion>(`/forms/${id}/versions/${version}`)),
    [api],
  );
  // A page shows once the labels of its versions are there, so that its
  // answers do not change their names and order under the reader's eyes.
  const page = useLoad(async () => {
    const p = await api.get<InboxPage>(inboxPath(form, onlyNew, offset));
    const defs = await Promise.all(p.items.map((it) => definitions.of(it.form.id, it.form.version)));
    return { ...p, rows: p.items.map((it, i) => answerRows(defs[i], dataOf(it))) };
  }, [api, definitions, form, onlyNew, offset]);
  const markAll = useAction();
  const [markError, setMarkError] = useState<unknown>(null);
  // The reader's count of new submissions as the server last gave it: with the
  // page, or after a change of read marks here or elsewhere in the app.
  const [unread, setUnread] = useState<number | null>(null);

  useEffect(() => {
    setReadHere(new Set());
    if (page.data) setUnread(page.data.unread);
  }, [page.data]);

  useEffect(() => {
    const onChanged = (e: Event) => {
      const given = (e as CustomEvent<UnreadCounts | undefined>).detail;
      if (given) setUnread(given.count);
    };
    window.addEventListener(inboxChanged, onChanged);
    return () => window.removeEventListener(inboxChanged, onChanged);
  }, []);

  const items = page.data?.items ?? null;
  const rowsOf = new Map(page.data?.items.map((it, i) => [it.submission.id, page.data!.rows[i]]) ?? []);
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
          unread === null
            ? "The submissions of all forms, newest first."
            : unread === 0
              ? "Nothing new. Every submission has been read."
              : `${plural(unread, "new submission", "new submissions")} across all forms.`
        }
        actions={
          <Button kind="primary" busy={markAll.busy} disabled={!page.data || unread === 0} onClick={doMarkAll}>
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
      <Table
        label="Submissions of all forms"
        className="inbox-table"
        items={items}
        rowKey={(it) => it.submission.id}
        placeholders={3}
        busy={page.loading}
        empty={onlyNew ? "No new submissions." : "No submissions yet. They appear here as soon as a published form receives one."}
        rowClass={(it) => (isNew(it) ? "inbox-row is-new" : "inbox-row")}
        columns={[
          {
            key: "submission",
            header: "Submission",
            cell: (it) => (
              <OpenButton
                item={it}
                isNew={isNew(it)}
                open={openID === it.submission.id}
                preview={rowsPreview(rowsOf.get(it.submission.id) ?? [])}
                onToggle={() => void open(it)}
              />
            ),
          },
          {
            key: "form",
            header: "Form",
            cell: (it) => (
              <>
                <a href={href(`/forms/${it.form.id}`)}>{it.form.name}</a>
                <span className="cell-sub">Version {it.form.version}</span>
              </>
            ),
          },
          {
            key: "received",
            header: "Received",
            cell: (it) => {
              const at = seconds(it.submission.created_at);
              return <span title={formatTime(at)}>{formatAgo(at)}</span>;
            },
          },
        ]}
        after={(it) =>
          openID === it.submission.id && (
            <tr className="inbox-detail-row">
              <td colSpan={3} id={`inbox-detail-${it.submission.id}`}>
                <Answers item={it} rows={rowsOf.get(it.submission.id) ?? []} />
              </td>
            </tr>
          )
        }
      />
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

function OpenButton({
  item,
  isNew,
  open,
  preview,
  onToggle,
}: {
  item: InboxItem;
  isNew: boolean;
  open: boolean;
  preview: string;
  onToggle: () => void;
}) {
  return (
    <button
      type="button"
      className="inbox-open"
      aria-expanded={open}
      aria-controls={open ? `inbox-detail-${item.submission.id}` : undefined}
      onClick={onToggle}
    >
      {isNew && <span className="badge badge-accent">New</span>}
      {item.submission.status === "partial" && <span className="badge badge-warn">Partial</span>}
      <span className="inbox-preview">{preview || "No answers"}</span>
    </button>
  );
}

function dataOf(item: InboxItem): Record<string, unknown> | null {
  const d = item.data;
  return d !== null && typeof d === "object" && !Array.isArray(d) ? (d as Record<string, unknown>) : null;
}

function Answers({ item, rows }: { item: InboxItem; rows: AnswerRow[] }) {
  const sid = item.submission.id;
  return (
    <div className="inbox-detail">
      {rows.length === 0 ? (
        <p className="muted">This submission has no answers.</p>
      ) : (
        <dl className="facts inbox-answers">
          {rows.map((r) => (
            <div key={r.key} className="inbox-answer">
              <dt>{r.label}</dt>
              <dd>
                <AnswerValue row={r} sid={sid} />
              </dd>
            </div>
          ))}
        </dl>
      )}
      <p className="cell-sub">
        <code>{sid}</code> · received {formatTime(seconds(item.submission.created_at))}
      </p>
    </div>
  );
}

/** An answer as text; an uploaded file of this submission as its download, and nothing else as a link. */
function AnswerValue({ row, sid }: { row: AnswerRow; sid: string }) {
  const files = (Array.isArray(row.value) ? row.value : [row.value]).map((v) => ({
    name: answerText(v),
    path: v !== null && typeof v === "object" ? ownFilePath((v as { url?: unknown }).url, sid) : null,
  }));
  if (files.length > 0 && files.every((f) => f.path !== null)) {
    return (
      <>
        {files.map((f, i) => (
          <span key={f.path}>
            {i > 0 && ", "}
            <a href={f.path!} download={f.name}>
              {f.name}
            </a>
          </span>
        ))}
      </>
    );
  }
  const text = answerText(row.value, row.field);
  return text === "—" ? <span className="muted">—</span> : <>{text}</>;
}
