// The chart of counts per day: views, starts and completions of forms, or the
// series a caller names (the scheduling statistics). The picture is drawn by
// uPlot on a canvas; what it shows is also given in words (the picture's
// accessible name) and as a table of the days, so it reads without the picture.
// Its colours come from the theme's tokens and follow a change of theme.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import {
  chartData,
  chartSeries,
  chartSummary,
  dayLine,
  dayText,
  dayValue,
  type ChartDay,
  type ChartSeries,
} from "./stats";
import "./Stats.css";
import { ScrollRegion } from "../../components/Table";
import { later } from "../../format";

/** The line style of each series, so that they differ in more than colour. */
const dashes: (number[] | undefined)[] = [undefined, [6, 4], [2, 3]];

interface Colours {
  series: string[];
  text: string;
  grid: string;
}

/** Counts up whenever the colour scheme may have changed: a theme chosen in the app, or the system's preference. */
function useSchemeChanges(): number {
  const [n, setN] = useState(0);
  useEffect(() => {
    const bump = () => setN((x) => x + 1);
    const media = matchMedia("(prefers-color-scheme: dark)");
    media.addEventListener("change", bump);
    const observer = new MutationObserver(bump);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => {
      media.removeEventListener("change", bump);
      observer.disconnect();
    };
  }, []);
  return n;
}

/**
 * The colours of the chart as the page computes them now. The tokens are
 * light-dark() pairs that only an element's computed colour resolves, so the
 * legend's keys and two hidden probes are read.
 */
function readColours(root: HTMLElement, series: readonly ChartSeries[]): Colours {
  const colour = (sel: string) => {
    const el = root.querySelector(sel);
    return el ? getComputedStyle(el).color : "";
  };
  return {
    series: series.map((s) => colour(`.chart-key-${s.member}`)),
    text: colour(".chart-probe-text"),
    grid: colour(".chart-probe-grid"),
  };
}

const axisDay = later(() => new Intl.DateTimeFormat("en", { month: "short", day: "numeric" }));

function chartOptions(
  width: number,
  height: number,
  c: Colours,
  series: readonly ChartSeries[],
  onHover: (i: number | null) => void,
): uPlot.Options {
  const font = "12px system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif";
  const axis = { stroke: c.text, font, grid: { stroke: c.grid, width: 1 }, ticks: { stroke: c.grid, width: 1 } };
  return {
    width,
    height,
    legend: { show: false },
    cursor: { drag: { x: false, y: false }, points: { size: 7 } },
    scales: {
      x: {
        time: true,
        // A single day has no span of its own; half a day on each side centres it.
        range: (_u, min, max) => (min === max ? [min - 43200, max + 43200] : [min, max]),
      },
      y: { range: (_u, _min, max) => [0, Math.max(4, Math.ceil(max * 1.1))] },
    },
    axes: [
      {
        ...axis,
        // Days only: a tick never falls between two midnights.
        incrs: [86400, 2 * 86400, 7 * 86400, 14 * 86400, 28 * 86400, 56 * 86400, 91 * 86400],
        values: (_u, splits) => splits.map((s) => axisDay().format(new Date(s * 1000))),
      },
      {
        ...axis,
        incrs: [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 1e6],
        values: (_u, splits) => splits.map((s) => s.toLocaleString("en")),
        size: 56,
      },
    ],
    series: [
      {},
      ...series.map((s, i) => ({
        label: s.label,
        stroke: c.series[i],
        width: 2,
        dash: dashes[i],
        points: { show: true, size: 5, fill: c.series[i] },
      })),
    ],
    hooks: { setCursor: [(u) => onHover(u.cursor.idx ?? null)] },
  };
}

/** A column of the table of days that the picture leaves out. */
export interface ExtraColumn {
  member: string;
  label: string;
}

const formExtras: readonly ExtraColumn[] = [{ member: "partials", label: "Partial saves" }];

export function DayChart({
  days,
  series = chartSeries,
  extras = formExtras,
  height = 260,
}: {
  days: ChartDay[];
  series?: readonly ChartSeries[];
  extras?: readonly ExtraColumn[];
  height?: number;
}) {
  const rootRef = useRef<HTMLDivElement>(null);
  const plotRef = useRef<HTMLDivElement>(null);
  const chartRef = useRef<uPlot | null>(null);
  const [hover, setHover] = useState<number | null>(null);
  const scheme = useSchemeChanges();
  const data = useMemo(() => chartData(days, series), [days, series]);
  const summary = useMemo(() => chartSummary(days, series), [days, series]);

  // A new chart for new days or colours; the old one goes first.
  useLayoutEffect(() => {
    const root = rootRef.current;
    const plot = plotRef.current;
    if (!root || !plot) return;
    const chart = new uPlot(
      chartOptions(Math.max(plot.clientWidth, 200), height, readColours(root, series), series, setHover),
      data as uPlot.AlignedData,
      plot,
    );
    chartRef.current = chart;
    setHover(null);
    return () => {
      chart.destroy();
      chartRef.current = null;
    };
  }, [data, height, scheme, series]);

  useEffect(() => {
    const plot = plotRef.current;
    if (!plot) return;
    const observer = new ResizeObserver(() => {
      const width = Math.max(plot.clientWidth, 200);
      if (chartRef.current && chartRef.current.width !== width) chartRef.current.setSize({ width, height });
    });
    observer.observe(plot);
    return () => observer.disconnect();
  }, [height]);

  const shown = hover !== null && days[hover] ? days[hover] : null;
  return (
    <figure className="chart" ref={rootRef}>
      <div className="chart-head">
        <ul className="chart-legend" aria-hidden="true">
          {series.map((s, i) => (
            <li key={s.member}>
              <span className={`chart-key chart-key-${s.member} chart-dash-${i}`} />
              {s.label}
            </li>
          ))}
        </ul>
        <p className="chart-readout" aria-hidden="true">
          {shown ? dayLine(shown, series) : "Point at a day to see its numbers."}
        </p>
      </div>
      {/* The picture repeats the caption and the table below it, so it is left out of the accessibility tree. */}
      <div className="chart-plot" ref={plotRef} aria-hidden="true" />
      <span className="chart-probe-text" hidden />
      <span className="chart-probe-grid" hidden />
      <figcaption className="chart-summary">{summary}</figcaption>
      <details className="chart-table">
        <summary>Numbers per day</summary>
        {/* It scrolls when the range is long, so the keyboard can reach it too. */}
        <ScrollRegion label="Numbers per day" focusable>
          <table className="table table-compact">
            <thead>
              <tr>
                <th scope="col">Day</th>
                {[...series, ...extras].map((s) => (
                  <th scope="col" className="num" key={s.member}>
                    {s.label}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {days.map((d) => (
                <tr key={d.day}>
                  <th scope="row">{dayText(d.day)}</th>
                  {[...series, ...extras].map((s) => (
                    <td className="num" key={s.member}>
                      {dayValue(d, s.member).toLocaleString("en")}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </ScrollRegion>
      </details>
    </figure>
  );
}
