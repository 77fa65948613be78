// The visual editor of a form's draft: the outline of its parts, the members of
// the selected part, and the live preview. Changes stay in the page until they
// are saved (the button or Ctrl+S / ⌘S); a save sends the change stamp the
// draft was loaded with, so a draft that someone else saved in between is
// never overwritten unseen. Unsaved changes are asked about before the page or
// the view is left.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { conflictStamp } from "../../../errors";
import { useSession } from "../../../context";
import { addLeaveGuard } from "../../../leave";
import { useAction } from "../../../useAction";
import { Button, ErrorNotice } from "../../../components/ui";
import { type FormResponse, type Problem } from "../forms";
import { Inspector } from "./Inspector";
import { Outline } from "./Outline";
import { Preview, type Width } from "./Preview";
import { nothingPublished, problemTarget, publishedOf, type Definition, type Published, type Selection } from "./model";
import { liveProblems } from "./problems";
import "./Editor.css";

/** The outline, the selected part and the preview; with `readOnly` nothing can be changed. */
export function EditorView({
  def,
  problems,
  published = nothingPublished,
  readOnly = false,
  onChange = () => {},
  reveal = 0,
}: {
  def: Definition;
  problems: Problem[];
  published?: Published;
  readOnly?: boolean;
  onChange?: (d: Definition) => void;
  /** A new number shows the place of the first problem. */
  reveal?: number;
}) {
  const [sel, setSel] = useState<Selection>(() => ({ kind: "step", id: def.steps[0]?.id ?? "" }));
  const typedKeys = useRef(new Set<string>()).current;
  const [width, setWidth] = useState<Width>("phone");
  const inspector = useRef<HTMLDivElement>(null);

  const select = useCallback((s: Selection) => {
    setSel(s);
    // The selected part's heading takes the focus, so the keyboard goes on there.
    window.setTimeout(() => inspector.current?.querySelector<HTMLElement>(".inspector-title")?.focus(), 0);
  }, []);

  const latest = useRef(problems);
  latest.current = problems;
  useEffect(() => {
    if (reveal === 0) return;
    const target = latest.current.map(problemTarget).find((t) => t !== null);
    if (target) select(target);
  }, [reveal, select]);

  return (
    <div className={`editor editor-${width}`}>
      <Outline def={def} sel={sel} problems={problems} readOnly={readOnly} onChange={onChange} onSelect={select} />
      <div className="editor-main" ref={inspector}>
        <fieldset className="inspector-lock" disabled={readOnly}>
          <legend className="sr-only">{readOnly ? "Read only" : "Edit"}</legend>
          <Inspector sel={sel} def={def} published={published} typedKeys={typedKeys} problems={problems} onChange={onChange} onSelect={select} />
        </fieldset>
      </div>
      <Preview def={def} width={width} onWidth={setWidth} />
    </div>
  );
}

function definitionOf(draft: unknown): Definition {
  const d = (draft ?? {}) as Partial<Definition>;
  return { ...d, steps: Array.isArray(d.steps) ? d.steps.map((s) => ({ ...s, fields: s.fields ?? [] })) : [] };
}

/**
 * The editor of the form's draft. It keeps its own copy while it has unsaved
 * changes; a newer stored draft replaces the copy only when nothing is unsaved.
 */
export function DraftEditor({
  form,
  problems,
  reveal,
  onSaved,
  onDirty,
  onProblems,
  conflictNotice,
}: {
  form: FormResponse;
  /** The problems of the saved draft, as the server found them. */
  problems: Problem[];
  reveal: number;
  onSaved: () => Promise<void>;
  onDirty: (dirty: boolean) => void;
  /** The problems of the draft on screen while it has unsaved changes; null when the saved list holds. */
  onProblems: (p: Problem[] | null) => void;
  conflictNotice: (p: { at: number; onLoad: () => Promise<void>; onOverwrite: () => void; children: ReactNode }) => ReactNode;
}) {
  const { api, toast } = useSession();
  const [stored, setStored] = useState(() => ({ def: definitionOf(form.draft), at: form.draft_updated_at }));
  const [def, setDef] = useState(stored.def);
  const { busy, error, setError, run } = useAction();
  const conflict = conflictStamp(error, "form.conflict");
  const dirty = JSON.stringify(def) !== JSON.stringify(stored.def);
  const live = useMemo(() => (dirty ? liveProblems(def, problems) : null), [dirty, def, problems]);
  useEffect(() => onProblems(live), [live, onProblems]);
  useEffect(() => () => onProblems(null), [onProblems]);

  // The published version fixes its keys and option values. Until it is read
  // (or when it cannot be), everything in the loaded draft counts as fixed.
  const [published, setPublished] = useState<Published>(() =>
    form.version === 0 ? nothingPublished : publishedOf(definitionOf(form.draft)),
  );
  useEffect(() => {
    if (form.version === 0) return setPublished(nothingPublished);
    let current = true;
    api
      .get<{ definition?: unknown }>(`/forms/${form.id}/versions/${form.version}`)
      .then((v) => current && setPublished(publishedOf(definitionOf(v.definition))))
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [api, form.id, form.version]);

  // A draft stored since (saved here, in the JSON view, or by someone else and
  // then loaded) becomes the editor's when it holds nothing unsaved.
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  useEffect(() => {
    if (form.draft_updated_at === stored.at) return;
    if (dirtyRef.current) return;
    const next = { def: definitionOf(form.draft), at: form.draft_updated_at };
    setStored(next);
    setDef(next.def);
  }, [form.draft, form.draft_updated_at, stored.at]);

  useEffect(() => onDirty(dirty), [dirty, onDirty]);
  useEffect(() => () => onDirty(false), [onDirty]);
  useEffect(
    () => addLeaveGuard(() => (dirtyRef.current ? "The form has unsaved changes. Leave and lose them?" : null)),
    [],
  );

  const save = (base: number) =>
    void run(async () => {
      const f = await api.put<FormResponse>(`/forms/${form.id}`, { draft: def, base_updated_at: base });
      const next = { def: definitionOf(f.draft), at: f.draft_updated_at };
      setStored(next);
      setDef(next.def);
      dirtyRef.current = false;
      toast("Draft saved.");
      await onSaved();
    });

  const saveRef = useRef(() => {});
  saveRef.current = () => {
    if (dirty && !busy) save(stored.at);
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "s") {
        e.preventDefault();
        saveRef.current();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const loadTheirs = async () => {
    const f = await api.get<FormResponse>(`/forms/${form.id}`);
    const next = { def: definitionOf(f.draft), at: f.draft_updated_at };
    dirtyRef.current = false;
    setStored(next);
    setDef(next.def);
    setError(null);
    await onSaved();
  };

  return (
    <section className="card form-section editor-card" aria-labelledby="form-editor">
      <div className="card-head editor-head">
        <h2 id="form-editor">Editor</h2>
        <div className="editor-actions">
          <span className={dirty ? "badge badge-warn" : "badge"} role="status">
            {dirty ? "Unsaved changes" : "All changes saved"}
          </span>
          <Button
            disabled={!dirty || busy}
            onClick={() => {
              setDef(stored.def);
              setError(null);
            }}
          >
            Undo my changes
          </Button>
          <Button kind="primary" busy={busy} disabled={!dirty} onClick={() => save(stored.at)} aria-keyshortcuts="Control+S Meta+S">
            Save draft
          </Button>
        </div>
      </div>
      {conflict !== null
        ? conflictNotice({
            at: conflict,
            onLoad: loadTheirs,
            onOverwrite: () => save(conflict),
            children: "Your changes are still here: load their draft in place of yours, or save yours over it.",
          })
        : <ErrorNotice error={error} />}
      <EditorView def={def} problems={live ?? problems} published={published} onChange={setDef} reveal={reveal} />
    </section>
  );
}
