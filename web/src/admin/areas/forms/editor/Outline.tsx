// The left-hand side of the editor: the form's parts in order (settings, texts,
// the steps with their fields, the endings), each marked with the problems
// found there. Steps, and fields within their step, are reordered by dragging
// their handle or from the keyboard: focus the handle, Space to lift, the
// arrow keys to move, Space to drop, Escape to cancel.
import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
  type Announcements,
  type DragEndEvent,
  type UniqueIdentifier,
} from "@dnd-kit/core";
import { SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import type { ReactNode } from "react";
import { Button } from "../../../components/ui";
import { plural } from "../../../components/plural";
import { problemPlace, problemText, type Problem } from "../forms";
import {
  addEnd,
  addStep,
  fieldLabel,
  moveField,
  moveStep,
  problemTarget,
  problemsAt,
  sameSelection,
  stepLabel,
  typeLabels,
  type Definition,
  type Selection,
} from "./model";

export function Outline({
  def,
  sel,
  problems,
  readOnly,
  onChange,
  onSelect,
}: {
  def: Definition;
  sel: Selection;
  problems: Problem[];
  readOnly: boolean;
  onChange: (d: Definition) => void;
  onSelect: (s: Selection) => void;
}) {
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 4 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  const stepIndex = (id: UniqueIdentifier) => def.steps.findIndex((s) => s.id === id);
  const stepName = (id: UniqueIdentifier) => {
    const i = stepIndex(id);
    return i < 0 ? String(id) : stepLabel(def.steps[i], i);
  };
  const item = (s: Selection, label: ReactNode, extra?: string) => (
    <OutlineButton sel={sel} target={s} problems={problems} onSelect={onSelect} className={extra}>
      {label}
    </OutlineButton>
  );
  const general = problems.filter((p) => problemTarget(p) === null);

  return (
    <nav className="outline" aria-label="Parts of the form">
      {problems.length > 0 && (
        <div className="outline-problems">
          <h3 id="outline-problems">To fix before publishing</h3>
          <ul aria-labelledby="outline-problems">
            {problems.map((p, i) => {
              const target = problemTarget(p);
              const place = problemPlace(p, def);
              return (
                <li key={i}>
                  {target ? (
                    <button type="button" className="link-btn" onClick={() => onSelect(target)}>
                      {problemText(p)}
                      {place && <span className="problem-place">{place}</span>}
                    </button>
                  ) : (
                    <span>{problemText(p)}</span>
                  )}
                </li>
              );
            })}
          </ul>
        </div>
      )}
      <ul className="outline-list">
        <li>{item({ kind: "settings" }, "Form settings")}</li>
        <li>{item({ kind: "texts" }, "Visitor texts")}</li>
      </ul>
      <h3 className="outline-head">Steps</h3>
      {general.length > 0 && <p className="sr-only">{general.length === 1 ? "1 problem concerns" : `${general.length} problems concern`} the whole form.</p>}
      <DndContext
        sensors={sensors}
        collisionDetection={closestCenter}
        accessibility={{ announcements: announce(stepName, "Step") }}
        onDragEnd={(e: DragEndEvent) => {
          if (!e.over || e.active.id === e.over.id) return;
          onChange(moveStep(def, stepIndex(e.active.id), stepIndex(e.over.id)));
        }}
      >
        <SortableContext items={def.steps.map((s) => s.id)} strategy={verticalListSortingStrategy}>
          <ol className="outline-list outline-steps">
            {def.steps.map((s, i) => (
              <Sortable key={s.id} id={s.id} label={`Move ${stepLabel(s, i)}`} disabled={readOnly} className="outline-step">
                {item({ kind: "step", id: s.id }, stepLabel(s, i), "outline-step-btn")}
                <FieldList def={def} stepId={s.id} sel={sel} problems={problems} readOnly={readOnly} onChange={onChange} onSelect={onSelect} />
              </Sortable>
            ))}
          </ol>
        </SortableContext>
      </DndContext>
      {!readOnly && (
        <Button
          kind="ghost"
          icon="plus"
          disabled={def.steps.length >= 100}
          onClick={() => {
            const r = addStep(def);
            onChange(r.def);
            onSelect({ kind: "step", id: r.id });
          }}
        >
          Add step
        </Button>
      )}
      <h3 className="outline-head">Endings</h3>
      <ul className="outline-list">
        <li>{item({ kind: "thanks" }, "Thank-you page")}</li>
        {(def.ends ?? []).map((e) => (
          <li key={e.id}>{item({ kind: "end", id: e.id }, `Ending “${e.name || e.id}”`)}</li>
        ))}
      </ul>
      {!readOnly && (
        <Button
          kind="ghost"
          icon="plus"
          disabled={(def.ends ?? []).length >= 20}
          onClick={() => {
            const r = addEnd(def);
            onChange(r.def);
            onSelect({ kind: "end", id: r.id });
          }}
        >
          Add ending
        </Button>
      )}
    </nav>
  );
}

function FieldList({
  def,
  stepId,
  sel,
  problems,
  readOnly,
  onChange,
  onSelect,
}: {
  def: Definition;
  stepId: string;
  sel: Selection;
  problems: Problem[];
  readOnly: boolean;
  onChange: (d: Definition) => void;
  onSelect: (s: Selection) => void;
}) {
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 4 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  const fields = def.steps.find((s) => s.id === stepId)?.fields ?? [];
  if (fields.length === 0) return <p className="outline-empty muted">No fields yet</p>;
  const index = (id: UniqueIdentifier) => fields.findIndex((f) => f.id === id);
  const name = (id: UniqueIdentifier) => {
    const f = fields[index(id)];
    return f ? `field ${fieldLabel(f)}` : String(id);
  };
  return (
    <DndContext
      sensors={sensors}
      collisionDetection={closestCenter}
      accessibility={{ announcements: announce(name, "Field") }}
      onDragEnd={(e: DragEndEvent) => {
        if (!e.over || e.active.id === e.over.id) return;
        onChange(moveField(def, stepId, index(e.active.id), index(e.over.id)));
      }}
    >
      <SortableContext items={fields.map((f) => f.id)} strategy={verticalListSortingStrategy}>
        <ol className="outline-list outline-fields">
          {fields.map((f) => (
            <Sortable key={f.id} id={f.id} label={`Move field ${fieldLabel(f)}`} disabled={readOnly}>
              <OutlineButton sel={sel} target={{ kind: "field", id: f.id }} problems={problems} onSelect={onSelect}>
                <span className="outline-field-label">{fieldLabel(f)}</span>
                <span className="outline-type">{typeLabels[f.type] ?? f.type}</span>
              </OutlineButton>
            </Sortable>
          ))}
        </ol>
      </SortableContext>
    </DndContext>
  );
}

/** What a screen reader hears while an item is lifted, moved and dropped. */
function announce(name: (id: UniqueIdentifier) => string, what: string): Announcements {
  return {
    onDragStart: ({ active }) => `Picked up ${name(active.id)}. Use the arrow keys to move it, Space to drop it, Escape to cancel.`,
    onDragOver: ({ active, over }) =>
      !over
        ? `${what} is not over a place.`
        : over.id === active.id
          ? `${name(active.id)} is at its own place.`
          : `${name(active.id)} is now at the place of ${name(over.id)}.`,
    onDragEnd: ({ active, over }) =>
      over && over.id !== active.id ? `Dropped ${name(active.id)} at the place of ${name(over.id)}.` : `Dropped ${name(active.id)} at its own place.`,
    onDragCancel: ({ active }) => `Moving ${name(active.id)} was cancelled; it is back at its place.`,
  };
}

function Sortable({
  id,
  label,
  disabled,
  className,
  children,
}: {
  id: string;
  label: string;
  disabled: boolean;
  className?: string;
  children: ReactNode;
}) {
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({
    id,
    disabled,
  });
  return (
    <li
      ref={setNodeRef}
      className={["sortable", className, isDragging ? "is-dragging" : ""].filter(Boolean).join(" ")}
      style={{ transform: CSS.Translate.toString(transform), transition }}
    >
      <div className="sortable-row">
        {!disabled && (
          <button
            type="button"
            className="drag-handle"
            ref={setActivatorNodeRef}
            {...attributes}
            {...listeners}
            aria-label={label}
            aria-roledescription="sortable"
          >
            <span aria-hidden="true">⠿</span>
          </button>
        )}
        <div className="sortable-body">{children}</div>
      </div>
    </li>
  );
}

function OutlineButton({
  sel,
  target,
  problems,
  onSelect,
  className,
  children,
}: {
  sel: Selection;
  target: Selection;
  problems: Problem[];
  onSelect: (s: Selection) => void;
  className?: string;
  children: ReactNode;
}) {
  const here = problemsAt(problems, target).length;
  const current = sameSelection(sel, target);
  return (
    <button
      type="button"
      className={["outline-item", className, current ? "is-current" : "", here > 0 ? "has-problems" : ""].filter(Boolean).join(" ")}
      aria-current={current ? "true" : undefined}
      onClick={() => onSelect(target)}
    >
      <span className="outline-label">{children}</span>
      {here > 0 && (
        <span className="problem-mark" title={plural(here, "problem", "problems")}>
          <span aria-hidden="true">!</span>
          <span className="sr-only">{`, ${plural(here, "problem", "problems")}`}</span>
        </span>
      )}
    </button>
  );
}
