// The bookings of one booking page: a table with its five filters, booking
// for someone, and the detail of one booking with its form answers, its
// cancellation and its deletion.
import { useState } from "react";
import { useSession } from "../../context";
import { formatAuthor, formatTime } from "../../format";
import { href } from "../../route";
import { useLoad } from "../../useLoad";
import { ConfirmDialog } from "../../components/dialogs";
import { Button, CheckField, ErrorNotice, Field, PageHeader, SelectField } from "../../components/ui";
import { Table } from "../../components/Table";
import { BookingFileLink } from "./BookingCalendar";
import { BookForSomeoneDialog, CancelBookingDialog } from "./HostActions";
import { bookingsQuery, noFilters, whenText, type AdminBooking, type BookingFilters, type BookingPage } from "./booking";

interface Submission {
  id: string;
  form_id: number;
  data: Record<string, unknown>;
}

export function BookingList({ id }: { id: number }) {
  const { api } = useSession();
  const [filters, setFilters] = useState<BookingFilters>(noFilters);
  const [open, setOpen] = useState<string | null>(null);
  const [booking, setBooking] = useState(false);
  const { data: page, error: pageError } = useLoad(() => api.get<BookingPage>(`/booking-pages/${id}`), [api, id]);
  const query = bookingsQuery(filters);
  const { data: bookings, error, reload } = useLoad(
    () => api.get<AdminBooking[]>(`/booking-pages/${id}/bookings${query}`),
    [api, id, query],
  );
  const set = (f: Partial<BookingFilters>) => setFilters((old) => ({ ...old, ...f }));

  return (
    <>
      <PageHeader
        title={page ? `Bookings of “${page.name}”` : "Bookings"}
        description={<a href={href(`/booking/${id}`)}>Back to the booking page</a>}
        actions={
          <Button kind="primary" icon="plus" onClick={() => setBooking(true)} disabled={!page}>
            Book for someone
          </Button>
        }
      />
      {booking && page && <BookForSomeoneDialog pageID={id} lang={page.lang} onClose={() => setBooking(false)} onDone={reload} />}
      <ErrorNotice error={pageError ?? error} />
      <div className="booking-filters" role="group" aria-label="Filters">
        <SelectField
          label="Option"
          value={filters.type}
          onChange={(type) => set({ type })}
          options={[{ value: "", label: "All options" }, ...(page?.types ?? []).map((t) => ({ value: t.id ?? "", label: t.name }))]}
        />
        <Field label="Day" type="date" value={filters.date} onChange={(date) => set({ date })} />
        <Field label="Time" value={filters.time} onChange={(time) => set({ time })} placeholder="09:30 or allday" mono />
        <SelectField<"" | "0" | "1">
          label="Places"
          value={filters.full}
          onChange={(full) => set({ full })}
          options={[
            { value: "", label: "Any" },
            { value: "1", label: "Fully booked" },
            { value: "0", label: "Places left" },
          ]}
        />
        <CheckField label="Upcoming only" checked={filters.upcoming === "1"} onChange={(v) => set({ upcoming: v ? "1" : "" })} />
      </div>
      <Table
        label="Bookings"
        items={bookings}
        rowKey={(b) => b.id}
        empty="No booking matches."
        rowClass={(b) => (b.status === "cancelled" ? "is-cancelled" : undefined)}
        after={(b) => (open === b.id ? <Detail booking={b} pageID={id} onChanged={reload} /> : null)}
        columns={[
          {
            key: "when",
            header: "Date",
            cell: (b) => (
              <>
                <span className="cell-main">
                  <button type="button" className="booking-open" aria-expanded={open === b.id} onClick={() => setOpen(open === b.id ? null : b.id)}>
                    {whenText(b)}
                  </button>
                </span>
                <span className="cell-sub">{b.type_name || "Option removed"}</span>
              </>
            ),
          },
          {
            key: "who",
            header: "Booked by",
            cell: (b) => (
              <>
                <span className="cell-main">{b.name}</span>
                <span className="cell-sub">{b.email}</span>
              </>
            ),
          },
          { key: "seats", header: "Places", className: "num", cell: (b) => <>{Math.max(b.seats, 1)}</> },
          {
            key: "status",
            header: "Status",
            cell: (b) => (
              <>
                <span className={b.status === "cancelled" ? "badge badge-warn" : "badge"}>{b.status === "cancelled" ? "Cancelled" : "Booked"}</span>
                {b.full && <span className="cell-sub">Date full</span>}
              </>
            ),
          },
          { key: "delete", header: "Planned deletion", cell: (b) => <>{b.delete_at ? formatTime(b.delete_at) : "None"}</> },
        ]}
      />
    </>
  );
}

function Detail({ booking, pageID, onChanged }: { booking: AdminBooking; pageID: number; onChanged: () => Promise<void> }) {
  const { api, toast } = useSession();
  const [asking, setAsking] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const { data: sub, error } = useLoad(
    () => (booking.submission_id ? api.get<Submission>(`/submissions/${booking.submission_id}`) : Promise.resolve(null)),
    [api, booking.submission_id],
  );
  return (
    <div className="booking-detail">
      <dl>
        <dt>Booked</dt>
        <dd>
          {formatTime(booking.created_at)}
          {booking.created_by && ` by ${formatAuthor(booking.created_by)}`}
        </dd>
        {booking.sequence > 0 && (
          <>
            <dt>Moved</dt>
            <dd>{booking.sequence === 1 ? "once" : `${booking.sequence} times`}</dd>
          </>
        )}
        {booking.status === "cancelled" && (
          <>
            <dt>Cancelled</dt>
            <dd className="booking-cancelled-note">
              {booking.cancelled_at ? formatTime(booking.cancelled_at) : ""}
              {booking.cancelled_by ? ` by ${formatAuthor(booking.cancelled_by)}` : " by the person who booked"}
              {booking.cancel_reason && (
                <>
                  <br />
                  Reason: {booking.cancel_reason}
                </>
              )}
            </dd>
          </>
        )}
        <dt>Booking id</dt>
        <dd>
          <code>{booking.id}</code>
        </dd>
      </dl>
      {booking.submission_id && (
        <section aria-label="Form answers">
          <h3>Form answers</h3>
          <ErrorNotice error={error} />
          {sub && (
            <>
              <dl>
                {Object.entries(sub.data ?? {}).map(([k, v]) => (
                  <div key={k}>
                    <dt>{k}</dt>
                    <dd>{typeof v === "string" ? v : JSON.stringify(v)}</dd>
                  </div>
                ))}
              </dl>
              <a href={href(`/submissions/${sub.form_id}/${sub.id}`)}>Open the submission</a>
            </>
          )}
        </section>
      )}
      <div className="booking-detail-actions">
        <BookingFileLink pageID={pageID} bookingID={booking.id} />
        {booking.status === "booked" && <Button onClick={() => setCancelling(true)}>Cancel booking</Button>}
        <Button kind="ghost" className="btn-danger-text" onClick={() => setAsking(true)}>
          Delete booking
        </Button>
      </div>
      {asking && (
        <ConfirmDialog
          title="Delete this booking?"
          confirmLabel="Delete booking"
          onClose={() => setAsking(false)}
          onConfirm={async () => {
            await api.del(`/booking-pages/${pageID}/bookings/${booking.id}`);
            toast("Booking deleted.");
            setAsking(false);
            await onChanged();
          }}
        >
          The booking of {booking.name} on {whenText(booking)} is deleted{booking.submission_id ? " with its form answers" : ""}. Its place becomes free at
          once; nobody is told.
        </ConfirmDialog>
      )}
      {cancelling && <CancelBookingDialog pageID={pageID} booking={booking} onClose={() => setCancelling(false)} onDone={onChanged} />}
    </div>
  );
}
