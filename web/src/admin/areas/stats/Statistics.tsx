// The statistics area at "/statistics": the counts of all forms or of one, in a
// date range and under filters by version, device, website, source and
// campaign; per day as a chart, broken down by each dimension, and for one form
// its funnel of steps and fields. The filter lives in the address, so a view
// can be reloaded, bookmarked and linked to, and Back returns to the last one.
import { ApiError } from "../../api";
import { errorText } from "../../errors";
import type { Area } from "../../area";
import { href, routePath } from "../../route";
import { useSession } from "../../context";
import { useLoad } from "../../useLoad";
import { Button, ErrorNotice, PageHeader, SelectField, Spinner } from "../../components/ui";
import { NotFound } from "../../screens/Pending";
import { ScrollRegion } from "../../components/Table";
import type { FormListItem } from "../forms/forms";
import { DayChart } from "./DayChart";
import {
  dimensionChoices,
  dimensionFilter,
  dimensions,
  filterOf,
  funnelRows,
  isRangeRefusal,
  narrowed,
  percent,
  queryOf,
  shareText,
  statsPath,
  valueLabel,
  withDimension,
  type Dashboard,
  type Dimension,
  type StatFilter,
  type StatFormRow,
  type StatFunnel,
  type StatSums,
  type StatValue,
} from "./stats";
import { SchedulingStats } from "./Scheduling";
import { RangePicker, StatsTabs, useAddressFilter } from "./StatsBits";
import "./Stats.css";

export default function Statistics({ area }: { area: Area }) {
  const rest = routePath(location.hash).slice(area.path.length);
  if (rest === "") return <StatsDashboard area={area} />;
  if (rest === "/scheduling") return <SchedulingStats area={area} />;
  return <NotFound />;
}

/** Shows the statistics under another filter; the address keeps it. */
function go(f: StatFilter) {
  location.hash = href(statsPath(f));
}

const dimensionTitles: Record<Dimension, { label: string; title: string }> = {
  version: { label: "Version", title: "Versions" },
  device: { label: "Device", title: "Devices" },
  site: { label: "Website", title: "Websites" },
  source: { label: "Source", title: "Sources" },
  campaign: { label: "Campaign", title: "Campaigns" },
};

function StatsDashboard({ area }: { area: Area }) {
  const { api } = useSession();
  const filter = useAddressFilter(filterOf);
  const query = queryOf(filter);
  const stats = useLoad(() => api.get<Dashboard>(query === "" ? "/stats" : `/stats?${query}`), [api, query]);
  const forms = useLoad(() => api.get<FormListItem[]>("/forms"), [api]);
  const data = stats.error === null ? stats.data : null;
  const refused = isRangeRefusal(stats.error);
  const formGone = filter.form > 0 && stats.error instanceof ApiError && stats.error.code === "common.notFound";
  // The days the server used stand in the range fields when the address names none.
  const from = filter.from || stats.data?.from || "";
  const to = filter.to || stats.data?.to || "";

  return (
    <>
      <PageHeader title={area.label} description={area.description} />
      <StatsTabs current="forms" />
      <section className="card stats-filters" aria-label="Filters">
        <div className="stats-filter-row">
          <FormChoice filter={filter} forms={forms.data} />
          <RangePicker
            key={`${from}|${to}`}
            from={from}
            to={to}
            refusal={refused ? errorText(stats.error) : null}
            onApply={(a, b) => go({ ...filter, from: a, to: b })}
          />
        </div>
        <div className="stats-filter-row stats-dimensions">
          {dimensions
            .filter((d) => d !== "version" || filter.form > 0)
            .map((d) => (
              <SelectField<string>
                key={d}
                label={dimensionTitles[d].label}
                value={dimensionFilter(filter, d)}
                onChange={(v) => go(withDimension(filter, d, v))}
                options={dimensionChoices(d, stats.data?.options[d] ?? [], dimensionFilter(filter, d))}
              />
            ))}
          {narrowed(filter) && (
            <Button
              kind="ghost"
              className="stats-clear"
              onClick={() =>
                go({ ...filter, version: 0, device: "", site: "", source: "", campaign: "" })
              }
            >
              Clear filters
            </Button>
          )}
        </div>
      </section>
      {!refused && stats.error !== null && (
        <div className="page-notices">
          <ErrorNotice error={stats.error} />
          {formGone && (
            <div>
              <Button onClick={() => go({ ...filter, form: 0, version: 0 })}>Show all forms</Button>
            </div>
          )}
        </div>
      )}
      {data === null ? (
        stats.error === null && <Spinner label="Loading the statistics" />
      ) : (
        <div className={stats.loading ? "stats-results is-loading" : "stats-results"} aria-busy={stats.loading}>
          <Totals sums={data.totals} />
          <section className="card stats-section" aria-labelledby="stats-days">
            <h2 id="stats-days">Per day</h2>
            <DayChart days={data.days} />
          </section>
          {data.funnel && <FunnelCard funnel={data.funnel} />}
          {data.forms && <FormsCard rows={data.forms} filter={filter} />}
          <div className="stats-breakdowns">
            {dimensions
              .filter((d) => d !== "version" || filter.form > 0)
              .map((d) => (
                <BreakdownCard key={d} dim={d} values={data.breakdown[d]} />
              ))}
          </div>
        </div>
      )}
    </>
  );
}

/** The form whose numbers are shown, or all of them. */
function FormChoice({ filter, forms }: { filter: StatFilter; forms: FormListItem[] | null }) {
  const options = [{ value: "0", label: "All forms" }, ...(forms ?? []).map((f) => ({ value: String(f.id), label: f.name }))];
  if (filter.form > 0 && !options.some((o) => o.value === String(filter.form))) {
    options.push({ value: String(filter.form), label: `Form ${filter.form}` });
  }
  return (
    <div className="stats-form-choice">
      <SelectField<string>
        label="Form"
        value={String(filter.form)}
        // Versions belong to one form, so another form starts with all of its versions.
        onChange={(v) => go({ ...filter, form: Number(v), version: 0 })}
        options={options}
      />
    </div>
  );
}

/** The sums of the range, with the shares that tell how far visitors got. */
function Totals({ sums }: { sums: StatSums }) {
  const tiles = [
    { label: "Views", value: sums.views, note: "times a form was opened" },
    {
      label: "Starts",
      value: sums.starts,
      note: percent(sums.starts, sums.views) ? `${percent(sums.starts, sums.views)} of views` : "first answers entered",
    },
    {
      label: "Completions",
      value: sums.completes,
      note: percent(sums.completes, sums.starts)
        ? `${percent(sums.completes, sums.starts)} of starts`
        : "submissions sent",
    },
    { label: "Partial saves", value: sums.partials, note: "answers saved to finish later" },
  ];
  return (
    <dl className="stat-tiles">
      {tiles.map((t) => (
        <div className="stat-tile" key={t.label}>
          <dt>{t.label}</dt>
          <dd>
            <span className="stat-number">{t.value.toLocaleString("en")}</span>
            <span className="stat-note">{t.note}</span>
          </dd>
        </div>
      ))}
    </dl>
  );
}

/** How many visitors reached and passed each step of a version, and filled in each of its fields. */
function FunnelCard({ funnel }: { funnel: StatFunnel }) {
  const rows = funnelRows(funnel);
  return (
    <section className="card stats-section" aria-labelledby="stats-funnel">
      <div className="stats-head">
        <h2 id="stats-funnel">Funnel</h2>
        {funnel.version > 0 && <span className="badge">Steps of version {funnel.version}</span>}
      </div>
      {funnel.version === 0 ? (
        <p className="muted">The form has never been published, so no visitor has seen its steps yet.</p>
      ) : (
        <ScrollRegion label="Funnel table">
          <table className="table table-compact funnel">
            <thead>
              <tr>
                <th scope="col">Step or field</th>
                <th scope="col" className="num">
                  Reached
                </th>
                <th scope="col" className="num">
                  Passed
                </th>
                <th scope="col" className="num">
                  Filled in
                </th>
              </tr>
            </thead>
            <tbody>
              {rows.flatMap((s) => [
                <tr key={`step-${s.id}`} className="funnel-step">
                  <th scope="row">
                    <span className="cell-main">{s.label}</span>
                    <span className="funnel-bar" aria-hidden="true">
                      <span style={{ width: `${Math.round(s.bar * 100)}%` }} />
                    </span>
                  </th>
                  <td className="num">{s.reached.toLocaleString("en")}</td>
                  <td className="num">
                    {s.done.toLocaleString("en")}
                    {s.passed !== null && <span className="cell-sub"> ({shareText(s.passed)})</span>}
                  </td>
                  <td />
                </tr>,
                ...s.fields.map((f) => (
                  <tr key={`field-${s.id}-${f.id}`} className="funnel-field">
                    <th scope="row">{f.label}</th>
                    <td />
                    <td />
                    <td className="num">
                      {f.filled.toLocaleString("en")}
                      {f.share !== null && <span className="cell-sub"> ({shareText(f.share)})</span>}
                    </td>
                  </tr>
                )),
              ])}
            </tbody>
          </table>
        </ScrollRegion>
      )}
      {funnel.version > 0 && (
        <p className="field-hint stats-note">
          Shares are of the visitors who reached the step. Steps and fields keep their counts across versions as long as
          their ids stay the same.
        </p>
      )}
    </section>
  );
}

/** Every form with its sums under the filter; a form's name narrows the view to it. */
function FormsCard({ rows, filter }: { rows: StatFormRow[]; filter: StatFilter }) {
  return (
    <section className="card stats-section" aria-labelledby="stats-forms">
      <h2 id="stats-forms">Forms</h2>
      <ScrollRegion label="Forms table">
        <table className="table table-compact">
          <thead>
            <tr>
              <th scope="col">Form</th>
              <th scope="col" className="num">
                Views
              </th>
              <th scope="col" className="num">
                Starts
              </th>
              <th scope="col" className="num">
                Completions
              </th>
              <th scope="col" className="num">
                Partial saves
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 ? (
              <tr>
                <td colSpan={5} className="table-empty">
                  No forms yet.
                </td>
              </tr>
            ) : (
              rows.map((f) => (
                <tr key={f.id}>
                  <th scope="row">
                    <a className="cell-main" href={href(statsPath({ ...filter, form: f.id, version: 0 }))}>
                      {f.name}
                    </a>{" "}
                    <code className="cell-sub stats-key">{f.key}</code>
                  </th>
                  <td className="num">{f.views.toLocaleString("en")}</td>
                  <td className="num">{f.starts.toLocaleString("en")}</td>
                  <td className="num">
                    {f.completes.toLocaleString("en")}
                    {percent(f.completes, f.starts) && (
                      <span className="cell-sub"> {percent(f.completes, f.starts)} of starts</span>
                    )}
                  </td>
                  <td className="num">{f.partials.toLocaleString("en")}</td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      </ScrollRegion>
    </section>
  );
}

/** The counts by the values of one dimension, most views first. */
function BreakdownCard({ dim, values }: { dim: Dimension; values: StatValue[] }) {
  const id = `stats-by-${dim}`;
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
                Starts
              </th>
              <th scope="col" className="num">
                Completions
              </th>
            </tr>
          </thead>
          <tbody>
            {values.map((v) => (
              <tr key={v.value}>
                <th scope="row" className={v.value === "" ? "muted" : undefined}>
                  {valueLabel(dim, v.value)}
                </th>
                <td className="num">{v.views.toLocaleString("en")}</td>
                <td className="num">{v.starts.toLocaleString("en")}</td>
                <td className="num">{v.completes.toLocaleString("en")}</td>
              </tr>
            ))}
          </tbody>
          </table>
        </ScrollRegion>
      )}
    </section>
  );
}
