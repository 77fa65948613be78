// A code editor for scripts, JSON and style sheets: CodeMirror with the admin's colours, so
// it follows the light or dark theme, and with a label that assistive
// technology reads on its editable area. The text is the caller's state: edits
// go out through onChange, and a value set from outside replaces the text.
import { useEffect, useRef } from "react";
import { basicSetup } from "codemirror";
import { css } from "@codemirror/lang-css";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { tags as t } from "@lezer/highlight";
import { Compartment, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import "./CodeEditor.css";

export type CodeLanguage = "javascript" | "json" | "css";

export interface CodeEditorProps {
  value: string;
  onChange?: (value: string) => void;
  language?: CodeLanguage;
  /** The accessible name of the editable area. */
  label: string;
  /** The id of an element that describes the editor, such as an error below it. */
  describedBy?: string;
  readOnly?: boolean;
  invalid?: boolean;
  /** The least height in CSS units, e.g. "12rem". */
  minHeight?: string;
  className?: string;
}

const theme = EditorView.theme({
  "&": {
    color: "var(--text)",
    backgroundColor: "var(--surface)",
    fontSize: "13px",
  },
  ".cm-content": { caretColor: "var(--text)", fontFamily: 'ui-monospace, "SFMono-Regular", Menlo, Consolas, "DejaVu Sans Mono", monospace' },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--text)" },
  ".cm-gutters": { backgroundColor: "var(--surface-2)", color: "var(--text-3)", borderRight: "1px solid var(--border)" },
  ".cm-activeLine": { backgroundColor: "color-mix(in srgb, var(--accent-soft) 45%, transparent)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--accent-soft)", color: "var(--accent-soft-text)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": {
    backgroundColor: "color-mix(in srgb, var(--accent) 30%, transparent)",
  },
  ".cm-tooltip": { backgroundColor: "var(--surface)", color: "var(--text)", border: "1px solid var(--border-strong)" },
  ".cm-panels": { backgroundColor: "var(--surface-2)", color: "var(--text)" },
});

// Token colours as classes whose colours (CodeEditor.css) follow the light or
// dark theme with enough contrast on both; the library's own colours are
// meant for a light background only.
const highlight = HighlightStyle.define([
  { tag: [t.keyword, t.operatorKeyword, t.controlKeyword, t.definitionKeyword, t.moduleKeyword, t.self], class: "cm-tok-keyword" },
  { tag: [t.string, t.special(t.string), t.regexp, t.escape], class: "cm-tok-string" },
  { tag: [t.number, t.bool, t.null, t.atom, t.unit], class: "cm-tok-number" },
  { tag: [t.comment, t.lineComment, t.blockComment, t.docComment, t.meta], class: "cm-tok-comment" },
  { tag: [t.propertyName, t.labelName], class: "cm-tok-property" },
  { tag: [t.definition(t.variableName), t.function(t.variableName), t.typeName, t.className, t.namespace], class: "cm-tok-name" },
  { tag: [t.variableName, t.local(t.variableName), t.special(t.variableName)], class: "cm-tok-variable" },
  { tag: t.invalid, class: "cm-tok-invalid" },
]);

function languageOf(language: CodeLanguage) {
  if (language === "css") return css();
  return language === "json" ? json() : javascript();
}

function labelAttrs(label: string, describedBy?: string): Record<string, string> {
  // The editable area is in the tab order already; saying so outright lets
  // checks see that a long line's horizontal scroller is reachable by keyboard.
  const attrs: Record<string, string> = { "aria-label": label, tabindex: "0" };
  if (describedBy) attrs["aria-describedby"] = describedBy;
  return attrs;
}

/** The most lines an editor measures while it is off screen; longer texts wait until they are scrolled to. */
const measureOffScreenLines = 5000;

/**
 * CodeMirror measures its lines only while they are on screen and until then
 * places the line numbers by an estimate of 14 px per line, so an editor below
 * the fold shows its numbers drifting from their lines (in a full-page view or
 * a print) until it is scrolled to. An editor made off screen is therefore
 * measured once in full, the way the library measures for printing.
 */
function measureOffScreen(v: EditorView): void {
  const box = v.dom.getBoundingClientRect();
  const onScreen = box.bottom > 0 && box.top < window.innerHeight && box.right > 0 && box.left < window.innerWidth;
  if (onScreen || box.height === 0 || v.state.doc.lines > measureOffScreenLines) return;
  // Not part of the library's typed interface: checked before use.
  const inner = v as unknown as { viewState?: { printing?: boolean }; measure?: () => void };
  if (!inner.viewState || typeof inner.viewState.printing !== "boolean" || typeof inner.measure !== "function") return;
  inner.viewState.printing = true;
  try {
    inner.measure();
  } finally {
    inner.viewState.printing = false;
  }
}

export function CodeEditor({
  value,
  onChange,
  language = "javascript",
  label,
  describedBy,
  readOnly = false,
  invalid = false,
  minHeight = "10rem",
  className,
}: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;
  const settings = useRef({ lang: new Compartment(), ro: new Compartment(), attrs: new Compartment() });

  useEffect(() => {
    const c = settings.current;
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          basicSetup,
          theme,
          syntaxHighlighting(highlight),
          c.lang.of(languageOf(language)),
          c.ro.of([EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)]),
          c.attrs.of(EditorView.contentAttributes.of(labelAttrs(label, describedBy))),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) changed.current?.(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    const frame = requestAnimationFrame(() => measureOffScreen(v));
    return () => {
      cancelAnimationFrame(frame);
      v.destroy();
      view.current = null;
    };
    // The editor is made once; later prop changes reconfigure it below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    const c = settings.current;
    v.dispatch({
      effects: [
        c.lang.reconfigure(languageOf(language)),
        c.ro.reconfigure([EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)]),
        c.attrs.reconfigure(EditorView.contentAttributes.of(labelAttrs(label, describedBy))),
      ],
    });
  }, [language, readOnly, label, describedBy]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    const current = v.state.doc.toString();
    if (current !== value) v.dispatch({ changes: { from: 0, to: current.length, insert: value } });
  }, [value]);

  return (
    <div
      ref={host}
      className={["code-editor", invalid ? "code-editor-invalid" : "", className].filter(Boolean).join(" ")}
      style={{ ["--code-min-height" as string]: minHeight }}
    />
  );
}
