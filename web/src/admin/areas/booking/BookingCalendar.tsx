// The calendar pieces of the booking screens: a page's subscription feed
// (switched on and off, its address copied or renewed), the download of a
// page's dates for a period, and the link to one booking's calendar file.
// The feed and the download live outside the editor's form: their requests
// are their own, not part of saving the page.
import { useRef, useState } from "react";
import { ApiError, errorFromAnswer } from "../../api";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { ConfirmDialog, FormDialog } from "../../components/dialogs";
import { Button, CopyButton, ErrorNotice, Field } from "../../components/ui";
import { calendarFileName, calendarPeriod, feedAddress } from "./booking";

export function FeedSection({ pageID, token, onChange }: { pageID: number; token: string; onChange: (token: string) => void }) {
  const { api, toast } = useSession();
  const { busy, error, run } = useAction();
  const [renewing, setRenewing] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const on = token !== "";
  const send = async (enabled: boolean) => {
    const a = await api.post<{ feed_token: string }>(`/booking-pages/${pageID}/feed`, { enabled });
    onChange(a.feed_token);
  };
  return (
    <section className="booking-section" aria-labelledby="booking-feed-head">
      <h2 id="booking-feed-head">Calendar subscription</h2>
      <div className="stack">
        <button
          type="button"
          role="switch"
          className="booking-switch"
          aria-checked={on}
          disabled={busy}
          onClick={() =>
            void run(async () => {
              await send(!on);
              toast(on ? "Calendar subscription switched off; its address no longer works." : "Calendar subscription switched on.");
            })
          }
        >
          <span className="booking-switch-track" aria-hidden="true">
            <span className="booking-switch-thumb" />
          </span>
          <span>Subscribable calendar of this page's dates</span>
        </button>
        <ErrorNotice error={error} />
        {on && (
          <>
            <div className="booking-feed-row">
              <Field label="Subscription address" value={feedAddress(location.origin, token)} onChange={() => {}} readOnly mono inputRef={field} />
              <CopyButton text={feedAddress(location.origin, token)} field={() => field.current} />
            </div>
            <p className="field-hint">
              Add this address in your calendar program as a subscription (“From URL” or “Subscribe to calendar”), not as a one-off import: the program then
              fetches the dates again by itself. Anyone who has the address sees the dates, but not who booked them.
            </p>
            <div>
              <Button onClick={() => setRenewing(true)}>New address…</Button>
            </div>
          </>
        )}
      </div>
      {renewing && (
        <ConfirmDialog
          title="Make a new subscription address?"
          confirmLabel="Make new address"
          onClose={() => setRenewing(false)}
          onConfirm={async () => {
            await send(true);
            toast("New subscription address made; the old one no longer works.");
            setRenewing(false);
          }}
        >
          The current address stops working at once: calendars subscribed to it no longer receive the dates and must subscribe to the new address.
        </ConfirmDialog>
      )}
    </section>
  );
}

/** Saves a response's body under the name the server gave it. */
async function save(res: Response, fallback: string) {
  const blob = new Blob([await res.arrayBuffer()], { type: "text/calendar;charset=utf-8" });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = calendarFileName(res.headers.get("Content-Disposition"), fallback);
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

export function DownloadCalendarDialog({ pageID, onClose }: { pageID: number; onClose: () => void }) {
  const [period, setPeriod] = useState(() => calendarPeriod(new Date()));
  const { busy, error, run } = useAction();
  const range = error instanceof ApiError && error.code === "booking.calendarRange" ? error : null;
  const max = typeof range?.params?.max === "number" ? range.params.max : 732;
  const submit = () =>
    void run(async () => {
      const q = new URLSearchParams(period).toString();
      let res: Response;
      try {
        res = await fetch(`/api/v1/booking-pages/${pageID}/calendar.ics?${q}`, { credentials: "same-origin", cache: "no-store" });
      } catch (e) {
        throw new ApiError(0, "", e instanceof Error ? e.message : String(e));
      }
      if (!res.ok) throw errorFromAnswer(res.status, await res.text());
      await save(res, "calendar.ics");
      onClose();
    });
  return (
    <FormDialog title="Download calendar" onClose={onClose} onSubmit={submit} error={range ? null : error} busy={busy} submitLabel="Download">
      <p className="dialog-text">A calendar file with every date of this page from the first day to the last, both included, to import once.</p>
      <div className="booking-row">
        <Field label="From" type="date" value={period.from} onChange={(from) => setPeriod({ ...period, from })} invalid={!!range} data-autofocus />
        <Field
          label="To"
          type="date"
          value={period.to}
          onChange={(to) => setPeriod({ ...period, to })}
          error={range ? `Choose two days, the first not after the second and at most ${max} days apart.` : undefined}
        />
      </div>
    </FormDialog>
  );
}

/** The calendar file of one booking, as the server names it. */
export function BookingFileLink({ pageID, bookingID }: { pageID: number; bookingID: string }) {
  return (
    <a className="btn btn-secondary" href={`/api/v1/booking-pages/${pageID}/bookings/${bookingID}/event.ics`} download>
      <span className="btn-label">Calendar file</span>
    </a>
  );
}
