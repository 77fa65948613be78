// The table of the list screens. It stands in a labelled region that scrolls
// sideways on its own when the table is wider than the screen, so the page
// itself never does; the region takes the keyboard focus only while it can
// scroll. On a phone each row becomes a card of its cells, each cell headed
// by its column's name, so that row actions stay on the screen.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ListRows } from "./ui";

export interface Column<T> {
  /** Unique among the columns. */
  key: string;
  header: ReactNode;
  /** The column's name where the header is not plain text, and for the cells of a row shown as a card. */
  label?: string;
  cell: (item: T) => ReactNode;
  /** "num" aligns numbers right; "actions" holds the row's buttons; any other class is passed on. */
  className?: string;
}

/** Whether the element's content is wider than the element, kept up to date as either changes size. */
function useOverflow<E extends HTMLElement>() {
  const ref = useRef<E>(null);
  const [overflows, setOverflows] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    // The same test as the accessibility check's: any overflow, either way.
    const check = () => setOverflows(el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight);
    const watch = new ResizeObserver(check);
    watch.observe(el);
    // The observer reports each element once it has been laid out, so the
    // first check needs no layout of its own.
    if (el.firstElementChild) watch.observe(el.firstElementChild);
    return () => watch.disconnect();
  }, []);
  return { ref, overflows };
}

/**
 * A region that scrolls sideways within the page, reachable by keyboard while
 * it can scroll; `focusable` makes it so always, for a table that is wider
 * than most screens.
 */
export function ScrollRegion({
  label,
  className,
  focusable,
  children,
}: {
  label: string;
  className?: string;
  focusable?: boolean;
  children: ReactNode;
}) {
  const { ref, overflows } = useOverflow<HTMLDivElement>();
  return (
    <div
      ref={ref}
      className={["table-wrap", className].filter(Boolean).join(" ")}
      role="region"
      aria-label={label}
      tabIndex={overflows || focusable ? 0 : undefined}
    >
      {children}
    </div>
  );
}

function plainText(header: ReactNode): string {
  return typeof header === "string" ? header : "";
}

export function Table<T>({
  label,
  columns,
  items,
  rowKey,
  empty,
  placeholders = 2,
  rowClass,
  after,
  className,
  busy,
  cards = true,
}: {
  /** Names the region and the table for assistive technology. */
  label: string;
  columns: Column<T>[];
  /** Null while loading. */
  items: readonly T[] | null;
  rowKey: (item: T) => string | number;
  empty: ReactNode;
  placeholders?: number;
  rowClass?: (item: T) => string | undefined;
  /** Rows drawn below an item's row, such as its opened detail. */
  after?: (item: T) => ReactNode;
  className?: string;
  /** A newer answer is on its way; the rows shown are dimmed. */
  busy?: boolean;
  /** Rows become cards on a phone; off for tables whose columns belong side by side. */
  cards?: boolean;
}) {
  const classes = ["table", cards ? "table-cards" : "", className].filter(Boolean).join(" ");
  return (
    <ScrollRegion label={label} className={busy && items !== null ? "is-loading" : undefined}>
      <table className={classes} aria-label={label} aria-busy={busy || undefined}>
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.key} scope="col" className={columnClass(c)}>
                {c.header === "" ? <span className="sr-only">{c.className === "actions" ? "Actions" : (c.label ?? "")}</span> : c.header}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          <ListRows items={items} cells={columns.length} placeholders={placeholders} empty={empty}>
            {(item) => (
              <Row key={rowKey(item)} item={item} columns={columns} className={rowClass?.(item)} after={after} />
            )}
          </ListRows>
        </tbody>
      </table>
    </ScrollRegion>
  );
}

function columnClass<T>(c: Column<T>): string | undefined {
  if (c.className === "actions") return "cell-actions";
  return c.className;
}

function Row<T>({
  item,
  columns,
  className,
  after,
}: {
  item: T;
  columns: Column<T>[];
  className?: string;
  after?: (item: T) => ReactNode;
}) {
  return (
    <>
      <tr className={className}>
        {columns.map((c) => (
          <td key={c.key} className={columnClass(c)} data-label={c.label ?? plainText(c.header)}>
            {/* One box per cell, so that on a phone it stands beside its column's name as a whole. */}
            <div className="cell-body">{c.cell(item)}</div>
          </td>
        ))}
      </tr>
      {after?.(item)}
    </>
  );
}
