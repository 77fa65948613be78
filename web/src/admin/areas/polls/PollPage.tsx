// One date finding: its texts, dates and settings saved together under the
// change stamp, its link and password saved at once, and fixing a date,
// closing and reopening, each with what it does to the planned deletion.
import { useEffect, useId, useRef, useState } from "react";
import { useSession } from "../../context";
import { conflictStamp, errorCode, errorText } from "../../errors";
import { useShowInvalid } from "../../invalid";
import { formatAuthor, formatTime } from "../../format";
import { addLeaveGuard } from "../../leave";
import { href } from "../../route";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { Ago } from "../../components/Ago";
import { ConfirmDialog, FormDialog } from "../../components/dialogs";
import { Button, CheckField, ChoiceField, CopyButton, ErrorNotice, Field, Notice, PageHeader, SelectField, Spinner, TextAreaField } from "../../components/ui";
import type { FormListItem } from "../forms/forms";
import { BackLink, DeletePollDialog, StateBadge } from "./PollBits";
import {
  defaultRetentionDays,
  langLabels,
  maxRetentionDays,
  newRow,
  newSeriesID,
  pollAddress,
  refusedRow,
  repeatRow,
  retentionText,
  rowOf,
  slotKinds,
  slotOf,
  bestSlot,
  slotText,
  sums,
  zoneNames,
  type Poll,
  type PollSettings,
  type PollVote,
  type RepeatEvery,
  type SlotKind,
  type SlotRow,
} from "./polls";

interface Theme {
  id: number;
  name: string;
}

export function PollPage({ id }: { id: number }) {
  const { api } = useSession();
  const { data, error, reload } = useLoad(() => api.get<Poll>(`/polls/${id}`), [api, id]);
  if (data === null) {
    return (
      <>
        <BackLink to="/polls">Date findings</BackLink>
        <PageHeader title="Date finding" />
        {error === null ? <Spinner /> : <ErrorNotice error={error} />}
      </>
    );
  }
  return <PollScreen stored={data} onReload={reload} />;
}

function PollScreen({ stored, onReload }: { stored: Poll; onReload: () => Promise<void> }) {
  const [dirty, setDirty] = useState(false);
  const [dialog, setDialog] = useState<"fix" | "close" | "reopen" | "delete" | null>(null);
  const { api, toast } = useSession();
  const forms = useLoad(() => api.get<FormListItem[]>("/forms"), [api]);
  const formAttached = (stored.settings.form ?? 0) !== 0;
  return (
    <>
      <BackLink to="/polls">Date findings</BackLink>
      <PageHeader
        title={stored.name}
        description={
          <>
            <StateBadge state={stored.state} /> · saved <Ago ms={stored.updated_at} />
            {stored.updated_by && ` by ${formatAuthor(stored.updated_by)}`}
            {dirty && <span className="badge badge-warn poll-unsaved">Not saved</span>}
          </>
        }
        actions={
          <>
            <a className="btn btn-secondary" href={href(`/polls/${stored.id}/votes`)}>
              <span className="btn-label">Votes ({stored.votes})</span>
            </a>
            <Button className="btn-danger-text" onClick={() => setDialog("delete")}>
              Delete
            </Button>
          </>
        }
      />
      <div className="poll-grid">
        {/* A new form for each stored version, so a reload after a save or a conflict starts from what is stored. */}
        <EditorForm key={stored.updated_at} stored={stored} forms={forms.data ?? []} onReload={onReload} onDirty={setDirty} />
        <aside className="poll-side stack" aria-label="Status, link and password">
          <StatusCard poll={stored} dirty={dirty} onAction={setDialog} />
          <LinkCard poll={stored} onReload={onReload} />
          <PasswordCard poll={stored} onReload={onReload} />
        </aside>
      </div>
      {dialog === "fix" && <FixDialog poll={stored} formAttached={formAttached} onClose={() => setDialog(null)} onDone={onReload} />}
      {(dialog === "close" || dialog === "reopen") && (
        <ConfirmDialog
          title={dialog === "close" ? `Close “${stored.name}”?` : `Reopen “${stored.name}”?`}
          confirmLabel={dialog === "close" ? "Close date finding" : "Reopen date finding"}
          onClose={() => setDialog(null)}
          onConfirm={async () => {
            await api.post<Poll>(`/polls/${stored.id}/${dialog}`);
            toast(dialog === "close" ? "Date finding closed." : "Date finding reopened.");
            setDialog(null);
            await onReload();
          }}
        >
          {dialog === "close"
            ? "Nobody can vote or change answers any more; a fixed date stays shown. "
            : "People can vote again until the voting deadline, if there is one. "}
          {retentionText(dialog, stored.settings, formAttached)}
        </ConfirmDialog>
      )}
      {dialog === "delete" && (
        <DeletePollDialog
          poll={stored}
          onClose={() => setDialog(null)}
          onDone={async () => {
            location.hash = href("/polls");
          }}
        />
      )}
    </>
  );
}

// ---- Texts, dates and settings ----

interface EditForm {
  name: string;
  description: string;
  location: string;
  timezone: string;
  lang: string;
  rows: SlotRow[];
  maybe: boolean;
  visibility: string;
  resultsAlways: boolean;
  voteUntil: string;
  formUntil: string;
  /** As typed; empty keeps the default. */
  retention: string;
  form: number;
  theme: number;
}

function formOf(p: Poll): EditForm {
  const s = p.settings;
  return {
    name: p.name,
    description: p.description,
    location: p.location,
    timezone: p.timezone,
    lang: p.lang,
    rows: p.slots.map(rowOf),
    maybe: s.maybe ?? false,
    visibility: s.visibility ?? "",
    resultsAlways: s.results_always ?? false,
    voteUntil: s.vote_until ?? "",
    formUntil: s.form_until ?? "",
    retention: s.retention_days === undefined ? "" : String(s.retention_days),
    form: s.form ?? 0,
    theme: s.theme ?? 0,
  };
}

function bodyOf(f: EditForm) {
  const settings: PollSettings = { maybe: f.maybe };
  if (f.theme) settings.theme = f.theme;
  if (f.visibility) settings.visibility = f.visibility;
  if (f.resultsAlways) settings.results_always = true;
  if (f.form) settings.form = f.form;
  if (f.voteUntil) settings.vote_until = f.voteUntil;
  if (f.formUntil) settings.form_until = f.formUntil;
  // A number the server can refuse is sent as typed; only digits make one.
  if (f.retention.trim() !== "") settings.retention_days = Number(f.retention.trim());
  return {
    name: f.name,
    description: f.description,
    location: f.location,
    timezone: f.timezone,
    lang: f.lang,
    slots: f.rows.map(slotOf),
    settings,
  };
}

const visibilityOptions = [
  { value: "names", label: "Names and sums", hint: "Participants see who answered what." },
  { value: "sums", label: "Sums only", hint: "Participants see how many answered yes or maybe for each date." },
  { value: "admin", label: "Nothing", hint: "Only administrators see the votes." },
];

function EditorForm({
  stored,
  forms,
  onReload,
  onDirty,
}: {
  stored: Poll;
  forms: FormListItem[];
  onReload: () => Promise<void>;
  onDirty: (dirty: boolean) => void;
}) {
  const { api, toast } = useSession();
  const [form, setForm] = useState<EditForm>(() => formOf(stored));
  const save = useAction();
  const conflict = conflictStamp(save.error, "poll.conflict");
  const code = errorCode(save.error);
  useShowInvalid(save.error);
  const dirty = JSON.stringify(bodyOf(form)) !== JSON.stringify(bodyOf(formOf(stored)));
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  useEffect(() => onDirty(dirty), [dirty, onDirty]);
  useEffect(
    () => addLeaveGuard(() => (dirtyRef.current ? "The date finding has unsaved changes. Leave and lose them?" : null)),
    [],
  );
  const themes = useLoad(() => api.get<Theme[]>("/themes"), [api]);
  const zones = useState(() => zoneNames())[0];
  const zoneList = useId();
  const set =
    <K extends keyof EditForm>(k: K) =>
    (v: EditForm[K]) =>
      setForm((f) => ({ ...f, [k]: v }));
  const refused = refusedRow(save.error, form.rows);

  const doSave = (stamp: number) =>
    void save.run(async () => {
      await api.put<Poll>(`/polls/${stored.id}`, { ...bodyOf(form), base_updated_at: stamp });
      toast("Date finding saved.");
      dirtyRef.current = false;
      await onReload();
    });

  const pollForms = forms.filter((f) => (f.usage === "poll" && f.version > 0) || f.id === form.form);
  const themeList = themes.data ?? [];
  const themeOptions = [
    { value: "0", label: "Default look" },
    ...themeList.map((t) => ({ value: String(t.id), label: t.name })),
    ...(form.theme && !themeList.some((t) => t.id === form.theme) ? [{ value: String(form.theme), label: `Theme #${form.theme}` }] : []),
  ];

  return (
    <div className="poll-main stack">
      {conflict !== null ? (
        <Notice kind="error">
          <p>
            Someone changed this date finding <Ago ms={conflict} />, after you opened it (fixing, closing and reopening
            count too). Your edits are still here: load theirs in their place, or save yours over it.
          </p>
          <div className="notice-actions">
            <Button
              onClick={async () => {
                dirtyRef.current = false;
                await onReload();
              }}
            >
              Load theirs
            </Button>
            <Button kind="danger" onClick={() => doSave(conflict)}>
              Save mine over it
            </Button>
          </div>
        </Notice>
      ) : (
        <ErrorNotice error={save.error} />
      )}
      <section className="card stack" aria-labelledby="poll-texts">
        <h2 id="poll-texts">Texts</h2>
        <Field
          label="Title"
          value={form.name}
          onChange={set("name")}
          autoComplete="off"
          error={code === "form.nameRequired" ? "Enter a title." : code === "form.nameTooLong" ? errorText(save.error) : undefined}
        />
        <TextAreaField
          label="Description"
          value={form.description}
          onChange={set("description")}
          rows={4}
          error={code === "poll.descriptionTooLong" ? "At most 5,000 characters." : undefined}
        />
        <Field
          label="Location"
          value={form.location}
          onChange={set("location")}
          autoComplete="off"
          error={code === "poll.locationTooLong" ? "At most 300 characters." : undefined}
        />
        <div className="poll-pair">
          <Field
            label="Time zone"
            value={form.timezone}
            onChange={set("timezone")}
            list={zoneList}
            autoComplete="off"
            error={code === "poll.timezoneInvalid" ? "Choose a time zone from the list." : undefined}
            hint="Type to search. Every date and deadline is a time of this zone."
          />
          <datalist id={zoneList}>
            {zones.map((z) => (
              <option key={z} value={z} />
            ))}
          </datalist>
          <SelectField label="Language" value={form.lang} onChange={set("lang")} options={langLabels} hint="Of the page, for visitors whose browser asks for none of these." />
        </div>
      </section>

      <DatesCard rows={form.rows} onChange={set("rows")} refused={refused} error={save.error} />

      <section className="card stack" aria-labelledby="poll-settings">
        <h2 id="poll-settings">Settings</h2>
        <CheckField label="Allow “maybe”" checked={form.maybe} onChange={set("maybe")} hint="Besides yes and no, participants may answer maybe." />
        <ChoiceField legend="What participants see of the votes" value={form.visibility || "names"} onChange={set("visibility")} options={visibilityOptions} />
        <CheckField
          label="Show the results before voting"
          checked={form.resultsAlways}
          onChange={set("resultsAlways")}
          hint="Otherwise participants see them once they have voted."
        />
        <div className="poll-pair">
          <Field
            label="Voting until"
            type="datetime-local"
            value={form.voteUntil}
            onChange={set("voteUntil")}
            error={code === "poll.deadlineInvalid" && form.voteUntil !== "" ? "Enter a day and a time, or leave it empty." : undefined}
            hint="Empty: open until you fix a date or close it."
          />
          <Field
            label="Form changes until"
            type="datetime-local"
            value={form.formUntil}
            onChange={set("formUntil")}
            error={code === "poll.deadlineInvalid" && form.formUntil !== "" ? "Enter a day and a time, or leave it empty." : undefined}
            hint="After a date is fixed, the attached form's answers may change until then."
          />
        </div>
        <Field
          label="Delete after (days)"
          type="number"
          min={0}
          max={maxRetentionDays}
          value={form.retention}
          onChange={set("retention")}
          placeholder={String(defaultRetentionDays)}
          error={code === "poll.retentionInvalid" ? `Between 0 and ${maxRetentionDays} days.` : undefined}
          hint={`Days after the end until the date finding and its votes are deleted; 0 keeps them. Empty means ${defaultRetentionDays}.`}
        />
        <SelectField
          label="Attached form"
          value={String(form.form)}
          onChange={(v) => set("form")(Number(v))}
          options={[{ value: "0", label: "None" }, ...pollForms.map((f) => ({ value: String(f.id), label: f.name }))]}
          hint="Participants fill it in with their vote. Only published forms with the usage “only in scheduling” can be attached."
        />
        {code.startsWith("poll.form") && <p className="field-error">This form cannot be attached – it has to be published with the usage “only in scheduling”.</p>}
        <SelectField label="Theme" value={String(form.theme)} onChange={(v) => set("theme")(Number(v))} options={themeOptions} hint="The look of the public page." />
        {code === "poll.themeUnknown" && <p className="field-error">This theme does not exist any more.</p>}
      </section>

      {/* Stays at the foot of the window while the editor is long. */}
      <div className="save-bar">
        {dirty && <span className="badge badge-warn">Not saved</span>}
        <Button kind="primary" busy={save.busy} disabled={!dirty && conflict === null} onClick={() => doSave(stored.updated_at)}>
          Save
        </Button>
      </div>
    </div>
  );
}

function DatesCard({
  rows,
  onChange,
  refused,
  error,
}: {
  rows: SlotRow[];
  onChange: (rows: SlotRow[]) => void;
  refused: number;
  error: unknown;
}) {
  const [repeating, setRepeating] = useState<number | null>(null);
  const setRow = (i: number, r: SlotRow) => onChange(rows.map((x, j) => (j === i ? r : x)));
  const last = rows.at(-1);
  return (
    <section className="card stack" aria-labelledby="poll-dates">
      <h2 id="poll-dates">Dates</h2>
      {rows.length === 0 && <p className="muted">No dates yet. Add the dates people can vote on.</p>}
      <ol className="poll-dates">
        {rows.map((r, i) => (
          <SlotEditor
            key={r.key}
            n={i + 1}
            row={r}
            onChange={(x) => setRow(i, x)}
            onRemove={() => onChange(rows.filter((_, j) => j !== i))}
            onRepeat={() => setRepeating(i)}
            error={i === refused ? error : null}
          />
        ))}
      </ol>
      <div>
        <Button icon="plus" onClick={() => onChange([...rows, { ...newRow(last?.date ?? ""), kind: last?.kind ?? "allDay", start: last?.start ?? "", end: last?.end ?? "" }])}>
          Add date
        </Button>
      </div>
      {repeating !== null && rows[repeating] && (
        <RepeatDialog
          row={rows[repeating]}
          onClose={() => setRepeating(null)}
          onRepeat={(every, times) => {
            const r = rows[repeating];
            const series = r.series || newSeriesID();
            const copies = repeatRow(r, every, times, series);
            const next = rows.map((x, j) => (j === repeating ? { ...x, series } : x));
            next.splice(repeating + 1, 0, ...copies);
            onChange(next);
            setRepeating(null);
          }}
        />
      )}
    </section>
  );
}

function SlotEditor({
  n,
  row,
  onChange,
  onRemove,
  onRepeat,
  error,
}: {
  n: number;
  row: SlotRow;
  onChange: (r: SlotRow) => void;
  onRemove: () => void;
  onRepeat: () => void;
  error: unknown;
}) {
  const set =
    <K extends keyof SlotRow>(k: K) =>
    (v: SlotRow[K]) =>
      onChange({ ...row, [k]: v });
  const timed = row.kind === "start" || row.kind === "range" || row.kind === "daysTimed";
  const hasEnd = row.kind === "range" || row.kind === "daysTimed";
  const days = row.kind === "days" || row.kind === "daysTimed";
  return (
    <li className={error ? "poll-date is-refused" : "poll-date"} aria-label={`Date ${n}`}>
      <div className="poll-date-fields">
        <Field label={days ? "First day" : "Day"} type="date" value={row.date} onChange={set("date")} className="poll-f-date" />
        <SelectField<SlotKind> label="Kind" value={row.kind} onChange={set("kind")} options={slotKinds} />
        {timed && <Field label="Start" type="time" value={row.start} onChange={set("start")} className="poll-f-time" />}
        {days && <Field label="Last day" type="date" value={row.endDate} onChange={set("endDate")} className="poll-f-date" />}
        {hasEnd && <Field label="End" type="time" value={row.end} onChange={set("end")} className="poll-f-time" />}
      </div>
      <div className="poll-date-actions">
        {row.series && <span className="badge">Series</span>}
        <Button kind="ghost" onClick={onRepeat} aria-label={`Repeat date ${n}`}>
          Repeat…
        </Button>
        <Button kind="ghost" className="btn-danger-text" onClick={onRemove} aria-label={`Remove date ${n}`}>
          Remove
        </Button>
      </div>
      {error !== null && (
        <div className="poll-date-error">
          <ErrorNotice error={error} />
        </div>
      )}
    </li>
  );
}

function RepeatDialog({ row, onClose, onRepeat }: { row: SlotRow; onClose: () => void; onRepeat: (every: RepeatEvery, times: number) => void }) {
  const [every, setEvery] = useState<RepeatEvery>("week");
  const [times, setTimes] = useState("3");
  const n = Number(times);
  const ok = Number.isInteger(n) && n >= 1 && n <= 52;
  const [error, setError] = useState<unknown>(null);
  return (
    <FormDialog
      title={`Repeat ${row.date || "the date"}`}
      onClose={onClose}
      onSubmit={() => (ok && row.date ? onRepeat(every, n) : setError(new Error(row.date ? "Repeat it 1 to 52 times." : "Give the date a day first.")))}
      error={error}
      busy={false}
      submitLabel="Add the copies"
    >
      <SelectField<RepeatEvery>
        label="Every"
        value={every}
        onChange={setEvery}
        options={[
          { value: "day", label: "Day" },
          { value: "week", label: "Week" },
          { value: "month", label: "Month" },
        ]}
      />
      <Field label="More times" type="number" min={1} max={52} value={times} onChange={setTimes} invalid={!ok} hint="The copies keep the times of the date; save to keep them." />
    </FormDialog>
  );
}

// ---- Status, link and password ----

function StatusCard({ poll, dirty, onAction }: { poll: Poll; dirty: boolean; onAction: (a: "fix" | "close" | "reopen") => void }) {
  const final = poll.slots.find((s) => s.id === poll.final_slot);
  return (
    <section className="card stack" aria-labelledby="poll-status">
      <h2 id="poll-status">Status</h2>
      <p>
        <StateBadge state={poll.state} />
        {poll.status_at > 0 && <span className="muted"> since {formatTime(poll.status_at)}</span>}
      </p>
      {final && (
        <p>
          Fixed date: <strong>{slotText(final)}</strong>
        </p>
      )}
      <p className="muted">{poll.delete_at ? `Planned deletion: ${formatTime(poll.delete_at)}.` : "No deletion planned."}</p>
      {dirty && <p className="field-hint">Save or undo your changes first.</p>}
      <div className="poll-status-actions">
        <Button kind="primary" disabled={dirty || poll.slots.length === 0} onClick={() => onAction("fix")}>
          {poll.status === "fixed" ? "Fix another date…" : "Fix a date…"}
        </Button>
        {poll.status !== "closed" && (
          <Button disabled={dirty} onClick={() => onAction("close")}>
            Close…
          </Button>
        )}
        {poll.status !== "open" && (
          <Button disabled={dirty} onClick={() => onAction("reopen")}>
            Reopen…
          </Button>
        )}
      </div>
    </section>
  );
}

function FixDialog({ poll, formAttached, onClose, onDone }: { poll: Poll; formAttached: boolean; onClose: () => void; onDone: () => Promise<void> }) {
  const { api, toast } = useSession();
  const votes = useLoad(() => api.get<PollVote[]>(`/polls/${poll.id}/votes`), [api, poll.id]);
  const counts = sums(votes.data ?? []);
  // A fixed date stays chosen; otherwise the one most voted for, once the votes are read.
  const [picked, setSlot] = useState<string | null>(poll.final_slot || null);
  const slot = picked ?? bestSlot(poll.slots, counts);
  const { busy, error, run } = useAction();
  const submit = () =>
    void run(async () => {
      await api.post<Poll>(`/polls/${poll.id}/fix`, { slot });
      toast("Date fixed.");
      onClose();
      await onDone();
    });
  return (
    <FormDialog title="Fix a date" wide onClose={onClose} onSubmit={submit} error={error ?? votes.error} busy={busy} submitLabel="Fix this date">
      <ChoiceField
        legend="The date everyone gets"
        value={slot}
        onChange={setSlot}
        options={poll.slots.map((s) => ({
          value: s.id,
          label: slotText(s),
          hint: `${counts[s.id]?.yes ?? 0} yes · ${counts[s.id]?.maybe ?? 0} maybe`,
        }))}
      />
      <p className="dialog-text">
        Voting ends and participants see the fixed date; workflows that start on a fixed date run once for each vote.{" "}
        {retentionText("fix", poll.settings, formAttached)}
      </p>
    </FormDialog>
  );
}

function LinkCard({ poll, onReload }: { poll: Poll; onReload: () => Promise<void> }) {
  const { api, toast } = useSession();
  const [asking, setAsking] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const address = pollAddress(location.origin, poll.token);
  return (
    <section className="card stack" aria-labelledby="poll-link">
      <h2 id="poll-link">Link</h2>
      <div className="poll-link-row">
        <Field label="Address of the page" value={address} onChange={() => {}} readOnly mono inputRef={field} />
        <CopyButton text={address} field={() => field.current} />
      </div>
      <div className="poll-link-actions">
        <a className="btn btn-secondary" href={address} target="_blank" rel="noopener">
          <span className="btn-label">Open page</span>
        </a>
        <Button onClick={() => setAsking(true)}>New link…</Button>
      </div>
      {asking && (
        <ConfirmDialog
          title="Make a new link?"
          confirmLabel="Make new link"
          onClose={() => setAsking(false)}
          onConfirm={async () => {
            await api.post<Poll>(`/polls/${poll.id}/link`);
            toast("New link made; the old one no longer works.");
            setAsking(false);
            await onReload();
          }}
        >
          The current link stops working at once. Votes stay, and so do the personal links participants got to change their
          vote.
        </ConfirmDialog>
      )}
    </section>
  );
}

function PasswordCard({ poll, onReload }: { poll: Poll; onReload: () => Promise<void> }) {
  const { api, toast } = useSession();
  const [password, setPassword] = useState("");
  const { busy, error, run } = useAction();
  const send = (value: string) =>
    void run(async () => {
      await api.put<Poll>(`/polls/${poll.id}/password`, { password: value });
      toast(value === "" ? "Password removed." : "Password set.");
      setPassword("");
      await onReload();
    });
  return (
    <section className="card stack" aria-labelledby="poll-password">
      <h2 id="poll-password">Access password</h2>
      <p className="muted">{poll.has_password ? "The page asks for a password." : "Anyone with the link can open the page."}</p>
      <ErrorNotice error={error} />
      <Field
        label={poll.has_password ? "New password" : "Password"}
        type="password"
        value={password}
        onChange={setPassword}
        autoComplete="new-password"
        invalid={errorCode(error) === "poll.passwordLength"}
        hint="4 to 200 characters, taken as typed."
      />
      <div className="poll-status-actions">
        <Button kind="primary" busy={busy} disabled={password === ""} onClick={() => send(password)}>
          Set password
        </Button>
        {poll.has_password && (
          <Button className="btn-danger-text" onClick={() => send("")}>
            Remove password
          </Button>
        )}
      </div>
    </section>
  );
}
