// The booking area: the list of booking pages at "/booking" with the deletion
// log, one page's editor at "/booking/{id}", and its bookings at
// "/booking/{id}/bookings".
import { useState } from "react";
import type { Area } from "../../area";
import { useSession } from "../../context";
import { formatAgo, formatAuthor, formatTime } from "../../format";
import { href, routePath } from "../../route";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { FormDialog } from "../../components/dialogs";
import { ConfirmDialog } from "../../components/dialogs";
import { Button, ErrorNotice, Field, PageHeader } from "../../components/ui";
import { Table } from "../../components/Table";
import { errorText } from "../../errors";
import { NotFound } from "../../screens/Pending";
import { browserZone, deleteText, type AdminBooking, type BookingDeletion, type BookingPage } from "./booking";
import { BookingEditor } from "./BookingEditor";
import { BookingList } from "./BookingList";
import "./Booking.css";

export default function Booking({ area }: { area: Area }) {
  // The shell opens a new view for each address.
  const rest = routePath(location.hash).slice(area.path.length);
  if (rest === "") return <Pages />;
  const m = /^\/([1-9]\d{0,15})(\/bookings)?$/.exec(rest);
  if (!m) return <NotFound />;
  return m[2] ? <BookingList id={Number(m[1])} /> : <BookingEditor id={Number(m[1])} />;
}

function openPage(id: number) {
  location.hash = href(`/booking/${id}`);
}

function Pages() {
  const { api } = useSession();
  const { data: pages, error: loadError, reload } = useLoad(() => api.get<BookingPage[]>("/booking-pages"), [api]);
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState<BookingPage | null>(null);

  return (
    <>
      <PageHeader
        title="Booking pages"
        description="Each page offers booking options with fixed dates or weekly hours at its own public address."
        actions={
          <Button kind="primary" icon="plus" onClick={() => setCreating(true)}>
            New booking page
          </Button>
        }
      />
      <ErrorNotice error={loadError} />
      <Table
        label="Booking pages"
        items={pages}
        rowKey={(p) => p.id}
        placeholders={2}
        empty={
          <div className="booking-empty">
            <p>No booking pages yet. Create one, add a booking option with its dates or weekly hours, and share its address.</p>
            <Button kind="primary" icon="plus" onClick={() => setCreating(true)}>
              Create a booking page
            </Button>
          </div>
        }
        columns={[
          {
            key: "name",
            header: "Name",
            cell: (p) => (
              <>
                <a className="cell-main" href={href(`/booking/${p.id}`)}>
                  {p.name}
                </a>
                <a className="cell-sub" href={`${location.origin}/b/${p.key}`} target="_blank" rel="noopener">
                  <code>/b/{p.key}</code>
                </a>
              </>
            ),
          },
          { key: "types", header: "Options", className: "num", cell: (p) => <>{p.types.length}</> },
          {
            key: "bookings",
            header: "Upcoming bookings",
            className: "num",
            cell: (p) => <a href={href(`/booking/${p.id}/bookings`)}>{p.bookings}</a>,
          },
          {
            key: "updated",
            header: "Last change",
            cell: (p) => (
              <>
                <span title={formatTime(Math.floor(p.updated_at / 1000))}>{formatAgo(Math.floor(p.updated_at / 1000))}</span>
                {p.updated_by && <span className="cell-sub">by {formatAuthor(p.updated_by)}</span>}
              </>
            ),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (p) => (
              <Button kind="ghost" className="btn-danger-text" onClick={() => setDeleting(p)}>
                Delete
              </Button>
            ),
          },
        ]}
      />
      <Deletions />
      {creating && <CreateDialog onClose={() => setCreating(false)} />}
      {deleting && <DeletePageDialog page={deleting} onClose={() => setDeleting(null)} onDone={reload} />}
    </>
  );
}

function CreateDialog({ onClose }: { onClose: () => void }) {
  const { api, toast } = useSession();
  const [name, setName] = useState("");
  const { busy, error, run } = useAction();
  const submit = () =>
    void run(async () => {
      const p = await api.post<BookingPage>("/booking-pages", { name, timezone: browserZone() });
      toast(`Booking page “${p.name}” created.`);
      onClose();
      openPage(p.id);
    });
  return (
    <FormDialog title="New booking page" onClose={onClose} onSubmit={submit} error={null} busy={busy} submitLabel="Create">
      <Field
        label="Name"
        value={name}
        onChange={setName}
        autoComplete="off"
        data-autofocus
        error={error ? errorText(error) : undefined}
        hint="The heading of the public page. Its address is made from it and can be changed later."
      />
    </FormDialog>
  );
}

function DeletePageDialog({ page, onClose, onDone }: { page: BookingPage; onClose: () => void; onDone: () => Promise<void> }) {
  const { api, toast } = useSession();
  const { data: bookings } = useLoad(() => api.get<AdminBooking[]>(`/booking-pages/${page.id}/bookings`), [api, page.id]);
  const total = bookings?.length ?? 0;
  const answered = bookings?.filter((b) => b.submission_id !== "").length ?? 0;
  return (
    <ConfirmDialog
      title={`Delete “${page.name}”?`}
      confirmLabel="Delete booking page"
      onClose={onClose}
      onConfirm={async () => {
        await api.del(`/booking-pages/${page.id}`);
        toast(`Booking page “${page.name}” deleted.`);
        onClose();
        await onDone();
      }}
    >
      {bookings === null ? "Counting its bookings…" : deleteText(page, total, answered)}
    </ConfirmDialog>
  );
}

function Deletions() {
  const { api } = useSession();
  const { data: rows, error } = useLoad(() => api.get<BookingDeletion[]>("/booking-pages/deletions"), [api]);
  return (
    // The table below is the named region; the section only groups it with its heading.
    <section className="booking-log">
      <h2 id="booking-log-head">Deleted bookings</h2>
      <p className="field-hint">The latest 200 deletions, kept for a year, without anything personal.</p>
      <ErrorNotice error={error} />
      <Table
        label="Deleted bookings"
        items={rows}
        rowKey={(d) => `${d.deleted_at}-${d.page_id}-${d.booked_at}-${d.reason}`}
        empty="No booking has been deleted yet."
        columns={[
          { key: "deleted", header: "Deleted", cell: (d) => <span title={formatTime(d.deleted_at)}>{formatAgo(d.deleted_at)}</span> },
          { key: "page", header: "Booking page", cell: (d) => <>{d.name}</> },
          { key: "booked", header: "Booked", cell: (d) => <>{formatTime(d.booked_at)}</> },
          { key: "seats", header: "Places", className: "num", cell: (d) => <>{d.seats}</> },
          {
            key: "reason",
            header: "Why",
            cell: (d) => <>{d.reason === "retention" ? "Retention" : `By hand${d.deleted_by ? ` (${formatAuthor(d.deleted_by)})` : ""}`}</>,
          },
        ]}
      />
    </section>
  );
}
