// One booking page's editor: the page's fields, its booking options as cards
// that are reordered by dragging their handle (or from the keyboard: focus the
// handle, Space to lift, the arrow keys to move, Space to drop), the weekly
// hours with their exceptions, and the settings. A refusal is shown at the
// field it concerns; a save that someone else's save overtook offers to load
// theirs. Saved fixed dates are cancelled (alone, with the following dates
// or with their series) and reopened from their row.
import { DndContext, KeyboardSensor, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { SortableContext, arrayMove, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { useEffect, useId, useMemo, useRef, useState, type ReactNode } from "react";
import { useSession } from "../../context";
import { conflictStamp, errorText } from "../../errors";
import { formatAgo, formatTime } from "../../format";
import { addLeaveGuard } from "../../leave";
import { href } from "../../route";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { BookingShare } from "./BookingShare";
import { Button, CheckField, ErrorNotice, Field, Form, Notice, PageHeader, SelectField, TextAreaField } from "../../components/ui";
import {
  fullWeek,
  maxWindows,
  placeOf,
  timeZones,
  weekdays,
  type BookingPage,
  type BookingSettings,
  type BookingSlot,
  type BookingType,
  type Place,
  type TimeWindow,
} from "./booking";
import { DownloadCalendarDialog, FeedSection } from "./BookingCalendar";
import { CancelDateDialog, ReopenDateDialog, cancelledText } from "./HostActions";
import { languageChoices, type Lang } from "../../../texts/index";
import { useShowInvalid } from "../../invalid";

interface FormItem {
  id: number;
  name: string;
  usage: string;
  version: number;
}

interface ThemeItem {
  id: number;
  name: string;
}

const languages = languageChoices;

// The editor's copy of a page: what a save sends.
interface Draft {
  name: string;
  key: string;
  description: string;
  location: string;
  timezone: string;
  lang: string;
  types: (BookingType & { uid: string })[];
  settings: BookingSettings;
}

let uids = 0;
const uid = () => `o${++uids}`;

function draftOf(p: BookingPage): Draft {
  return {
    name: p.name,
    key: p.key,
    description: p.description,
    location: p.location,
    timezone: p.timezone,
    lang: p.lang,
    types: p.types.map((t) => ({ ...t, source: t.source || "fixed", uid: uid() })),
    settings: { ...p.settings, availability: fullWeek(p.settings.availability) },
  };
}

function bodyOf(d: Draft, base: number) {
  return {
    ...d,
    types: d.types.map(({ uid: _, ...t }) => t),
    base_updated_at: base,
  };
}

const numberText = (n: number | undefined) => (n === undefined ? "" : String(n));
const textNumber = (s: string) => (s.trim() === "" ? undefined : Number(s));

export function BookingEditor({ id }: { id: number }) {
  const { api, toast } = useSession();
  const { data: page, error: loadError, reload } = useLoad(() => api.get<BookingPage>(`/booking-pages/${id}`), [api, id]);
  const { data: forms } = useLoad(() => api.get<FormItem[]>("/forms"), [api]);
  const { data: themes } = useLoad(() => api.get<ThemeItem[]>("/themes"), [api]);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [base, setBase] = useState(0);
  const [saved, setSaved] = useState("");
  const [feed, setFeed] = useState("");
  const [downloading, setDownloading] = useState(false);
  const [dateAction, setDateAction] = useState<{ type: BookingType; slot: BookingSlot } | null>(null);
  const { busy, error, setError, run } = useAction();
  useShowInvalid(error);

  useEffect(() => {
    if (!page) return;
    const d = draftOf(page);
    setDraft(d);
    setBase(page.updated_at);
    setSaved(JSON.stringify(bodyOf(d, 0)));
    setFeed(page.feed_token);
  }, [page]);

  const dirty = draft !== null && JSON.stringify(bodyOf(draft, 0)) !== saved;
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  useEffect(() => addLeaveGuard(() => (dirtyRef.current ? "This booking page has unsaved changes. Leave and lose them?" : null)), []);

  const zones = useMemo(() => timeZones(), []);
  if (loadError) return <ErrorNotice error={loadError} />;
  if (!draft) return <PageHeader title="Booking page" />;

  const conflict = conflictStamp(error, "booking.conflict");
  const place: Place = error && conflict === null ? placeOf(error, draft.types) : { kind: "top" };
  const at = (p: Place) => (error && conflict === null && JSON.stringify(place) === JSON.stringify(p) ? errorText(error) : undefined);
  const topError = error && conflict === null && place.kind === "top" ? error : null;
  const set = (d: Partial<Draft>) => setDraft({ ...draft, ...d });
  const setSettings = (s: Partial<BookingSettings>) => set({ settings: { ...draft.settings, ...s } });
  const setType = (i: number, t: Partial<BookingType>) => set({ types: draft.types.map((x, j) => (j === i ? { ...x, ...t } : x)) });
  const week = fullWeek(draft.settings.availability);
  const setWeek = (hours: TimeWindow[][], exceptions = week.exceptions) => setSettings({ availability: { hours, exceptions } });
  const formChoices = [{ value: "0", label: "No form" }, ...(forms ?? []).filter((f) => f.usage === "poll" && f.version > 0).map((f) => ({ value: String(f.id), label: f.name }))];

  const save = () =>
    void run(async () => {
      const p = await api.put<BookingPage>(`/booking-pages/${id}`, bodyOf(draft, base));
      const d = draftOf(p);
      setDraft(d);
      setBase(p.updated_at);
      setSaved(JSON.stringify(bodyOf(d, 0)));
      toast("Booking page saved.");
    });

  return (
    <>
      <Form onSubmit={save} className="booking-editor">
        <PageHeader
          title={draft.name || "Booking page"}
          description={
            <>
              <a href={`${location.origin}/b/${page!.key}`} target="_blank" rel="noopener">
                <code>/b/{page!.key}</code>
              </a>{" "}
              · <a href={href(`/booking/${id}/bookings`)}>{page!.bookings} upcoming bookings</a>
            </>
          }
          actions={
            <Button icon="booking" onClick={() => setDownloading(true)}>
              Download calendar
            </Button>
          }
        />
        {conflict !== null && (
          <Notice kind="error">
            <p>
              Someone saved this booking page{conflict > 0 ? <> <span title={formatTime(Math.floor(conflict / 1000))}>{formatAgo(Math.floor(conflict / 1000))}</span></> : null}, after you
              opened it. Load their version to go on; your changes here are lost.
            </p>
            <div className="notice-actions">
              <Button
                onClick={() => {
                  setError(null);
                  void reload();
                }}
              >
                Load the saved version
              </Button>
            </div>
          </Notice>
        )}
        <ErrorNotice error={topError} />
        <BookingShare pageKey={page!.key} />

        <Section title="Page">
          <Field label="Name" value={draft.name} onChange={(name) => set({ name })} error={at({ kind: "page", field: "name" })} />
          <Field label="Address key" value={draft.key} onChange={(key) => set({ key })} mono error={at({ kind: "page", field: "key" })} hint="The page is at /b/ followed by this key." />
          <TextAreaField label="Description" rows={3} value={draft.description} onChange={(description) => set({ description })} error={at({ kind: "page", field: "description" })} />
          <Field label="Location" value={draft.location} onChange={(location) => set({ location })} error={at({ kind: "page", field: "location" })} />
          <SelectField label="Time zone" value={draft.timezone} onChange={(timezone) => set({ timezone })} options={zones.map((z) => ({ value: z, label: z.replaceAll("_", " ") }))} />
          {at({ kind: "page", field: "timezone" }) && <p className="field-error">{at({ kind: "page", field: "timezone" })}</p>}
          <SelectField<Lang> label="Language" value={draft.lang as Lang} onChange={(lang) => set({ lang })} options={languages} />
        </Section>

        <Section title="Booking options">
          <TypeCards
            types={draft.types}
            onMove={(from, to) => set({ types: arrayMove(draft.types, from, to) })}
            render={(t, i) => (
              <TypeCard
                t={t}
                index={i}
                error={at({ kind: "type", index: i })}
                slotError={place.kind === "slot" && place.index === i ? { slot: place.slot, text: errorText(error) } : undefined}
                formChoices={formChoices}
                onChange={(x) => setType(i, x)}
                onDateAction={dirty ? undefined : (slot) => setDateAction({ type: t, slot })}
                onRemove={() => set({ types: draft.types.filter((_, j) => j !== i) })}
              />
            )}
          />
          <div className="booking-add">
            <Button icon="plus" onClick={() => set({ types: [...draft.types, { uid: uid(), name: "", source: "fixed", capacity: 1, slots: [] }] })}>
              Option with fixed dates
            </Button>
            <Button icon="plus" onClick={() => set({ types: [...draft.types, { uid: uid(), name: "", source: "availability", capacity: 1, duration: 30, slots: [] }] })}>
              Option from weekly hours
            </Button>
          </div>
        </Section>

        <Section title="Weekly hours" hint="The times of the options from weekly hours, in the page's time zone.">
          {week.hours.map((windows, day) => (
            <WindowsRow
              key={day}
              label={weekdays[day]}
              windows={windows}
              error={at({ kind: "day", day })}
              onChange={(w) => setWeek(week.hours.map((x, j) => (j === day ? w : x)))}
            />
          ))}
          <h3 className="booking-sub">Exceptions</h3>
          {(week.exceptions ?? []).map((e, i) => (
            <div key={i} className="booking-exception">
              <Field
                label="Date"
                type="date"
                value={e.date}
                onChange={(date) => setWeek(week.hours, week.exceptions!.map((x, j) => (j === i ? { ...x, date } : x)))}
              />
              <WindowsRow
                label={e.windows.length === 0 ? "Closed" : "Open"}
                windows={e.windows}
                error={at({ kind: "exception", date: e.date })}
                onChange={(windows) => setWeek(week.hours, week.exceptions!.map((x, j) => (j === i ? { ...x, windows } : x)))}
              />
              <Button kind="ghost" onClick={() => setWeek(week.hours, week.exceptions!.filter((_, j) => j !== i))}>
                Remove exception
              </Button>
            </div>
          ))}
          <Button icon="plus" onClick={() => setWeek(week.hours, [...(week.exceptions ?? []), { date: "", windows: [] }])}>
            Exception
          </Button>
        </Section>

        <Section title="Settings">
          <SelectField
            label="Theme"
            value={String(draft.settings.theme ?? 0)}
            onChange={(v) => setSettings({ theme: Number(v) || undefined })}
            options={[{ value: "0", label: "Default look" }, ...(themes ?? []).map((t) => ({ value: String(t.id), label: t.name }))]}
          />
          {at({ kind: "setting", field: "theme" }) && <p className="field-error">{at({ kind: "setting", field: "theme" })}</p>}
          <NumberField label="Minimum notice (hours)" value={draft.settings.min_notice_hours} onChange={(v) => setSettings({ min_notice_hours: v })} error={at({ kind: "setting", field: "min_notice_hours" })} />
          <NumberField label="Bookable ahead (days, 0 for no limit)" value={draft.settings.horizon_days} onChange={(v) => setSettings({ horizon_days: v })} error={at({ kind: "setting", field: "horizon_days" })} />
          <NumberField label="Changes possible until (hours before)" value={draft.settings.change_until_hours} onChange={(v) => setSettings({ change_until_hours: v })} error={at({ kind: "setting", field: "change_until_hours" })} />
          <TextAreaField
            label="Note after the deadline"
            rows={2}
            value={draft.settings.after_deadline_text ?? ""}
            onChange={(v) => setSettings({ after_deadline_text: v })}
            error={at({ kind: "setting", field: "after_deadline_text" })}
          />
          <Field label="Notification address" type="email" value={draft.settings.notify_email ?? ""} onChange={(v) => setSettings({ notify_email: v })} error={at({ kind: "setting", field: "notify_email" })} />
          <NumberField label="Delete bookings after (days, 0 never)" value={draft.settings.retention_days} onChange={(v) => setSettings({ retention_days: v })} error={at({ kind: "setting", field: "retention_days" })} />
          <CheckField label="People may change their form answers" checked={!!draft.settings.form_editable} onChange={(v) => setSettings({ form_editable: v || undefined })} />
        </Section>
        {/* Stays at the foot of the window while the page is long. */}
        <div className="save-bar">
          {dirty && <span className="badge badge-warn">Not saved</span>}
          <Button kind="primary" type="submit" busy={busy} disabled={!dirty}>
            Save
          </Button>
        </div>
      </Form>
      <FeedSection pageID={id} token={feed} onChange={setFeed} />
      {downloading && <DownloadCalendarDialog pageID={id} onClose={() => setDownloading(false)} />}
      {dateAction &&
        (dateAction.slot.cancelled ? (
          <ReopenDateDialog
            pageID={id}
            type={dateAction.type}
            slot={{ ...dateAction.slot, cancelled: dateAction.slot.cancelled }}
            onClose={() => setDateAction(null)}
            onDone={reload}
          />
        ) : (
          <CancelDateDialog pageID={id} type={dateAction.type} slot={dateAction.slot} onClose={() => setDateAction(null)} onDone={reload} />
        ))}
    </>
  );
}

function Section({ title, hint, children }: { title: string; hint?: string; children: ReactNode }) {
  return (
    <section className="booking-section" aria-label={title}>
      <h2>{title}</h2>
      {hint && <p className="field-hint">{hint}</p>}
      <div className="stack">{children}</div>
    </section>
  );
}

function NumberField({ label, value, onChange, error }: { label: string; value: number | undefined; onChange: (v: number | undefined) => void; error?: string }) {
  return <Field label={label} type="number" value={numberText(value)} onChange={(s) => onChange(textNumber(s))} error={error} />;
}

function TypeCards<T extends { uid: string }>({ types, onMove, render }: { types: T[]; onMove: (from: number, to: number) => void; render: (t: T, i: number) => ReactNode }) {
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));
  if (types.length === 0) return <p className="field-hint">No booking option yet. Add one with fixed dates or one from the weekly hours.</p>;
  return (
    <DndContext
      sensors={sensors}
      collisionDetection={closestCenter}
      onDragEnd={(e: DragEndEvent) => {
        if (!e.over || e.active.id === e.over.id) return;
        onMove(
          types.findIndex((t) => t.uid === e.active.id),
          types.findIndex((t) => t.uid === e.over!.id),
        );
      }}
    >
      <SortableContext items={types.map((t) => t.uid)} strategy={verticalListSortingStrategy}>
        <ol className="booking-types">
          {types.map((t, i) => (
            <SortableCard key={t.uid} id={t.uid} label={`Move option ${i + 1}`}>
              {render(t, i)}
            </SortableCard>
          ))}
        </ol>
      </SortableContext>
    </DndContext>
  );
}

function SortableCard({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  const { attributes, listeners, setNodeRef, transform, transition } = useSortable({ id });
  return (
    <li ref={setNodeRef} className="booking-type" style={{ transform: CSS.Transform.toString(transform), transition }}>
      <button type="button" className="drag-handle" aria-label={label} {...attributes} {...listeners}>
        ⠿
      </button>
      <div className="booking-type-body">{children}</div>
    </li>
  );
}

function TypeCard({
  t,
  index,
  error,
  formChoices,
  onChange,
  onDateAction,
  onRemove,
  slotError,
}: {
  t: BookingType;
  index: number;
  error?: string;
  /** A refusal that belongs to one of the option's dates. */
  slotError?: { slot: number; text: string };
  formChoices: { value: string; label: string }[];
  onChange: (t: Partial<BookingType>) => void;
  /** Cancels or reopens a saved date; absent while the page has unsaved changes. */
  onDateAction?: (slot: BookingSlot) => void;
  onRemove: () => void;
}) {
  const setSlot = (i: number, s: Partial<BookingSlot>) => onChange({ slots: t.slots.map((x, j) => (j === i ? { ...x, ...s } : x)) });
  const idBase = useId();
  // The inputs of a refused date carry the refusal, which stands right below them.
  const marked = (i: number) =>
    slotError?.slot === i ? { "aria-invalid": true, "aria-describedby": `${idBase}-date-${i}-error` } : {};
  return (
    <fieldset className="stack" aria-label={`Option ${index + 1}`}>
      <legend>{t.source === "availability" ? "Option from weekly hours" : "Option with fixed dates"}</legend>
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      <Field label="Name" value={t.name} onChange={(name) => onChange({ name })} />
      <TextAreaField label="Description" rows={2} value={t.description ?? ""} onChange={(description) => onChange({ description })} />
      <div className="booking-row">
        <NumberField label="Places per date" value={t.capacity} onChange={(capacity) => onChange({ capacity: capacity ?? 0 })} />
        <NumberField label="Places per booking" value={t.max_seats} onChange={(max_seats) => onChange({ max_seats })} />
      </div>
      <CheckField label="Show free places" checked={!!t.show_remaining} onChange={(show_remaining) => onChange({ show_remaining })} />
      <Field label="Meeting link" value={t.meeting_url ?? ""} onChange={(meeting_url) => onChange({ meeting_url })} hint="Given only to people who booked." />
      <SelectField label="Attached form" value={String(t.form ?? 0)} onChange={(v) => onChange({ form: Number(v) || undefined })} options={formChoices} hint="Forms published for scheduling only." />
      {t.source === "availability" ? (
        <div className="booking-row">
          <NumberField label="Duration (minutes)" value={t.duration} onChange={(duration) => onChange({ duration })} />
          <NumberField label="Interval (minutes)" value={t.interval} onChange={(interval) => onChange({ interval })} />
          <NumberField label="Buffer before" value={t.buffer_before} onChange={(buffer_before) => onChange({ buffer_before })} />
          <NumberField label="Buffer after" value={t.buffer_after} onChange={(buffer_after) => onChange({ buffer_after })} />
        </div>
      ) : (
        <table className="booking-dates">
          <caption className="sr-only">Dates of option {index + 1}</caption>
          <thead>
            <tr>
              <th scope="col">Day</th>
              <th scope="col">Start</th>
              <th scope="col">End</th>
              <th scope="col">Last day</th>
              <th scope="col">Series</th>
              <th scope="col">
                <span className="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {t.slots.map((s, i) => (
              <DateRow
                key={s.id ?? `n${i}`}
                cancelled={s.cancelled ? cancelledText(s.cancelled.at, s.cancelled.by, s.cancelled.reason) : undefined}
                error={slotError?.slot === i ? slotError.text : undefined}
                errorId={`${idBase}-date-${i}-error`}
              >
                <td data-label="Day">
                  <input className="input" type="date" aria-label="Day" {...marked(i)} value={s.date} onChange={(e) => setSlot(i, { date: e.target.value })} />
                </td>
                <td data-label="Start">
                  <input className="input" type="time" aria-label="Start" {...marked(i)} value={s.start ?? ""} onChange={(e) => setSlot(i, { start: e.target.value || undefined })} />
                </td>
                <td data-label="End">
                  <input className="input" type="time" aria-label="End" {...marked(i)} value={s.end ?? ""} onChange={(e) => setSlot(i, { end: e.target.value || undefined })} />
                </td>
                <td data-label="Last day">
                  <input className="input" type="date" aria-label="Last day" {...marked(i)} value={s.end_date ?? ""} onChange={(e) => setSlot(i, { end_date: e.target.value || undefined })} />
                </td>
                <td data-label="Series">
                  <input className="input mono" aria-label="Series" {...marked(i)} value={s.series ?? ""} onChange={(e) => setSlot(i, { series: e.target.value || undefined })} />
                </td>
                <td className="booking-date-actions">
                  {t.id && s.id && (
                    <Button
                      kind="ghost"
                      disabled={!onDateAction}
                      title={onDateAction ? undefined : "Save your changes first"}
                      onClick={() => onDateAction?.(s)}
                    >
                      {s.cancelled ? "Reopen" : "Cancel date"}
                    </Button>
                  )}
                  <Button kind="ghost" onClick={() => onChange({ slots: t.slots.filter((_, j) => j !== i) })}>
                    Remove
                  </Button>
                </td>
              </DateRow>
            ))}
          </tbody>
          <tfoot>
            <tr>
              <td colSpan={6}>
                <Button icon="plus" onClick={() => onChange({ slots: [...t.slots, { date: "" }] })}>
                  Date
                </Button>
              </td>
            </tr>
          </tfoot>
        </table>
      )}
      <Button kind="ghost" className="btn-danger-text" onClick={onRemove}>
        Remove option
      </Button>
    </fieldset>
  );
}

/** A row of a fixed date; a cancelled one is struck through with its mark in a row below. */
function DateRow({ cancelled, error, errorId, children }: { cancelled?: string; error?: string; errorId: string; children: ReactNode }) {
  return (
    <>
      <tr className={cancelled ? "is-cancelled" : undefined}>{children}</tr>
      {cancelled && (
        <tr className="booking-date-mark">
          <td colSpan={6}>{cancelled}</td>
        </tr>
      )}
      {error && (
        <tr className="booking-date-mark">
          <td colSpan={6}>
            <p className="field-error" id={errorId}>
              {error}
            </p>
          </td>
        </tr>
      )}
    </>
  );
}

function WindowsRow({ label, windows, error, onChange }: { label: string; windows: TimeWindow[]; error?: string; onChange: (w: TimeWindow[]) => void }) {
  const set = (i: number, w: Partial<TimeWindow>) => onChange(windows.map((x, j) => (j === i ? { ...x, ...w } : x)));
  return (
    <div className="booking-day" role="group" aria-label={label}>
      <span className="booking-day-name">{label}</span>
      <div className="booking-windows">
        {windows.length === 0 && <span className="field-hint">Closed</span>}
        {windows.map((w, i) => (
          <span key={i} className="booking-window">
            <input className="input" type="time" aria-label={`${label} window ${i + 1} from`} value={w.start} onChange={(e) => set(i, { start: e.target.value })} />
            –
            <input className="input" type="time" aria-label={`${label} window ${i + 1} to`} value={w.end} onChange={(e) => set(i, { end: e.target.value })} />
            <Button kind="ghost" aria-label={`Remove ${label} window ${i + 1}`} onClick={() => onChange(windows.filter((_, j) => j !== i))}>
              ×
            </Button>
          </span>
        ))}
        {windows.length < maxWindows && (
          <Button kind="ghost" icon="plus" aria-label={`Add a window on ${label}`} onClick={() => onChange([...windows, { start: "09:00", end: "12:00" }])}>
            Window
          </Button>
        )}
      </div>
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
