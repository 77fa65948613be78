// What the host does in someone else's name: book a date for a person (after a
// phone call, say) from the offer as administrators see it, cancel one booking
// with a reason, and cancel or reopen fixed dates of the page editor.
import { useId, useState } from "react";
import { useSession } from "../../context";
import { errorCode, errorText } from "../../errors";
import { useShowInvalid } from "../../invalid";
import { formatAuthor, formatTime } from "../../format";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { FormDialog } from "../../components/dialogs";
import { CheckField, ChoiceField, Field, SelectField, TextAreaField } from "../../components/ui";
import {
  cancelTargets,
  maxReason,
  offerLabel,
  reasonLength,
  whenText,
  type AdminBooking,
  type BookingSlot,
  type BookingType,
  type CancelScope,
  type SlotMark,
  type TypeOffer,
} from "./booking";
import { languageChoices, type Lang } from "../../../texts/index";

const languages = languageChoices;

/** The reason of a cancellation with the characters left of its 500. */
function ReasonField({ value, onChange, hint }: { value: string; onChange: (v: string) => void; hint: string }) {
  const used = reasonLength(value);
  const over = used > maxReason;
  return (
    <>
      <TextAreaField
        label="Reason (optional)"
        rows={3}
        value={value}
        onChange={onChange}
        hint={hint}
        error={over ? `At most ${maxReason} characters.` : undefined}
      />
      <p className={over ? "reason-count is-over" : "reason-count"} aria-live="polite">
        {used} / {maxReason} characters
      </p>
    </>
  );
}

/** A mark or a cancellation as one line: when, by whom and why. */
export function cancelledText(at: number, by?: string, reason?: string): string {
  return `Cancelled ${formatTime(at)}${by ? ` by ${formatAuthor(by)}` : ""}${reason ? ` – “${reason}”` : ""}`;
}

export function BookForSomeoneDialog({ pageID, lang, onClose, onDone }: { pageID: number; lang: string; onClose: () => void; onDone: () => Promise<void> }) {
  const { api, toast } = useSession();
  const { data: offer, error: loadError } = useLoad(() => api.get<TypeOffer[]>(`/booking-pages/${pageID}/offer`), [api, pageID]);
  const [type, setType] = useState("");
  const [slot, setSlot] = useState("");
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [seats, setSeats] = useState("1");
  const [mailLang, setMailLang] = useState<Lang>((languages.some((l) => l.value === lang) ? lang : "en") as Lang);
  const [notify, setNotify] = useState(true);
  const { busy, error, run } = useAction();
  const dateID = useId();

  const withDates = (offer ?? []).filter((t) => t.slots.length > 0);
  const chosenType = withDates.find((t) => t.id === type) ?? withDates[0];
  const dates = chosenType?.slots ?? [];
  const chosen = dates.find((s) => s.id === slot);

  // A refusal that names one field stands beside it; the others at the top.
  const code = errorCode(error);
  const fieldOf: Record<string, "slot" | "name" | "email" | "seats"> = {
    "booking.slotUnknown": "slot",
    "booking.slotTaken": "slot",
    "booking.alreadyBooked": "slot",
    "booking.tooLate": "slot",
    "booking.cancelled": "slot",
    "booking.nameRequired": "name",
    "booking.nameTooLong": "name",
    "booking.emailRequired": "email",
    "booking.emailInvalid": "email",
    "booking.notEnoughSeats": "seats",
    "booking.tooManySeats": "seats",
  };
  const at = (f: "slot" | "name" | "email" | "seats") => (fieldOf[code] === f ? errorText(error) : undefined);
  useShowInvalid(error, () => document.querySelector('[role="dialog"]'));

  const submit = () =>
    void run(async () => {
      const b = await api.post<AdminBooking>(`/booking-pages/${pageID}/bookings`, {
        type: chosenType?.id ?? "",
        slot,
        name,
        email,
        seats: Number(seats) || 1,
        lang: mailLang,
        notify,
      });
      toast(`Booked ${whenText(b)} for ${b.name}.`);
      onClose();
      await onDone();
    });

  return (
    <FormDialog title="Book for someone" onClose={onClose} onSubmit={submit} error={(fieldOf[code] ? null : error) ?? loadError} busy={busy} submitLabel="Book">
      {offer && withDates.length === 0 && <p className="field-hint">No option has a date that can still be booked.</p>}
      {withDates.length > 1 && (
        <SelectField
          label="Option"
          value={chosenType?.id ?? ""}
          onChange={(v) => {
            setType(v);
            setSlot("");
          }}
          options={withDates.map((t) => ({ value: t.id, label: t.name }))}
        />
      )}
      <div className="field">
        <label htmlFor={dateID}>Date</label>
        <select
          id={dateID}
          className="input select"
          value={slot}
          onChange={(e) => setSlot(e.target.value)}
          required
          aria-invalid={at("slot") ? true : undefined}
          aria-describedby={at("slot") ? `${dateID}-error ${dateID}-hint` : `${dateID}-hint`}
        >
          <option value="">Choose a date</option>
          {dates.map((s) => (
            <option key={s.id} value={s.id} disabled={!s.available}>
              {offerLabel(s)}
            </option>
          ))}
        </select>
        {at("slot") && (
          <p className="field-error" id={`${dateID}-error`}>
            {at("slot")}
          </p>
        )}
        <p className="field-hint" id={`${dateID}-hint`}>
          Without the minimum notice and the booking horizon; dates that have begun are not offered.
        </p>
      </div>
      <Field label="Name" value={name} onChange={setName} autoComplete="off" required error={at("name")} />
      <Field label="E-mail address" type="email" value={email} onChange={setEmail} autoComplete="off" required error={at("email")} />
      {chosen?.seats !== undefined && chosen.seats > 1 && (
        <Field label="Places" type="number" min={1} max={chosen.seats} value={seats} onChange={setSeats} hint={`At most ${chosen.seats} on this date.`} error={at("seats")} />
      )}
      <SelectField<Lang> label="Language of the mails" value={mailLang} onChange={setMailLang} options={languages} />
      <CheckField label="Send the confirmation to this person" checked={notify} onChange={setNotify} hint="The page's notification address is told either way." />
    </FormDialog>
  );
}

export function CancelBookingDialog({ pageID, booking, onClose, onDone }: { pageID: number; booking: AdminBooking; onClose: () => void; onDone: () => Promise<void> }) {
  const { api, toast } = useSession();
  const [reason, setReason] = useState("");
  const [notify, setNotify] = useState(true);
  const { busy, error, run } = useAction();
  const submit = () =>
    void run(async () => {
      if (reasonLength(reason) > maxReason) return;
      await api.post(`/booking-pages/${pageID}/bookings/${booking.id}/cancel`, { reason, notify });
      toast("Booking cancelled.");
      onClose();
      await onDone();
    });
  return (
    <FormDialog title="Cancel this booking?" onClose={onClose} onSubmit={submit} error={error} busy={busy} submitLabel="Cancel booking" keepLabel="Keep booking">
      <p>
        The booking of {booking.name} on {whenText(booking)} is cancelled and its place becomes free.
      </p>
      <ReasonField value={reason} onChange={setReason} hint="Goes into the mail to the person." />
      <CheckField label="Tell the person by e-mail" checked={notify} onChange={setNotify} hint="The page's notification address is told either way." />
    </FormDialog>
  );
}

/** A fixed date as the editor lists it for cancelling. */
function dateText(s: BookingSlot): string {
  return whenText({ date: s.date, start: s.start ?? "", end: s.end ?? "", end_date: s.end_date });
}

export function CancelDateDialog({
  pageID,
  type,
  slot,
  onClose,
  onDone,
}: {
  pageID: number;
  type: BookingType;
  slot: BookingSlot;
  onClose: () => void;
  onDone: () => Promise<void>;
}) {
  const { api, toast } = useSession();
  const { data: bookings } = useLoad(() => api.get<AdminBooking[]>(`/booking-pages/${pageID}/bookings?type=${encodeURIComponent(type.id ?? "")}`), [api, pageID, type.id]);
  const [scope, setScope] = useState<CancelScope>("one");
  const [reason, setReason] = useState("");
  const [notify, setNotify] = useState(true);
  const { busy, error, run } = useAction();

  const targets = cancelTargets(type.slots, scope, slot);
  const covered = type.slots.filter((s) => s.id && targets.includes(s.id) && !s.cancelled);
  const hit = (bookings ?? []).filter((b) => b.status === "booked" && targets.includes(b.slot_id));

  const submit = () =>
    void run(async () => {
      if (reasonLength(reason) > maxReason) return;
      const r = await api.post<{ slots: number; bookings: number }>(`/booking-pages/${pageID}/slots/cancel`, { type: type.id, slot: slot.id, scope, reason, notify });
      toast(`${r.slots === 1 ? "1 date" : `${r.slots} dates`} cancelled, ${r.bookings === 1 ? "1 booking" : `${r.bookings} bookings`} with them.`);
      onClose();
      await onDone();
    });

  return (
    <FormDialog title={`Cancel the date ${dateText(slot)}?`} onClose={onClose} onSubmit={submit} error={error} busy={busy} submitLabel="Cancel date" keepLabel="Keep date">
      {slot.series && (
        <ChoiceField<CancelScope>
          legend="Which dates"
          value={scope}
          onChange={setScope}
          options={[
            { value: "one", label: "This date only", hint: "The other dates of the series stay." },
            { value: "following", label: "This and the following dates", hint: "Every later date of the series, by date and time." },
            { value: "series", label: "The whole series", hint: "Every date of the series, earlier ones too." },
          ]}
        />
      )}
      <div className="cancel-cover" aria-live="polite">
        <p>
          {covered.length === 0 ? "These dates are already cancelled." : covered.length === 1 ? "1 date is cancelled:" : `${covered.length} dates are cancelled:`}
        </p>
        {covered.length > 0 && (
          <ul>
            {covered.map((s) => (
              <li key={s.id}>{dateText(s)}</li>
            ))}
          </ul>
        )}
        <p>
          {bookings === null
            ? "Counting their bookings…"
            : hit.length === 0
              ? "No booking is cancelled with them."
              : `${hit.length === 1 ? "1 booking is" : `${hit.length} bookings are`} cancelled with them.`}
        </p>
      </div>
      <ReasonField value={reason} onChange={setReason} hint="Kept with the date and put into the mails." />
      <CheckField label="Tell the people who booked by e-mail" checked={notify} onChange={setNotify} hint="The page's notification address is told either way." />
    </FormDialog>
  );
}

export function ReopenDateDialog({
  pageID,
  type,
  slot,
  onClose,
  onDone,
}: {
  pageID: number;
  type: BookingType;
  slot: BookingSlot & { cancelled: SlotMark };
  onClose: () => void;
  onDone: () => Promise<void>;
}) {
  const { api, toast } = useSession();
  const { busy, error, run } = useAction();
  const submit = () =>
    void run(async () => {
      await api.post(`/booking-pages/${pageID}/slots/reopen`, { type: type.id, slot: slot.id, scope: "one" });
      toast("Date reopened.");
      onClose();
      await onDone();
    });
  return (
    <FormDialog title={`Reopen the date ${dateText(slot)}?`} onClose={onClose} onSubmit={submit} error={error} busy={busy} submitLabel="Reopen">
      <p>{cancelledText(slot.cancelled.at, slot.cancelled.by, slot.cancelled.reason)}.</p>
      <p>The date can be booked again. The bookings cancelled with it stay cancelled.</p>
    </FormDialog>
  );
}
