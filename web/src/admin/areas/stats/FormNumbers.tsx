// A form's own numbers on its page: its views, starts, completions and partial
// saves of the last days, per day, with a way into the whole statistics of it.
import { useState } from "react";
import { useSession } from "../../context";
import { href } from "../../route";
import { useLoad } from "../../useLoad";
import { ErrorNotice, SelectField, Spinner } from "../../components/ui";
import { DayChart } from "./DayChart";
import { count, statsPath, noFilter, type FormStatsAnswer } from "./stats";
import "./Stats.css";

const periods = [7, 30, 90, 365];

export function FormNumbers({ id, published }: { id: number; published: boolean }) {
  const { api } = useSession();
  const [days, setDays] = useState(30);
  const { data, error, loading } = useLoad(
    () => api.get<FormStatsAnswer>(`/forms/${id}/stats?days=${days}`),
    [api, id, days],
  );
  const shown = error === null ? data : null;
  const first = shown?.days[0]?.day ?? "";
  const last = shown?.days[shown.days.length - 1]?.day ?? "";

  return (
    <section className="card form-section form-numbers" aria-labelledby="form-numbers">
      <div className="stats-head">
        <h2 id="form-numbers">Numbers</h2>
        <div className="form-numbers-tools">
          <SelectField<string>
            label="Period"
            value={String(days)}
            onChange={(v) => setDays(Number(v))}
            options={periods.map((n) => ({ value: String(n), label: `Last ${n} days` }))}
          />
          <a
            className="btn btn-secondary"
            href={href(statsPath({ ...noFilter, form: id, from: first, to: last }))}
          >
            <span className="btn-label">Funnel and breakdowns</span>
          </a>
        </div>
      </div>
      {!published && (
        <p className="muted">Visitors can only be counted once the form is published.</p>
      )}
      <ErrorNotice error={error} />
      {shown === null ? (
        error === null && <Spinner label="Loading the numbers" />
      ) : (
        <div className={loading ? "stats-results is-loading" : "stats-results"} aria-busy={loading}>
          <p className="form-numbers-total">
            In these {shown.days.length} days: {count(shown.total.views, "view", "views")},{" "}
            {count(shown.total.starts, "start", "starts")}, {count(shown.total.completes, "completion", "completions")}{" "}
            and {count(shown.total.partials, "partial save", "partial saves")}.
          </p>
          <DayChart days={shown.days} height={200} />
        </div>
      )}
    </section>
  );
}
