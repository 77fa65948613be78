// A part of a screen shown on request. Its content stays mounted while folded
// (typed text survives) but is not displayed, so nothing in it is drawn or
// animated until it is opened.
import { useId, useState, type ReactNode } from "react";

export function Disclosure({ summary, className, children }: { summary: string; className?: string; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  return (
    <div className={["disclosure", className].filter(Boolean).join(" ")}>
      <button type="button" className="disclosure-toggle" aria-expanded={open} aria-controls={id} onClick={() => setOpen((o) => !o)}>
        <span aria-hidden="true">{open ? "▾" : "▸"}</span> {summary}
      </button>
      <div id={id} hidden={!open}>
        {children}
      </div>
    </div>
  );
}
