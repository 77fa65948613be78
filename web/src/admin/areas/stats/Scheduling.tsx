// The scheduling statistics at "/statistics/scheduling": views, bookings and
// votes of all date findings or booking pages or of one, in a date range and
// under filters by device, website, source and campaign; the funnel per day
// as a chart, the breakdowns, and for booking pages the weekday-and-hour heat
// map, the lead times and the occupancy of their fixed dates. The filter
// lives in the address like the form statistics' own.
import { ApiError } from "../../api";
import { errorText } from "../../errors";
import type { Area } from "../../area";
import { href } from "../../route";
import { useSession } from "../../context";
import { useLoad } from "../../useLoad";
import { Button, ErrorNotice, PageHeader, SelectField, Spinner } from "../../components/ui";
import { ScrollRegion } from "../../components/Table";
import { slotText } from "../polls/polls";
import { DayChart } from "./DayChart";
import { RangePicker, StatsTabs, useAddressFilter } from "./StatsBits";
import { isRangeRefusal, percent } from "./stats";
import {
  bookingFunnel,
  daySeries,
  heatLevel,
  heatSummary,
  leadLabel,
  schedChoices,
  schedDimensions,
  schedFilterOf,
  schedPath,
  schedQueryOf,
  schedValueLabel,
  totalTiles,
  weekdays,
  type OccType,
  type SchedDimension,
  type SchedFilter,
  type SchedKind,
  type SchedRef,
  type SchedReport,
  type SchedValue,
} from "./sched";
import "./Stats.css";

function go(f: SchedFilter) {
  location.hash = href(schedPath(f));
}

const dimensionTitles: Record<SchedDimension, { label: string; title: string }> = {
  device: { label: "Device", title: "Devices" },
  site: { label: "Website", title: "Websites" },
  source: { label: "Source", title: "Sources" },
  campaign: { label: "Campaign", title: "Campaigns" },
};

const kindWords: Record<SchedKind, { all: string; one: string; list: string }> = {
  booking: { all: "All booking pages", one: "Booking page", list: "/booking-pages" },
  poll: { all: "All date findings", one: "Date finding", list: "/polls" },
};

const noDimensions = { type: "", device: "", site: "", source: "", campaign: "" };

// The day table of the form statistics adds partial saves; this one adds nothing.
const noExtras: never[] = [];

export function SchedulingStats({ area }: { area: Area }) {
  const { api } = useSession();
  const filter = useAddressFilter(schedFilterOf);
  const query = schedQueryOf(filter);
  const report = useLoad(() => api.get<SchedReport>(`/stats/scheduling?${query}`), [api, query]);
  const objects = useLoad(
    () => api.get<{ id: number; name: string }[]>(kindWords[filter.kind].list),
    [api, filter.kind],
  );
  const data = report.error === null ? report.data : null;
  const refused = isRangeRefusal(report.error);
  const gone = filter.id > 0 && report.error instanceof ApiError && report.error.code === "common.notFound";
  const from = filter.from || report.data?.from || "";
  const to = filter.to || report.data?.to || "";
  const narrowed = schedDimensions.some((d) => filter[d] !== "") || filter.type !== "";

  const objectOptions = [
    { value: "0", label: kindWords[filter.kind].all },
    ...(objects.data ?? []).map((o) => ({ value: String(o.id), label: o.name })),
  ];
  if (filter.id > 0 && !objectOptions.some((o) => o.value === String(filter.id))) {
    objectOptions.push({ value: String(filter.id), label: `${kindWords[filter.kind].one} ${filter.id}` });
  }

  return (
    <>
      <PageHeader
        title={`${area.label}: scheduling`}
        description="Views, bookings and votes of booking pages and date findings."
      />
      <StatsTabs current="scheduling" />
      <section className="card stats-filters" aria-label="Filters">
        <div className="stats-filter-row">
          <div className="stats-form-choice">
            <SelectField<SchedKind>
              label="Kind"
              value={filter.kind}
              onChange={(v) => go({ ...filter, ...noDimensions, kind: v, id: 0 })}
              options={[
                { value: "booking", label: "Booking pages" },
                { value: "poll", label: "Date findings" },
              ]}
            />
            <SelectField<string>
              label={kindWords[filter.kind].one}
              value={String(filter.id)}
              onChange={(v) => go({ ...filter, id: Number(v), type: "" })}
              options={objectOptions}
            />
            {data?.types && data.types.length > 0 && (
              <SelectField<string>
                label="Option"
                value={filter.type}
                onChange={(v) => go({ ...filter, type: v })}
                options={[{ value: "", label: "All options" }, ...data.types.map((t) => ({ value: t.id, label: t.name }))]}
              />
            )}
          </div>
          <RangePicker
            key={`${from}|${to}`}
            from={from}
            to={to}
            refusal={refused ? errorText(report.error) : null}
            onApply={(a, b) => go({ ...filter, from: a, to: b })}
          />
        </div>
        <div className="stats-filter-row stats-dimensions">
          {schedDimensions.map((d) => (
            <SelectField<string>
              key={d}
              label={dimensionTitles[d].label}
              value={filter[d]}
              onChange={(v) => go({ ...filter, [d]: v })}
              options={schedChoices(d, report.data?.options[d] ?? [], filter[d])}
            />
          ))}
          {narrowed && (
            <Button kind="ghost" className="stats-clear" onClick={() => go({ ...filter, ...noDimensions })}>
              Clear filters
            </Button>
          )}
        </div>
      </section>
      {!refused && report.error !== null && (
        <div className="page-notices">
          <ErrorNotice error={report.error} />
          {gone && (
            <div>
              <Button onClick={() => go({ ...filter, ...noDimensions, id: 0 })}>{kindWords[filter.kind].all}</Button>
            </div>
          )}
        </div>
      )}
      {data === null ? (
        report.error === null && <Spinner label="Loading the statistics" />
      ) : (
        <div className={report.loading ? "stats-results is-loading" : "stats-results"} aria-busy={report.loading}>
          <dl className="stat-tiles">
            {totalTiles(filter.kind, data.totals).map((t) => (
              <div className="stat-tile" key={t.label}>
                <dt>{t.label}</dt>
                <dd>
                  <span className="stat-number">{t.value.toLocaleString("en")}</span>
                  <span className="stat-note">{t.note}</span>
                </dd>
              </div>
            ))}
          </dl>
          <section className="card stats-section" aria-labelledby="sched-days">
            <h2 id="sched-days">Per day</h2>
            <DayChart days={data.days} series={daySeries(filter.kind)} extras={noExtras} />
          </section>
          {filter.kind === "booking" && <FunnelCard totals={data.totals} />}
          {data.items && <ItemsCard kind={filter.kind} rows={data.items} filter={filter} />}
          {data.occupancy && <OccupancyCard types={data.occupancy} />}
          {data.heat && <HeatCard heat={data.heat} />}
          {data.lead && <LeadCard lead={data.lead} />}
          <div className="stats-breakdowns">
            {schedDimensions.map((d) => (
              <BreakdownCard key={d} dim={d} kind={filter.kind} values={data.breakdown[d]} />
            ))}
          </div>
        </div>
      )}
    </>
  );
}

/** How far visitors of booking pages got, step by step. */
function FunnelCard({ totals }: { totals: Record<string, number> }) {
  const steps = bookingFunnel(totals);
  const top = Math.max(0, ...steps.map((s) => s.value));
  return (
    <section className="card stats-section" aria-labelledby="sched-funnel">
      <h2 id="sched-funnel">Funnel</h2>
      <table className="table table-compact funnel">
        <thead>
          <tr>
            <th scope="col">Step</th>
            <th scope="col" className="num">
              Visitors
            </th>
            <th scope="col" className="num">
              Of views
            </th>
          </tr>
        </thead>
        <tbody>
          {steps.map((s) => (
            <tr key={s.label} className="funnel-step">
              <th scope="row">
                <span className="cell-main">{s.label}</span>
                <span className="funnel-bar" aria-hidden="true">
                  <span style={{ width: `${top > 0 ? Math.round((s.value / top) * 100) : 0}%` }} />
                </span>
              </th>
              <td className="num">{s.value.toLocaleString("en")}</td>
              <td className="num">{percent(s.value, steps[0].value) || "–"}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

/** Every date finding or booking page with its counts; a name narrows the view to it. */
function ItemsCard({ kind, rows, filter }: { kind: SchedKind; rows: SchedRef[]; filter: SchedFilter }) {
  const booking = kind === "booking";
  const heads = booking ? ["Views", "Bookings", "Places", "Cancellations"] : ["Views", "Votes", "With form"];
  return (
    <section className="card stats-section" aria-labelledby="sched-items">
      <h2 id="sched-items">{booking ? "Booking pages" : "Date findings"}</h2>
      <ScrollRegion label={booking ? "Booking pages table" : "Date findings table"}>
        <table className="table table-compact">
          <thead>
            <tr>
              <th scope="col">Name</th>
              {heads.map((h) => (
                <th scope="col" className="num" key={h}>
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 ? (
              <tr>
                <td colSpan={heads.length + 1} className="table-empty">
                  {booking ? "No booking pages yet." : "No date findings yet."}
                </td>
              </tr>
            ) : (
              rows.map((r) => {
                const cells = booking
                  ? [r.views, r.bookings ?? 0, r.seats ?? 0, r.cancelled ?? 0]
                  : [r.views, r.votes ?? 0, r.forms ?? 0];
                return (
                  <tr key={r.id}>
                    <th scope="row">
                      <a className="cell-main" href={href(schedPath({ ...filter, id: r.id, type: "" }))}>
                        {r.name}
                      </a>
                      {r.key && (
                        <>
                          {" "}
                          <code className="cell-sub stats-key">{r.key}</code>
                        </>
                      )}
                    </th>
                    {cells.map((n, i) => (
                      <td className="num" key={heads[i]}>
                        {n.toLocaleString("en")}
                      </td>
                    ))}
                  </tr>
                );
              })
            )}
          </tbody>
        </table>
      </ScrollRegion>
    </section>
  );
}

/** The booked places of each option's fixed dates from the first day of the range on. */
function OccupancyCard({ types }: { types: OccType[] }) {
  return (
    <section className="card stats-section" aria-labelledby="sched-occupancy">
      <h2 id="sched-occupancy">Occupancy</h2>
      {types.length === 0 ? (
        <p className="muted">The booking page has no options.</p>
      ) : (
        types.map((t) => (
          <div key={t.id} className="stats-occ">
            <h3>
              {t.name}{" "}
              <span className="cell-sub">
                {t.bookings.toLocaleString("en")} booking{t.bookings === 1 ? "" : "s"}
                {t.source === "fixed" && ` · ${t.taken.toLocaleString("en")} of ${t.offered.toLocaleString("en")} places taken`}
              </span>
            </h3>
            {t.source === "availability" ? (
              <p className="muted">Dates come from the weekly hours, so only bookings are counted.</p>
            ) : t.slots.length === 0 ? (
              <p className="muted">No dates from the first day of the range on.</p>
            ) : (
              <ScrollRegion label={`Dates of ${t.name}`}>
                <table className="table table-compact">
                  <thead>
                    <tr>
                      <th scope="col">Date</th>
                      <th scope="col" className="num">
                        Taken
                      </th>
                      <th scope="col" className="num">
                        Capacity
                      </th>
                    </tr>
                  </thead>
                  <tbody>
                    {t.slots.map((s) => (
                      <tr key={s.id}>
                        <th scope="row">
                          <span className={s.cancelled ? "occ-cancelled" : undefined}>{slotText(s)}</span>
                          {s.cancelled && <span className="badge">cancelled</span>}
                        </th>
                        <td className="num">{s.taken.toLocaleString("en")}</td>
                        <td className="num">{s.capacity > 0 ? s.capacity.toLocaleString("en") : "–"}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </ScrollRegion>
            )}
          </div>
        ))
      )}
    </section>
  );
}

/** Bookings by the weekday and hour of their start, in the page's zone, from Sunday on. */
function HeatCard({ heat }: { heat: number[][] }) {
  const max = Math.max(0, ...heat.flat());
  const summary = heatSummary(heat);
  return (
    <section className="card stats-section" aria-labelledby="sched-heat">
      <h2 id="sched-heat">Weekday and hour</h2>
      {max === 0 ? (
        <p className="muted">No booking with a start time in the range.</p>
      ) : (
        <>
          <p className="field-hint">{summary}</p>
          <ScrollRegion label="Bookings by weekday and hour" focusable>
            <table className="heat">
              <thead>
                <tr>
                  <td />
                  {heat[0].map((_, h) => (
                    <th scope="col" key={h}>
                      {String(h).padStart(2, "0")}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {heat.map((hours, d) => (
                  <tr key={weekdays[d]}>
                    <th scope="row">{weekdays[d].slice(0, 3)}</th>
                    {hours.map((n, h) => (
                      <td key={h} className={`heat-${heatLevel(n, max)}`}>
                        {n > 0 ? n.toLocaleString("en") : ""}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </ScrollRegion>
        </>
      )}
    </section>
  );
}

/** How long ahead bookings were made. */
function LeadCard({ lead }: { lead: { bucket: string; n: number }[] }) {
  const max = Math.max(0, ...lead.map((l) => l.n));
  return (
    <section className="card stats-section" aria-labelledby="sched-lead">
      <h2 id="sched-lead">Lead time</h2>
      {max === 0 ? (
        <p className="muted">No bookings in the range.</p>
      ) : (
        <dl className="lead-bars">
          {lead.map((l) => (
            <div key={l.bucket} style={{ display: "contents" }}>
              <dt>{leadLabel(l.bucket)}</dt>
              <dd>
                <span className="lead-bar-track" aria-hidden="true">
                  <span className="lead-bar" style={{ width: `${Math.round((l.n / max) * 100)}%` }} />
                </span>
                <span className="num">{l.n.toLocaleString("en")}</span>
              </dd>
            </div>
          ))}
        </dl>
      )}
    </section>
  );
}

function BreakdownCard({ dim, kind, values }: { dim: SchedDimension; kind: SchedKind; values: SchedValue[] }) {
  const id = `sched-by-${dim}`;
  const second = kind === "booking" ? "Bookings" : "Votes";
  return (
    <section className="card stats-breakdown" aria-labelledby={id}>
      <h2 id={id}>{dimensionTitles[dim].title}</h2>
      {values.length === 0 ? (
        <p className="muted">Nothing counted.</p>
      ) : (
        <ScrollRegion label={`${dimensionTitles[dim].title} table`}>
          <table className="table table-compact">
          <thead>
            <tr>
              <th scope="col">{dimensionTitles[dim].label}</th>
              <th scope="col" className="num">
                Views
              </th>
              <th scope="col" className="num">
                {second}
              </th>
            </tr>
          </thead>
          <tbody>
            {values.map((v) => (
              <tr key={v.value}>
                <th scope="row" className={v.value === "" ? "muted" : undefined}>
                  {schedValueLabel(dim, v.value)}
                </th>
                <td className="num">{v.views.toLocaleString("en")}</td>
                <td className="num">{((kind === "booking" ? v.bookings : v.votes) ?? 0).toLocaleString("en")}</td>
              </tr>
            ))}
          </tbody>
          </table>
        </ScrollRegion>
      )}
    </section>
  );
}
