// One form's page: the visual editor of its draft, its state and the problems
// that block publishing, its settings, its published versions with publish and
// discard, and its draft as JSON text. Every save sends the change stamp it
// started from, so a draft that someone else saved in between is never
// overwritten unseen.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ApiError } from "../../api";
import { conflictStamp, errorText } from "../../errors";
import { plural } from "../../components/plural";
import { formatAgo, formatAuthor, formatTime } from "../../format";
import { href } from "../../route";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { ConfirmDialog, DeleteDialog } from "../../components/dialogs";
import {
  Button,
  ChoiceField,
  ErrorNotice,
  Field,
  Form,
  Notice,
  PageHeader,
  Spinner,
  TextAreaField,
} from "../../components/ui";
import { Table } from "../../components/Table";
import { FormNumbers } from "../stats/FormNumbers";
import { ExportButton } from "./ExportButton";
import { DuplicateFormDialog, useFocusRefused } from "./FormDialogs";
import { ShareCard } from "./ShareCard";
import { DraftEditor } from "./editor/Editor";
import { Disclosure } from "./editor/Disclosure";
import { addLeaveGuard } from "../../leave";
import { listenText, liveFlows, loadFlows } from "./live";
import {
  deleteText,
  draftText,
  draftUsage,
  formState,
  maxRetentionDays,
  problemPlace,
  problemText,
  readDays,
  readDraft,
  refusedProblems,
  settingsFieldOf,
  stateLabels,
  usageLabels,
  withUsage,
  type FormResponse,
  type FormState,
  type FormVersion,
  type Problem,
} from "./forms";

export function StateBadge({ state }: { state: FormState }) {
  return <span className={`badge state-${state}`}>{stateLabels[state]}</span>;
}

/** Opens a form's page. */
export function openForm(id: number) {
  location.hash = href(`/forms/${id}`);
}

type DialogState = "duplicate" | "delete" | "discard" | null;

export function FormPage({ id }: { id: number }) {
  const { api, toast } = useSession();
  const { data: form, error: loadError, reload: reloadForm } = useLoad(
    () => api.get<FormResponse>(`/forms/${id}`),
    [api, id],
  );
  const versions = useLoad(() => api.get<FormVersion[]>(`/forms/${id}/versions`), [api, id]);
  const reloadVersions = versions.reload;
  const [dialog, setDialog] = useState<DialogState>(null);
  const [draftDirty, setDraftDirty] = useState(false);
  const [editorDirty, setEditorDirty] = useState(false);
  // Counts refused publishes, so the editor shows the place of the first problem.
  const [reveal, setReveal] = useState(0);
  const jsonDirty = useRef(false);
  jsonDirty.current = draftDirty;
  useEffect(
    () => addLeaveGuard(() => (jsonDirty.current ? "The draft as JSON has unsaved edits. Leave and lose them?" : null)),
    [],
  );
  // The problems of a refused publish stand in for those of the last load
  // until the form is loaded again.
  const [refused, setRefused] = useState<Problem[] | null>(null);
  // While the editor holds unsaved changes, its own check of them.
  const [live, setLive] = useState<Problem[] | null>(null);
  const publish = useAction();
  const problemsRef = useRef<HTMLHeadingElement>(null);

  const reload = async () => {
    await Promise.all([reloadForm(), reloadVersions()]);
    setRefused(null);
    publish.setError(null);
  };

  if (form === null) {
    return (
      <>
        <BackLink />
        <PageHeader title="Form" />
        {loadError === null ? <Spinner /> : <ErrorNotice error={loadError} />}
      </>
    );
  }

  const state = formState(form);
  const saved = refused ?? form.problems;
  const problems = live ?? saved;

  const doPublish = () =>
    void publish.run(async () => {
      try {
        const f = await api.post<FormResponse>(`/forms/${id}/publish`, { base_updated_at: form.draft_updated_at });
        toast(`Version ${f.version} of “${f.name}” published.`);
        await reload();
      } catch (e) {
        const list = refusedProblems(e);
        if (list) {
          setRefused(list);
          setReveal((r) => r + 1);
          problemsRef.current?.scrollIntoView({ block: "nearest" });
        }
        throw e;
      }
    });

  return (
    <>
      <BackLink />
      <PageHeader
        title={form.name}
        description={
          <>
            <StateBadge state={state} />
            <span className="form-address">
              Key <code>{form.key}</code>
            </span>
          </>
        }
        actions={
          <>
            <ExportButton formID={form.id} />
            <Button onClick={() => setDialog("duplicate")}>Duplicate</Button>
            <Button className="btn-danger-text" onClick={() => setDialog("delete")}>
              Delete
            </Button>
            <Button
              kind="primary"
              busy={publish.busy}
              disabled={!form.changed || draftDirty || editorDirty}
              title={
                draftDirty || editorDirty
                  ? "Save the draft first"
                  : !form.changed
                    ? `The draft has no changes since version ${form.version}`
                    : undefined
              }
              onClick={doPublish}
            >
              Publish
            </Button>
          </>
        }
      />
      {publish.error !== null && (
        <div className="page-notices">
          {conflictStamp(publish.error, "form.conflict") !== null ? (
            <ConflictNotice at={conflictStamp(publish.error, "form.conflict")!} onLoad={reload}>
              Load it and look it over before you publish.
            </ConflictNotice>
          ) : (
            <ErrorNotice error={publish.error} />
          )}
        </div>
      )}
      <DraftEditor
        form={form}
        problems={saved}
        reveal={reveal}
        onSaved={reload}
        onDirty={setEditorDirty}
        onProblems={setLive}
        conflictNotice={(p) => (
          <ConflictNotice at={p.at} onLoad={p.onLoad} onOverwrite={p.onOverwrite}>
            {p.children}
          </ConflictNotice>
        )}
      />
      <div className="columns form-columns">
        <ShareCard formKey={form.key} published={form.version > 0} pollOnly={draftUsage(form.draft) === "poll"} />
        <section className="card" aria-labelledby="form-status">
          <h2 id="form-status">Status</h2>
          <dl className="facts">
            <dt>State</dt>
            <dd>
              {state === "draft"
                ? "Never published"
                : state === "changed"
                  ? `Version ${form.version} is live; the draft has changes since`
                  : `Version ${form.version} is live and equals the draft`}
            </dd>
            {form.published_at > 0 && (
              <>
                <dt>Published</dt>
                <dd>
                  <span title={formatTime(form.published_at)}>{formatAgo(form.published_at)}</span>
                </dd>
              </>
            )}
            <dt>Draft saved</dt>
            <dd>
              <span title={formatTime(Math.floor(form.draft_updated_at / 1000))}>
                {formatAgo(Math.floor(form.draft_updated_at / 1000))}
              </span>
              {form.draft_updated_by && ` by ${formatAuthor(form.draft_updated_by)}`}
            </dd>
            <dt>Created</dt>
            <dd>
              <span title={formatTime(form.created_at)}>{formatTime(form.created_at)}</span>
            </dd>
            <dt>Submissions</dt>
            <dd>
              <a href={href(`/submissions/${form.id}`)}>{form.submissions}</a>
            </dd>
          </dl>
          <h3 className="problems-head" id="form-problems" ref={problemsRef} tabIndex={-1}>
            {problems.length > 0
              ? `${plural(problems.length, "problem", "problems")} to fix before publishing`
              : form.changed || live !== null
                ? "Ready to publish"
                : "Nothing new to publish"}
          </h3>
          {problems.length === 0 ? (
            <p className="muted">
              {live !== null
                ? "Nothing blocks publishing once the draft is saved."
                : form.changed
                ? "The draft has nothing that blocks publishing."
                : `The draft equals version ${form.version}. Change it to publish a new version.`}
            </p>
          ) : (
            <ul className="problems" aria-labelledby="form-problems">
              {problems.map((p, i) => {
                const place = problemPlace(p, form.draft);
                return (
                  <li key={i}>
                    <span>{problemText(p)}</span>
                    {place && <span className="problem-place">{place}</span>}
                  </li>
                );
              })}
            </ul>
          )}
        </section>
        <SettingsCard key={settingsKey(form)} form={form} onSaved={reload} />
      </div>
      <FormNumbers id={form.id} published={form.version > 0} />
      <VersionsCard
        form={form}
        versions={versions.data}
        error={versions.error}
        onDiscard={() => setDialog("discard")}
      />
      <Disclosure summary="Advanced: the draft as JSON" className="form-section">
        <DraftCard key={form.draft_updated_at} form={form} onSaved={reload} onDirty={setDraftDirty} />
      </Disclosure>
      {dialog === "duplicate" && (
        <DuplicateFormDialog source={form} onClose={() => setDialog(null)} onCreated={(copy) => openForm(copy.id)} />
      )}
      {dialog === "delete" && (
        <DeleteDialog
          title={`Delete “${form.name}”?`}
          text={deleteText(form)}
          confirmLabel="Delete form"
          path={`/forms/${form.id}`}
          doneText={`Form “${form.name}” deleted.`}
          onClose={() => setDialog(null)}
          onDone={async () => {
            location.hash = href("/forms");
          }}
        />
      )}
      {dialog === "discard" && (
        <ConfirmDialog
          title="Discard the unpublished changes?"
          confirmLabel="Discard changes"
          onClose={() => setDialog(null)}
          onConfirm={async () => {
            await api.post<FormResponse>(`/forms/${id}/discard`);
            toast(`The draft is back at version ${form.version}.`);
            setDialog(null);
            await reload();
          }}
        >
          The draft goes back to version {form.version} as it was published. Everything saved in the draft since
          then is lost.
        </ConfirmDialog>
      )}
    </>
  );
}

function BackLink() {
  return (
    <a className="back-link" href={href("/forms")}>
      ← All forms
    </a>
  );
}

/** The stored settings; a change of any of them gives the settings card fresh values. */
function settingsKey(f: FormResponse): string {
  return JSON.stringify([f.name, f.key, draftUsage(f.draft), f.retention_days, f.partial_retention_days]);
}

/** Says that someone saved the form in between, and offers to load their draft (and, where it makes sense, to overwrite it). */
function ConflictNotice({
  at,
  onLoad,
  onOverwrite,
  children,
}: {
  at: number;
  onLoad: () => Promise<void>;
  onOverwrite?: () => void;
  children: ReactNode;
}) {
  const [loading, setLoading] = useState(false);
  const secs = Math.floor(at / 1000);
  return (
    <Notice kind="error">
      <p>
        Someone saved this form{at > 0 ? <> <span title={formatTime(secs)}>{formatAgo(secs)}</span></> : null}, after
        you opened it. {children}
      </p>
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
          Load the newer draft
        </Button>
        {onOverwrite && (
          <Button kind="danger" onClick={onOverwrite}>
            Save mine over it
          </Button>
        )}
      </div>
    </Notice>
  );
}

function SettingsCard({ form, onSaved }: { form: FormResponse; onSaved: () => Promise<void> }) {
  const { api, toast } = useSession();
  const storedUsage = draftUsage(form.draft);
  const [name, setName] = useState(form.name);
  const [key, setKey] = useState(form.key);
  const [usage, setUsage] = useState(storedUsage);
  const [retention, setRetention] = useState(String(form.retention_days));
  const [partial, setPartial] = useState(String(form.partial_retention_days));
  const [sent, setSent] = useState<{ retention?: number; partial?: number }>({});
  const { busy, error, setError, run } = useAction();
  const field = settingsFieldOf(error, sent);
  const conflict = conflictStamp(error, "form.conflict");
  const refs = {
    name: useRef<HTMLInputElement>(null),
    key: useRef<HTMLInputElement>(null),
    retention: useRef<HTMLInputElement>(null),
    partial: useRef<HTMLInputElement>(null),
  };
  useFocusRefused(error, field, refs);
  const at = (f: typeof field) => (field === f ? errorText(error) : undefined);

  const submit = () =>
    void run(async () => {
      const days = { retention: readDays("retention", retention), partial: readDays("partial", partial) };
      setSent(days);
      const body: Record<string, unknown> = {
        name,
        key,
        retention_days: days.retention,
        partial_retention_days: days.partial,
      };
      // The usage lives in the draft's settings, so changing it saves the draft,
      // against the stamp it was loaded with.
      if (usage !== storedUsage) {
        body.draft = withUsage(form.draft, usage);
        body.base_updated_at = form.draft_updated_at;
      }
      const f = await api.put<FormResponse>(`/forms/${form.id}`, body);
      toast(`Settings of “${f.name}” saved.`);
      await onSaved();
    });

  return (
    <section className="card" aria-labelledby="form-settings">
      <h2 id="form-settings">Settings</h2>
      <Form className="stack" onSubmit={submit}>
        {conflict !== null ? (
          <ConflictNotice
            at={conflict}
            onLoad={async () => {
              await onSaved();
              setError(null);
            }}
          >
            Load it, then change the usage again.
          </ConflictNotice>
        ) : (
          field === null && <ErrorNotice error={error} />
        )}
        <Field label="Name" value={name} onChange={setName} inputRef={refs.name} autoComplete="off" error={at("name")} />
        <Field
          label="Key"
          value={key}
          onChange={setKey}
          inputRef={refs.key}
          mono
          autoComplete="off"
          error={at("key")}
          hint="The form's public address and its submissions name it by this key. Links and embeds that use the old key stop working when it changes."
        />
        <ChoiceField<string>
          legend="Used as"
          value={usage}
          onChange={setUsage}
          error={at("usage")}
          options={[
            { value: "", label: usageLabels[""], hint: "Filled in on its own page or embedded in a website." },
            {
              value: "poll",
              label: usageLabels.poll,
              hint: "Only asked along with a date finding or a booking; it has no page of its own.",
            },
          ]}
        />
        <>
          <Field
            label="Keep submissions (days)"
            value={retention}
            onChange={setRetention}
            inputRef={refs.retention}
            type="number"
            inputMode="numeric"
            min={0}
            max={maxRetentionDays}
            error={at("retention")}
            hint="Complete submissions older than this are deleted. 0 keeps them."
          />
          <Field
            label="Keep unfinished submissions (days)"
            value={partial}
            onChange={setPartial}
            inputRef={refs.partial}
            type="number"
            inputMode="numeric"
            min={0}
            max={maxRetentionDays}
            error={at("partial")}
            hint="Answers saved along the way that were never sent. 0 keeps them."
          />
        </>
        <div>
          <Button kind="primary" type="submit" busy={busy}>
            Save settings
          </Button>
        </div>
      </Form>
      <LiveFlows form={form} />
    </section>
  );
}

/** The workflows that answer the form while a visitor fills it in, and what each listens to. */
function LiveFlows({ form }: { form: FormResponse }) {
  const { api } = useSession();
  const { data, error } = useLoad(() => loadFlows(api), [api]);
  const found = useMemo(() => (data === null ? null : liveFlows(form.key, data, form.draft)), [data, form.key, form.draft]);
  return (
    <div className="live-flows">
      <h3 className="problems-head" id="form-live">
        Answered while filling
      </h3>
      <ErrorNotice error={error} />
      {found === null ? (
        error === null && <Spinner label="Loading the workflows" />
      ) : found.length === 0 ? (
        <p className="muted">No switched-on workflow answers this form while it is being filled in.</p>
      ) : (
        <ul className="live-list" aria-labelledby="form-live">
          {found.map((f) => (
            <li key={f.id}>
              <a href={href(`/workflows/${f.id}`)}>{f.name}</a>
              <ul>
                {f.listens.map((l) => (
                  <li key={l.node} className={l.missing ? "live-missing" : undefined}>
                    {listenText(l)}
                  </li>
                ))}
              </ul>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function VersionsCard({
  form,
  versions,
  error,
  onDiscard,
}: {
  form: FormResponse;
  versions: FormVersion[] | null;
  error: unknown;
  onDiscard: () => void;
}) {
  return (
    <section className="card form-section" aria-labelledby="form-versions">
      <div className="card-head">
        <h2 id="form-versions">Versions</h2>
        {form.version > 0 && (
          <Button
            kind="ghost"
            className="btn-danger-text"
            disabled={!form.changed}
            title={form.changed ? undefined : "The draft equals the latest version"}
            onClick={onDiscard}
          >
            Discard unpublished changes
          </Button>
        )}
      </div>
      <ErrorNotice error={error} />
      <Table
        label="Published versions"
        items={versions}
        rowKey={(v) => v.version}
        empty="Not published yet. Publishing makes the draft the form that visitors fill in."
        columns={[
          {
            key: "version",
            header: "Version",
            cell: (v) => (
              <>
                <span className="cell-main">Version {v.version}</span>
                {v.version === form.version && <span className="badge badge-accent">Live</span>}
              </>
            ),
          },
          {
            key: "published",
            header: "Published",
            cell: (v) => <span title={formatTime(v.published_at)}>{formatAgo(v.published_at)}</span>,
          },
          { key: "by", header: "By", cell: (v) => (v.published_by && formatAuthor(v.published_by)) || <span className="muted">Unknown</span> },
          {
            key: "open",
            header: <span className="sr-only">Open</span>,
            label: "Open",
            className: "actions",
            cell: (v) => <a href={href(`/forms/${form.id}/versions/${v.version}`)}>Open version {v.version}</a>,
          },
        ]}
      />
    </section>
  );
}

function DraftCard({
  form,
  onSaved,
  onDirty,
}: {
  form: FormResponse;
  onSaved: () => Promise<void>;
  onDirty: (dirty: boolean) => void;
}) {
  const { api, toast } = useSession();
  const stored = useMemo(() => draftText(form.draft), [form.draft]);
  const [text, setText] = useState(stored);
  const { busy, error, setError, run } = useAction();
  const conflict = conflictStamp(error, "form.conflict");
  const dirty = text !== stored;
  // A refusal of the definition itself is shown at the text; others above it.
  const atText = error !== null && conflict === null && (!(error instanceof ApiError) || error.code.startsWith("form."));

  useEffect(() => onDirty(dirty), [dirty, onDirty]);
  useEffect(() => () => onDirty(false), [onDirty]);

  const save = (base: number) =>
    void run(async () => {
      const draft = readDraft(text);
      await api.put<FormResponse>(`/forms/${form.id}`, { draft, base_updated_at: base });
      toast("Draft saved.");
      await onSaved();
    });

  return (
    <section className="card form-section" aria-labelledby="form-draft">
      <div className="card-head">
        <h2 id="form-draft">Draft</h2>
        {dirty && <span className="badge badge-warn">Not saved</span>}
      </div>
      <Form className="stack" onSubmit={() => save(form.draft_updated_at)}>
        {conflict !== null ? (
          <ConflictNotice at={conflict} onLoad={onSaved} onOverwrite={() => save(conflict)}>
            Your text is still here: load theirs in its place, or save yours over it.
          </ConflictNotice>
        ) : (
          !atText && <ErrorNotice error={error} />
        )}
        <TextAreaField
          label="Definition as JSON"
          value={text}
          onChange={(v) => {
            setText(v);
            if (atText) setError(null);
          }}
          rows={18}
          mono
          error={atText ? errorText(error) : undefined}
          hint="The form's settings, its steps with their fields, and its endings. It is checked when you save it; what blocks publishing is listed under Status."
        />
        <div className="form-buttons">
          <Button kind="primary" type="submit" busy={busy} disabled={!dirty}>
            Save draft
          </Button>
          <Button
            disabled={!dirty || busy}
            onClick={() => {
              setText(stored);
              setError(null);
            }}
          >
            Undo my edits
          </Button>
        </div>
      </Form>
    </section>
  );
}
