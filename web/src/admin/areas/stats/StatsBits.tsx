// Pieces that both statistics screens show: the links between them and the
// picker of a date range.
import { useEffect, useState } from "react";
import { href } from "../../route";
import { Button, Field, Form } from "../../components/ui";
import { checkRange, hashQuery, lastDays, rangePresets, type RangeProblem } from "./stats";
import { schedBase } from "./sched";

/** The filter a screen reads from the address (`read` turns its query into
 * the filter), followed through Back and Forward and links within the area. */
export function useAddressFilter<F>(read: (query: string) => F): F {
  const [filter, setFilter] = useState(() => read(hashQuery(location.hash)));
  useEffect(() => {
    const onChange = () => setFilter(read(hashQuery(location.hash)));
    window.addEventListener("hashchange", onChange);
    return () => window.removeEventListener("hashchange", onChange);
  }, [read]);
  return filter;
}

/** The two kinds of statistics the area shows, as links between its screens. */
export function StatsTabs({ current }: { current: "forms" | "scheduling" }) {
  return (
    <nav className="stats-tabs" aria-label="Statistics">
      <a
        className={current === "forms" ? "btn btn-secondary" : "btn btn-ghost"}
        href={href("/statistics")}
        aria-current={current === "forms" ? "page" : undefined}
      >
        Forms
      </a>
      <a
        className={current === "scheduling" ? "btn btn-secondary" : "btn btn-ghost"}
        href={href(schedBase)}
        aria-current={current === "scheduling" ? "page" : undefined}
      >
        Scheduling
      </a>
    </nav>
  );
}

/**
 * The first and the last day, with a few ranges up to today one click away.
 * A range is checked before it is sent; the server's refusal of a range that
 * came another way (an address typed or bookmarked) shows in the same place.
 */
export function RangePicker({
  from,
  to,
  refusal,
  onApply,
}: {
  from: string;
  to: string;
  refusal: string | null;
  onApply: (from: string, to: string) => void;
}) {
  const [a, setA] = useState(from);
  const [b, setB] = useState(to);
  const [problem, setProblem] = useState<RangeProblem | null>(null);
  const apply = (x: string, y: string) => {
    const p = checkRange(x, y);
    setProblem(p);
    if (p === null) onApply(x, y);
  };
  const today = new Date();
  return (
    <Form className="stats-range" onSubmit={() => apply(a, b)}>
      <fieldset className="stats-range-set">
        <legend>Date range</legend>
        <div className="stats-range-fields">
          <Field
            label="From"
            type="date"
            value={a}
            onChange={setA}
            invalid={refusal !== null}
            error={problem?.field === "from" ? problem.text : undefined}
          />
          <Field
            label="To"
            type="date"
            value={b}
            onChange={setB}
            invalid={refusal !== null}
            error={problem?.field === "to" ? problem.text : undefined}
          />
          <Button type="submit" className="stats-apply">
            Show
          </Button>
        </div>
        {refusal !== null && problem === null && (
          <p className="field-error" role="alert">
            {refusal}
          </p>
        )}
        <div className="stats-presets" role="group" aria-label="Ranges up to today">
          {rangePresets.map((n) => {
            const r = lastDays(n, today);
            return (
              <Button
                key={n}
                kind="ghost"
                aria-pressed={r.from === from && r.to === to}
                onClick={() => {
                  setA(r.from);
                  setB(r.to);
                  apply(r.from, r.to);
                }}
              >
                Last {n} days
              </Button>
            );
          })}
        </div>
      </fieldset>
    </Form>
  );
}
