// The editor of one theme: colours, font, sizes, background images with
// their overlays, buttons, shadow and transition, and CSS of its own, beside
// a live preview drawn by the public renderer. A save sends the change stamp
// it started from, so someone else's newer save is never overwritten unseen.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { conflictStamp, errorText } from "../../errors";
import { ApiError } from "../../api";
import { href } from "../../route";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { addLeaveGuard } from "../../leave";
import { CodeEditor } from "../../components/CodeEditor";
import { Button, CheckField, ErrorNotice, Field, Notice, PageHeader, SelectField, Spinner } from "../../components/ui";
import { Ago } from "../../components/Ago";
import { ImagePicker } from "../files/ImagePicker";
import { familiesOf, type Font } from "../fonts/fonts";
import { declareFonts } from "../../../renderer/theme";
import { ThemePreview } from "./ThemePreview";
import { DeleteThemeDialog } from "./Themes";
import {
  buttonWords,
  byteSize,
  colorKeys,
  fontsFor,
  fontWords,
  formOf,
  isDirty,
  maxCSS,
  opacityRange,
  problemsOf,
  rangeKeys,
  shadowWords,
  sixDigits,
  themeBody,
  transitionWords,
  type AdminTheme,
  type Theme,
  type ThemeForm,
} from "./themes";

function BackLink({ base }: { base: string }) {
  return (
    <a className="theme-back" href={href(base)}>
      ← All themes
    </a>
  );
}

export function ThemeEditor({ base, id }: { base: string; id: number | null }) {
  const { api } = useSession();
  const { data, error, reload } = useLoad(
    () => (id === null ? Promise.resolve(null) : api.get<AdminTheme>(`/themes/${id}`)),
    [api, id],
  );
  if (id !== null && data === null) {
    return (
      <>
        <BackLink base={base} />
        <PageHeader title="Theme" />
        {error === null ? <Spinner /> : <ErrorNotice error={error} />}
      </>
    );
  }
  // A new form for each stored version, so a reload after a save or a
  // conflict starts from what is stored.
  return <EditorForm key={data ? data.updated_at : "new"} base={base} stored={data} onReload={reload} />;
}

/** The setting key a refusal of the server names, so it shows at its field. */
function refusedKey(err: unknown): string {
  if (!(err instanceof ApiError) || err.status !== 400) return "";
  if (err.code.startsWith("form.name")) return "name";
  if (err.code === "theme.cssTooLarge") return "css";
  if (err.code === "theme.fontUnknown") return "font";
  return typeof err.params.key === "string" ? err.params.key : "";
}

function EditorForm({ base, stored, onReload }: { base: string; stored: AdminTheme | null; onReload: () => Promise<void> }) {
  const { api, toast } = useSession();
  const [form, setForm] = useState<ThemeForm>(() => formOf(stored));
  const [deleting, setDeleting] = useState(false);
  const save = useAction();
  const fonts = useLoad(() => api.get<Font[]>("/fonts").catch((): Font[] => []), [api]);
  const uploaded = fonts.data ?? [];
  const conflict = conflictStamp(save.error, "theme.conflict");
  const dirty = isDirty(form, stored);
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  useEffect(() => addLeaveGuard(() => (dirtyRef.current ? "The theme has unsaved changes. Leave and lose them?" : null)), []);

  // The uploaded families are declared in the admin's document too, for the
  // samples of the font choice and for the preview.
  useEffect(() => {
    for (const fam of familiesOf(fonts.data ?? [])) declareFonts({ fonts: fam.fonts }, location.origin);
  }, [fonts.data]);

  const own = problemsOf(form);
  const refused = refusedKey(save.error);
  const problem = (key: string): string | undefined => own[key] ?? (refused === key ? errorText(save.error) : undefined);
  // The fields that show a refusal of their own; any other shows above them.
  const atField = new Set<string>([
    "name",
    "css",
    "font",
    ...colorKeys.map((c) => c.key),
    ...rangeKeys.map((r) => r.key),
    ...["page", "bg"].flatMap((p) => [`${p}_image`, `${p}_overlay`, `${p}_overlay_opacity`]),
  ]);
  const refusedAtField = atField.has(refused) && conflict === null;

  const setting = (key: string) => form.settings[key];
  const text = (key: string) => (typeof form.settings[key] === "string" ? (form.settings[key] as string) : "");
  const num = (key: string) => (typeof form.settings[key] === "number" ? (form.settings[key] as number) : undefined);
  const set = (key: string, v: string | number | boolean | undefined) =>
    setForm((f) => {
      const settings = { ...f.settings };
      if (v === undefined || v === "") delete settings[key];
      else settings[key] = v;
      return { ...f, settings };
    });

  const doSave = (stamp: number) =>
    void save.run(async () => {
      if (stored === null) {
        const made = await api.post<Theme>("/themes", themeBody(form));
        toast(`Theme “${made.name}” created.`);
        dirtyRef.current = false;
        location.hash = href(`${base}/${made.id}`);
        return;
      }
      await api.put<Theme>(`/themes/${stored.id}`, { ...themeBody(form), base_updated_at: stamp });
      toast("Theme saved.");
      dirtyRef.current = false;
      await onReload();
    });

  const families = familiesOf(uploaded);
  const font = text("font") || "system";
  const fontOptions = [
    ...fontWords.map((w) => ({ value: w.value as string, label: w.label })),
    ...families.map((f) => ({ value: `custom:${f.name}`, label: `${f.name} (uploaded)` })),
    ...(font.startsWith("custom:") && !families.some((f) => `custom:${f.name}` === font)
      ? [{ value: font, label: `${font.slice(7)} (no longer uploaded)` }]
      : []),
  ];
  const cssBytes = byteSize(form.css);
  const used = stored?.forms ?? [];

  return (
    <>
      <BackLink base={base} />
      <PageHeader
        title={stored === null ? "New theme" : stored.name}
        description={
          stored === null ? (
            "Start from the default look and change what you like; the preview shows it as visitors will see it."
          ) : (
            <>
              {used.length > 0 ? `Used by ${used.join(", ")}` : "Not used yet"} · saved <Ago ms={stored.updated_at} />
              {dirty && <span className="badge badge-warn theme-unsaved">Not saved</span>}
            </>
          )
        }
        actions={
          <>
            {stored !== null && (
              <Button className="btn-danger-text" onClick={() => setDeleting(true)}>
                Delete
              </Button>
            )}
            <Button
              kind="primary"
              busy={save.busy}
              disabled={!dirty || Object.keys(own).length > 0 || cssBytes > maxCSS || form.name.trim() === ""}
              onClick={() => doSave(stored?.updated_at ?? 0)}
            >
              {stored === null ? "Create theme" : "Save"}
            </Button>
          </>
        }
      />
      {conflict !== null ? (
        <Notice kind="error">
          <p>
            Someone saved this theme <Ago ms={conflict} />, after you opened it. Your edits are still here: load theirs
            in their place, or save yours over it.
          </p>
          <div className="notice-actions">
            <Button
              onClick={async () => {
                dirtyRef.current = false;
                await onReload();
              }}
            >
              Load theirs
            </Button>
            <Button kind="danger" onClick={() => doSave(conflict)}>
              Save mine over it
            </Button>
          </div>
        </Notice>
      ) : (
        !refusedAtField && <ErrorNotice error={save.error} />
      )}
      <div className="theme-grid">
        <div className="theme-main">
          <Card title="General">
            <Field
              label="Name"
              value={form.name}
              onChange={(v) => setForm((f) => ({ ...f, name: v }))}
              autoComplete="off"
              error={problem("name")}
              hint="Shown where forms, date findings and booking pages choose their theme."
            />
          </Card>
          <Card title="Colours">
            <div className="theme-colors">
              {colorKeys.map((c) => (
                <ColorField
                  key={c.key}
                  label={c.label}
                  hint={"hint" in c ? c.hint : undefined}
                  fallback={c.fallback}
                  value={text(c.key)}
                  onChange={(v) => set(c.key, v)}
                  error={problem(c.key)}
                />
              ))}
            </div>
          </Card>
          <Card title="Font and sizes">
            <SelectField label="Font" value={font} onChange={(v) => set("font", v === "system" ? undefined : v)} options={fontOptions} />
            {problem("font") && <p className="field-error">{problem("font")}</p>}
            <p className="theme-sample" style={{ fontFamily: sampleFamily(font) }}>
              The quick brown fox jumps over the lazy dog. 0123456789
            </p>
            {rangeKeys.map((r) => (
              <RangeField
                key={r.key}
                label={r.label}
                min={r.min}
                max={r.max}
                unit={r.unit}
                fallback={r.fallback}
                value={num(r.key)}
                onChange={(v) => set(r.key, v)}
                error={problem(r.key)}
              />
            ))}
          </Card>
          <Card title="Background images">
            <BackgroundGroup
              title="Page"
              hint="Covers the page around the form on its own page (not where the form is embedded)."
              image="page_image"
              overlay="page_overlay"
              form={form}
              set={set}
              problem={problem}
            />
            <BackgroundGroup
              title="Form"
              hint="Covers the form's own background."
              image="bg_image"
              overlay="bg_overlay"
              form={form}
              set={set}
              problem={problem}
            />
          </Card>
          <Card title="Buttons and motion">
            <SelectField
              label="Button style"
              value={text("button") || "filled"}
              onChange={(v) => set("button", v === "filled" ? undefined : v)}
              options={[...buttonWords]}
            />
            <CheckField
              label="Main button over the full width"
              checked={setting("button_full") === true}
              onChange={(v) => set("button_full", v || undefined)}
            />
            <SelectField
              label="Shadow of the form"
              value={text("shadow") || "none"}
              onChange={(v) => set("shadow", v === "none" ? undefined : v)}
              options={[...shadowWords]}
            />
            <SelectField
              label="Transition between steps"
              value={text("transition") || "none"}
              onChange={(v) => set("transition", v === "none" ? undefined : v)}
              options={[...transitionWords]}
            />
          </Card>
          <Card title="Own CSS">
            <p className="muted">
              Added after the theme's settings inside the form, so it wins. Custom properties such as{" "}
              <code>--vl-accent</code> and classes such as <code>.vl-card</code> are yours to change.
            </p>
            <CodeEditor
              value={form.css}
              onChange={(v) => setForm((f) => ({ ...f, css: v }))}
              language="css"
              label="Own CSS"
              minHeight="10rem"
              invalid={cssBytes > maxCSS || problem("css") !== undefined}
            />
            <p className={cssBytes > maxCSS ? "field-error" : "field-hint"}>
              {Math.ceil(cssBytes / 1024)} KB of at most 64 KB.
            </p>
            {problem("css") && cssBytes <= maxCSS && <p className="field-error">{problem("css")}</p>}
          </Card>
        </div>
        <ThemePreview form={form} fonts={fontsFor(form, uploaded)} />
      </div>
      {deleting && stored && (
        <DeleteThemeDialog
          theme={stored}
          onClose={() => setDeleting(false)}
          onDone={async () => {
            dirtyRef.current = false;
            location.hash = href(base);
          }}
        />
      )}
    </>
  );
}

function sampleFamily(font: string): string {
  if (font.startsWith("custom:")) return `"${font.slice(7).replace(/"/g, "")}", system-ui, sans-serif`;
  const stacks: Record<string, string> = {
    humanist: '"Gill Sans", Calibri, "DejaVu Sans", sans-serif',
    geometric: "Avenir, Montserrat, Corbel, sans-serif",
    rounded: 'Quicksand, Comfortaa, "Arial Rounded MT", sans-serif',
    serif: "Charter, Cambria, Georgia, serif",
    mono: 'ui-monospace, Menlo, Consolas, "DejaVu Sans Mono", monospace',
  };
  return stacks[font] ?? "system-ui, sans-serif";
}

function Card({ title, children }: { title: string; children: ReactNode }) {
  const id = useId();
  return (
    <section className="card stack" aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      {children}
    </section>
  );
}

/** A colour as text beside the browser's own colour picker; a refusal shows below both. */
function ColorField({
  label,
  hint,
  fallback = "#000000",
  placeholder = `default ${fallback}`,
  value,
  onChange,
  error,
}: {
  label: string;
  hint?: string;
  /** What the picker shows while the text is empty or not a colour: the default look. */
  fallback?: string;
  placeholder?: string;
  value: string;
  onChange: (v: string) => void;
  error?: string;
}) {
  const id = useId();
  const described = [error ? `${id}-error` : "", hint ? `${id}-hint` : ""].filter(Boolean).join(" ") || undefined;
  return (
    <div className="field theme-color">
      <label htmlFor={id}>{label}</label>
      <div className="theme-color-row">
        <input
          type="color"
          className="theme-color-pick"
          aria-label={`${label}: colour picker`}
          value={sixDigits(value) || fallback}
          onChange={(e) => onChange(e.target.value)}
        />
        <input
          id={id}
          className="input mono"
          value={value}
          placeholder={placeholder}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => onChange(e.target.value)}
          aria-invalid={error ? true : undefined}
          aria-describedby={described}
        />
      </div>
      {error && (
        <p className="field-error" id={`${id}-error`}>
          {error}
        </p>
      )}
      {hint && (
        <p className="field-hint" id={`${id}-hint`}>
          {hint}
        </p>
      )}
    </div>
  );
}

/** A whole number within its range as a slider and a number input; empty means the default look. */
function RangeField({
  label,
  min,
  max,
  unit,
  fallback,
  value,
  onChange,
  error,
}: {
  label: string;
  min: number;
  max: number;
  unit: string;
  fallback: number;
  value: number | undefined;
  onChange: (v: number | undefined) => void;
  error?: string;
}) {
  const id = useId();
  const [typed, setTyped] = useState<string | null>(null);
  const shown = typed ?? (value === undefined ? "" : String(value));
  return (
    <div className="field theme-range">
      <label htmlFor={id}>
        {label} <span className="muted">({min} to {max} {unit}; default {fallback})</span>
      </label>
      <div className="theme-range-row">
        <input
          type="range"
          min={min}
          max={max}
          step={1}
          value={value ?? fallback}
          aria-label={`${label}: slider`}
          onChange={(e) => {
            setTyped(null);
            onChange(Number(e.target.value));
          }}
        />
        <input
          id={id}
          type="number"
          className="input theme-number"
          min={min}
          max={max}
          step={1}
          value={shown}
          placeholder={String(fallback)}
          aria-invalid={error ? true : undefined}
          aria-describedby={error ? `${id}-error` : undefined}
          onChange={(e) => {
            const t = e.target.value;
            setTyped(t);
            onChange(t.trim() === "" ? undefined : Number(t));
          }}
          onBlur={() => setTyped(null)}
        />
      </div>
      {error && (
        <p className="field-error" id={`${id}-error`}>
          {error}
        </p>
      )}
    </div>
  );
}

function BackgroundGroup({
  title,
  hint,
  image,
  overlay,
  form,
  set,
  problem,
}: {
  title: string;
  hint: string;
  image: "page_image" | "bg_image";
  overlay: "page_overlay" | "bg_overlay";
  form: ThemeForm;
  set: (key: string, v: string | number | boolean | undefined) => void;
  problem: (key: string) => string | undefined;
}) {
  const id = form.settings[image];
  const colour = form.settings[overlay];
  const opacity = form.settings[`${overlay}_opacity`];
  return (
    <fieldset className="theme-background">
      <legend>{title}</legend>
      <p className="field-hint">{hint}</p>
      <ImagePicker label={`${title} image`} value={typeof id === "number" ? id : undefined} onChange={(v) => set(image, v)} />
      {problem(image) && <p className="field-error">{problem(image)}</p>}
      <ColorField
        label={`${title} overlay colour`}
        hint="Laid over the image, for example to keep the text readable."
        placeholder="none"
        value={typeof colour === "string" ? colour : ""}
        onChange={(v) => set(overlay, v)}
        error={problem(overlay)}
      />
      <RangeField
        label={`${title} overlay opacity`}
        min={opacityRange.min}
        max={opacityRange.max}
        unit="%"
        fallback={opacityRange.fallback}
        value={typeof opacity === "number" ? opacity : undefined}
        onChange={(v) => set(`${overlay}_opacity`, v)}
        error={problem(`${overlay}_opacity`)}
      />
    </fieldset>
  );
}
