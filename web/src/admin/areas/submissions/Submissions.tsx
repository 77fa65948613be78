// The submissions area: the forms to choose from at "/submissions", one form's
// submissions at "/submissions/{id}" (search, date range, status and pages,
// kept in the address), one submission at "/submissions/{id}/{sid}" with its
// answers in the form's order, its files and its meta data, and the form's
// deletion log at "/submissions/{id}/deletions". Deleting one or many asks
// first.
import { Fragment, useEffect, useMemo, useState } from "react";
import type { Area } from "../../area";
import { formatAuthor, formatCount, formatTime } from "../../format";
import { href, routePath } from "../../route";
import { useSession } from "../../context";
import { useLoad } from "../../useLoad";
import { Button, ErrorNotice, Field, Form, PageHeader, SelectField, Spinner } from "../../components/ui";
import { Table, type Column } from "../../components/Table";
import { ExportButton } from "../forms/ExportButton";
import { NotFound } from "../../screens/Pending";
import { ConfirmDialog } from "../../components/dialogs";
import { plural } from "../../components/plural";
import { type FormListItem, type FormResponse, type FormVersion } from "../forms/forms";
import { hashQuery } from "../stats/stats";
import {
  answerColumns,
  answerFields,
  answerRows,
  answerText,
  Definitions,
  pickedColumnsOf,
  shownColumns,
  valueAt,
  type AnswerColumn,
  type SubmissionPayload,
  emptyFilter,
  isImage,
  listFilterOf,
  listQuery,
  maxDeleteIDs,
  pageSize,
  rangeText,
  reasonLabels,
  sizeText,
  summary,
  type DeletionPage,
  type ListFilter,
  type SubmissionDetail,
  type SubmissionFile,
  type SubmissionPage,
} from "./submissions";
import "./Submissions.css";

export default function Submissions({ area }: { area: Area }) {
  const rest = routePath(location.hash).slice(area.path.length);
  if (rest === "") return <FormChooser area={area} />;
  let m = /^\/([1-9]\d{0,15})$/.exec(rest);
  if (m) return <SubmissionList formId={Number(m[1])} />;
  m = /^\/([1-9]\d{0,15})\/deletions$/.exec(rest);
  if (m) return <DeletionLog formId={Number(m[1])} />;
  m = /^\/([1-9]\d{0,15})\/(s_[a-z2-7]{16})$/.exec(rest);
  if (m) return <SubmissionView formId={Number(m[1])} sid={m[2]} />;
  return <NotFound />;
}

function listPath(formId: number, f: ListFilter = emptyFilter): string {
  const q = listQuery(f);
  return `/submissions/${formId}${q === "" ? "" : `?${q}`}`;
}

function BackLink({ to, children }: { to: string; children: string }) {
  return (
    <a className="sub-back" href={href(to)}>
      ← {children}
    </a>
  );
}

function StatusBadge({ status }: { status: string }) {
  return status === "partial" ? (
    <span className="badge badge-warn">Partial</span>
  ) : (
    <span className="badge badge-accent">Complete</span>
  );
}

/** The time of a payload ("2026-03-01T10:00:00Z") in the browser's own format. */
function receivedText(rfc3339: string): string {
  const ms = Date.parse(rfc3339);
  return Number.isNaN(ms) ? rfc3339 : formatTime(ms / 1000);
}

// ---- The forms to choose from ----

function FormChooser({ area }: { area: Area }) {
  const { api } = useSession();
  const forms = useLoad(
    () => api.get<FormListItem[]>("/forms"),
    [api],
    () => api.ready<FormListItem[]>("/forms"),
  );
  return (
    <>
      <PageHeader title={area.label} description={area.description} />
      <ErrorNotice error={forms.error} />
      <Table
        label="Forms"
        items={forms.data}
        rowKey={(f) => f.id}
        empty="No forms yet. Create and publish a form to receive submissions."
        columns={[
          {
            key: "form",
            header: "Form",
            cell: (f) => (
              <>
                <a className="cell-main" href={href(listPath(f.id))}>
                  {f.name}
                </a>
                <code className="cell-sub">{f.key}</code>
              </>
            ),
          },
          { key: "count", header: "Submissions", className: "num", cell: (f) => formatCount(f.submissions) },
          {
            key: "published",
            header: "Published",
            cell: (f) => (f.version > 0 ? `Version ${f.version}` : <span className="muted">Not yet</span>),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (f) => (f.version > 0 ? <ExportButton formID={f.id} of={f.name} /> : null),
          },
        ]}
      />
    </>
  );
}

// ---- One form's submissions ----

/** The filter in the address, followed through Back and Forward. */
function useAddressFilter(): ListFilter {
  const [filter, setFilter] = useState(() => listFilterOf(hashQuery(location.hash)));
  useEffect(() => {
    const onChange = () => setFilter(listFilterOf(hashQuery(location.hash)));
    window.addEventListener("hashchange", onChange);
    return () => window.removeEventListener("hashchange", onChange);
  }, []);
  return filter;
}

function SubmissionList({ formId }: { formId: number }) {
  const { api, toast } = useSession();
  const filter = useAddressFilter();
  const query = listQuery(filter);
  const definitions = useMemo(
    () => new Definitions((id, version) => api.get<FormVersion>(`/forms/${id}/versions/${version}`)),
    [api],
  );
  // The form, the page and the definitions its columns and labels come from
  // arrive together, so the columns do not change under the reader's eyes.
  const list = useLoad(async () => {
    const [form, page] = await Promise.all([
      api.get<FormResponse>(`/forms/${formId}`),
      api.get<SubmissionPage>(`/forms/${formId}/submissions${query === "" ? "" : `?${query}`}`),
    ]);
    const versions = [...new Set([form.version, ...page.items.map((s) => s.form.version)])]
      .filter((v) => v > 0)
      .sort((a, b) => b - a);
    const defs = await Promise.all(versions.map((v) => definitions.of(formId, v)));
    const fields = new Map(versions.map((v, i) => [v, new Map(answerFields(defs[i]).map((f) => [f.key!, f]))]));
    return { form, page, columns: answerColumns(defs), fields };
  }, [api, definitions, formId, query]);
  const [picked, setPicked] = usePickedColumns(formId);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [confirming, setConfirming] = useState(false);
  const go = (f: ListFilter) => {
    setSelected(new Set());
    location.hash = href(listPath(formId, f));
  };
  const page = list.data?.page ?? null;
  const items = page?.items ?? [];
  const allColumns = list.data?.columns ?? [];
  const shown = shownColumns(allColumns, picked);
  const allOnPage = items.length > 0 && items.every((s) => selected.has(s.submission.id));
  const toggle = (id: string) =>
    setSelected((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const deleteSelected = async () => {
    const ids = [...selected].slice(0, maxDeleteIDs);
    const res = await api.post<{ deleted: number }>(`/forms/${formId}/submissions/delete`, { ids });
    toast(`${plural(res.deleted, "submission", "submissions")} deleted.`);
    setConfirming(false);
    setSelected(new Set());
    await list.reload();
  };

  const columns: Column<SubmissionPayload>[] = [
    {
      key: "pick",
      header: (
        <input
          type="checkbox"
          aria-label="Select all on this page"
          checked={allOnPage}
          disabled={items.length === 0}
          onChange={() =>
            setSelected((prev) => {
              const next = new Set(prev);
              for (const s of items) {
                if (allOnPage) next.delete(s.submission.id);
                else next.add(s.submission.id);
              }
              return next;
            })
          }
        />
      ),
      label: "",
      className: "sub-pick",
      cell: (s) => (
        <input
          type="checkbox"
          aria-label={`Select submission ${s.submission.id}`}
          checked={selected.has(s.submission.id)}
          onChange={() => toggle(s.submission.id)}
        />
      ),
    },
    {
      key: "received",
      header: "Received",
      cell: (s) => (
        <>
          <a className="cell-main" href={href(`/submissions/${formId}/${s.submission.id}`)}>
            {receivedText(s.submission.created_at)}
          </a>
          <code className="cell-sub">{s.submission.id}</code>
        </>
      ),
    },
    { key: "state", header: "State", cell: (s) => <StatusBadge status={s.submission.status} /> },
    ...shown.map(
      (c): Column<SubmissionPayload> => ({
        key: `answer:${c.key}`,
        header: c.label,
        className: "sub-answer",
        cell: (s) => {
          const text = answerText(s.data ? valueAt(s.data, c.key) : undefined, list.data?.fields.get(s.form.version)?.get(c.key) ?? c.field);
          return text === "—" ? <span className="muted">—</span> : text;
        },
      }),
    ),
    { key: "version", header: "Version", className: "num", cell: (s) => s.form.version },
  ];
  // Before the first version there are no fields to make columns of; the answers then stand in one column.
  if (list.data && allColumns.length === 0) {
    columns.splice(3, 0, {
      key: "answers",
      header: "Answers",
      className: "sub-summary",
      cell: (s) => summary(s.data) || <span className="muted">No answers</span>,
    });
  }

  const name = list.data?.form.name ?? "Form";
  return (
    <>
      <BackLink to="/submissions">All forms</BackLink>
      <PageHeader
        title={`Submissions of “${name}”`}
        description={list.data && <code>{list.data.form.key}</code>}
        actions={
          <>
            {list.data && list.data.form.version > 0 && <ExportButton formID={formId} query={listQuery({ ...filter, offset: 0 })} />}
            <a className="btn btn-secondary" href={href(`/submissions/${formId}/deletions`)}>
              <span className="btn-label">Deletion log</span>
            </a>
          </>
        }
      />
      <section className="card sub-filters" aria-label="Filter">
        <FilterForm key={query} filter={filter} onApply={go} />
      </section>
      <div className="sub-toolbar">
        <p className="sub-range" role="status">
          {page ? rangeText(page) : ""}
        </p>
        <div className="sub-actions">
          {allColumns.length > 0 && <ColumnPicker columns={allColumns} shown={shown} onChange={setPicked} />}
          <Button kind="danger" disabled={selected.size === 0} onClick={() => setConfirming(true)}>
            {selected.size === 0 ? "Delete selected" : `Delete ${selected.size} selected`}
          </Button>
        </div>
      </div>
      <ErrorNotice error={list.error} />
      <Table
        label="Submissions"
        className="sub-table"
        items={list.data === null && list.error !== null ? [] : page ? items : null}
        rowKey={(s) => s.submission.id}
        placeholders={3}
        busy={list.loading}
        rowClass={(s) => (selected.has(s.submission.id) ? "is-selected" : undefined)}
        empty={query === "" ? "No submissions yet." : "No submissions match this filter."}
        columns={columns}
      />
      {page && page.total > pageSize && (
        <nav className="sub-pager" aria-label="Pages">
          <Button
            disabled={filter.offset === 0}
            onClick={() => go({ ...filter, offset: Math.max(0, filter.offset - pageSize) })}
          >
            Previous
          </Button>
          <Button
            disabled={filter.offset + pageSize >= page.total}
            onClick={() => go({ ...filter, offset: filter.offset + pageSize })}
          >
            Next
          </Button>
        </nav>
      )}
      {confirming && (
        <ConfirmDialog
          title={`Delete ${plural(selected.size, "submission", "submissions")}?`}
          confirmLabel="Delete"
          onConfirm={deleteSelected}
          onClose={() => setConfirming(false)}
        >
          The answers and uploaded files go for good; the deletion log keeps only when each was received and deleted.
          {selected.size > maxDeleteIDs && ` Only the first ${maxDeleteIDs} are deleted at once.`}
        </ConfirmDialog>
      )}
    </>
  );
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The answer columns the reader picked for a form, kept in this browser; null until they pick. */
function usePickedColumns(formId: number): [string[] | null, (keys: string[]) => void] {
  const name = `vl-columns-${formId}`;
  const [picked, setPicked] = useState<string[] | null>(() => pickedColumnsOf(storage()?.getItem(name) ?? null));
  const set = (keys: string[]) => {
    setPicked(keys);
    try {
      storage()?.setItem(name, JSON.stringify(keys));
    } catch {
      // Without storage the choice lasts as long as the page.
    }
  };
  return [picked, set];
}

/** Which answer columns the list shows: those picked, in the form's order, or the first few. */
function ColumnPicker({
  columns,
  shown,
  onChange,
}: {
  columns: AnswerColumn[];
  shown: AnswerColumn[];
  onChange: (keys: string[]) => void;
}) {
  const on = new Set(shown.map((c) => c.key));
  return (
    <details className="sub-columns">
      <summary className="btn btn-secondary">
        <span className="btn-label">
          Columns ({shown.length} of {columns.length})
        </span>
      </summary>
      <fieldset className="sub-columns-list">
        <legend className="sr-only">Answers shown as columns</legend>
        {columns.map((c) => (
          <label key={c.key} className="check">
            <input
              type="checkbox"
              checked={on.has(c.key)}
              onChange={() => onChange(columns.filter((x) => (x.key === c.key ? !on.has(x.key) : on.has(x.key))).map((x) => x.key))}
            />
            <span>{c.label}</span>
          </label>
        ))}
      </fieldset>
    </details>
  );
}

function FilterForm({ filter, onApply }: { filter: ListFilter; onApply: (f: ListFilter) => void }) {
  const [f, setF] = useState(filter);
  const set = (part: Partial<ListFilter>) => setF((prev) => ({ ...prev, ...part }));
  const narrowed = listQuery({ ...filter, offset: 0 }) !== "";
  return (
    <Form className="sub-filter-form" onSubmit={() => onApply({ ...f, offset: 0 })}>
      <Field
        className="sub-search"
        label="Search"
        type="search"
        value={f.q}
        onChange={(q) => set({ q })}
        hint="Text in the answers, or a submission id"
      />
      <Field label="From" type="date" value={f.from} onChange={(from) => set({ from })} hint="Day in UTC" />
      <Field label="To" type="date" value={f.to} onChange={(to) => set({ to })} hint="Day in UTC, included" />
      <SelectField<ListFilter["status"]>
        label="State"
        value={f.status}
        onChange={(status) => set({ status })}
        options={[
          { value: "", label: "All" },
          { value: "complete", label: "Complete" },
          { value: "partial", label: "Partial" },
        ]}
      />
      <div className="sub-filter-buttons">
        <Button kind="primary" type="submit">
          Show
        </Button>
        {narrowed && (
          <Button kind="ghost" onClick={() => onApply(emptyFilter)}>
            Clear
          </Button>
        )}
      </div>
    </Form>
  );
}

// ---- One submission ----

function SubmissionView({ formId, sid }: { formId: number; sid: string }) {
  const { api, toast } = useSession();
  const sub = useLoad(() => api.get<SubmissionDetail>(`/submissions/${sid}`), [api, sid]);
  const version = sub.data?.form.version ?? 0;
  // The labels and order come from the version the answers were sent with.
  const def = useLoad<FormVersion | null>(
    () =>
      version > 0
        ? api.get<FormVersion>(`/forms/${formId}/versions/${version}`)
        : Promise.resolve<FormVersion | null>(null),
    [api, formId, version],
  );
  const [confirming, setConfirming] = useState(false);
  const back = listPath(formId);

  if (sub.data === null) {
    return (
      <>
        <BackLink to={back}>All submissions</BackLink>
        <PageHeader title="Submission" />
        {sub.error === null ? <Spinner /> : <ErrorNotice error={sub.error} />}
      </>
    );
  }
  const s = sub.data;
  const rows = answerRows(def.data?.definition ?? null, s.data);
  // The answers wait for their version's labels and order rather than show
  // their keys first and then jump; without them (no version, or its load
  // failed) they are listed by key.
  const labelsPending = version > 0 && def.data === null && def.error === null;
  const filesOf = (key: string) => s.files.filter((f) => f.key === key);
  const meta = s.meta ?? {};
  const utm = Object.entries(meta.utm ?? {});
  const hidden = Object.entries(meta.hidden ?? {});
  const others = Object.entries(meta).filter(([k]) => !["utm", "hidden", "page", "end"].includes(k));

  return (
    <>
      <BackLink to={back}>All submissions</BackLink>
      <PageHeader
        title="Submission"
        description={
          <>
            <StatusBadge status={s.submission.status} /> <code>{s.submission.id}</code>
          </>
        }
        actions={
          <Button className="btn-danger-text" onClick={() => setConfirming(true)}>
            Delete
          </Button>
        }
      />
      <div className="sub-detail">
        <section className="card" aria-labelledby="sub-answers">
          <h2 id="sub-answers">Answers</h2>
          <ErrorNotice error={def.error} />
          {labelsPending ? (
            <Spinner />
          ) : rows.length === 0 ? (
            <p className="muted">No answers.</p>
          ) : (
            <dl className="facts sub-answers">
              {rows.map((r) => (
                <Fragment key={r.key}>
                  <dt>{r.label}</dt>
                  <dd>
                    {r.file && filesOf(r.key).length > 0 ? (
                      <FileList files={filesOf(r.key)} />
                    ) : (
                      <span className={answerText(r.value, r.field) === "—" ? "muted" : undefined}>{answerText(r.value, r.field)}</span>
                    )}
                  </dd>
                </Fragment>
              ))}
            </dl>
          )}
        </section>
        <div className="stack">
          <section className="card" aria-labelledby="sub-meta">
            <h2 id="sub-meta">Details</h2>
            <dl className="facts">
              <dt>State</dt>
              <dd>{s.submission.status === "partial" ? "Partial – saved on the way, not sent yet" : "Complete"}</dd>
              <dt>{s.submission.status === "partial" ? "Started" : "Received"}</dt>
              <dd>{receivedText(s.submission.created_at)}</dd>
              <dt>Form version</dt>
              <dd>{s.form.version}</dd>
              <dt>Page</dt>
              <dd>{typeof meta.page === "string" && meta.page !== "" ? meta.page : <span className="muted">Unknown</span>}</dd>
              {typeof meta.end === "string" && meta.end !== "" && (
                <>
                  <dt>Ending</dt>
                  <dd>
                    <code>{meta.end}</code>
                  </dd>
                </>
              )}
              {utm.map(([k, v]) => (
                <MetaRow key={`utm-${k}`} label={utmLabels[k] ?? `Campaign ${k}`} value={v} />
              ))}
              {hidden.map(([k, v]) => (
                <MetaRow key={`hidden-${k}`} label={`Hidden ${k}`} value={v} />
              ))}
              {others.map(([k, v]) => (
                <MetaRow key={`meta-${k}`} label={k} value={v} />
              ))}
            </dl>
          </section>
          <section className="card" aria-labelledby="sub-files">
            <h2 id="sub-files">Files</h2>
            {s.files.length === 0 ? <p className="muted">No files.</p> : <FileList files={s.files} />}
          </section>
        </div>
      </div>
      {confirming && (
        <ConfirmDialog
          title="Delete this submission?"
          confirmLabel="Delete submission"
          onConfirm={async () => {
            await api.del(`/submissions/${sid}`);
            toast("Submission deleted.");
            setConfirming(false);
            location.hash = href(back);
          }}
          onClose={() => setConfirming(false)}
        >
          Its answers and uploaded files go for good; the deletion log keeps only when it was received and deleted.
        </ConfirmDialog>
      )}
    </>
  );
}

const utmLabels: Record<string, string> = {
  source: "Campaign source",
  medium: "Campaign medium",
  campaign: "Campaign name",
  term: "Campaign term",
  content: "Campaign content",
};

function MetaRow({ label, value }: { label: string; value: unknown }) {
  return (
    <>
      <dt>{label}</dt>
      <dd>{answerText(value)}</dd>
    </>
  );
}

function FileList({ files }: { files: SubmissionFile[] }) {
  return (
    <ul className="sub-files">
      {files.map((f) => (
        <li key={f.id}>
          {isImage(f) && <ImagePreview file={f} />}
          <div>
            <a href={f.url} download={f.name}>
              {f.name}
            </a>
            <span className="cell-sub">
              {sizeText(f.size)}
              {f.type !== "" && ` · ${f.type}`}
            </span>
          </div>
        </li>
      ))}
    </ul>
  );
}

/** An uploaded picture shown inline. The server only ever sends files as downloads, so the bytes are fetched and shown from memory. */
function ImagePreview({ file }: { file: SubmissionFile }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let url: string | null = null;
    let gone = false;
    void (async () => {
      try {
        const res = await fetch(file.url, { credentials: "same-origin" });
        if (!res.ok || gone) return;
        const blob = new Blob([await res.arrayBuffer()], { type: file.type });
        if (gone) return;
        url = URL.createObjectURL(blob);
        setSrc(url);
      } catch {
        // Without a preview the download link still stands.
      }
    })();
    return () => {
      gone = true;
      if (url) URL.revokeObjectURL(url);
    };
  }, [file.url, file.type]);
  return src === null ? null : <img className="sub-preview" src={src} alt={`Preview of ${file.name}`} />;
}

// ---- The deletion log ----

function DeletionLog({ formId }: { formId: number }) {
  const { api } = useSession();
  const form = useLoad(() => api.get<FormResponse>(`/forms/${formId}`), [api, formId]);
  const log = useLoad(() => api.get<DeletionPage>(`/forms/${formId}/deletions`), [api, formId]);
  return (
    <>
      <BackLink to={listPath(formId)}>All submissions</BackLink>
      <PageHeader
        title={`Deletion log of “${form.data?.name ?? "Form"}”`}
        description="Which submissions were deleted, when, why and by whom. The log keeps no answers."
      />
      <ErrorNotice error={form.error ?? log.error} />
      {log.data && log.data.total > log.data.items.length && (
        <p className="sub-range">
          The latest {log.data.items.length} of {log.data.total.toLocaleString("en")} deletions.
        </p>
      )}
      <Table
        label="Deleted submissions"
        items={log.data === null && log.error !== null ? [] : (log.data?.items ?? null)}
        rowKey={(d) => `${d.submission_id}-${d.deleted_at}`}
        empty="Nothing deleted yet."
        columns={[
          { key: "id", header: "Submission", cell: (d) => <code>{d.submission_id}</code> },
          { key: "received", header: "Received", cell: (d) => formatTime(d.submitted_at) },
          { key: "deleted", header: "Deleted", cell: (d) => formatTime(d.deleted_at) },
          { key: "reason", header: "Reason", cell: (d) => reasonLabels[d.reason] ?? d.reason },
          { key: "by", header: "By", cell: (d) => (d.deleted_by && formatAuthor(d.deleted_by)) || <span className="muted">The system</span> },
        ]}
      />
    </>
  );
}
