// The right-hand side of the editor: the members of what is selected in the
// outline (the form's settings, its visitor texts, a step, a field, the
// thank-you page or an ending), with the publish problems found there on top.
import { useEffect, useId, useState, type ReactNode } from "react";
import { Button, CheckField, Field, Notice, SelectField, TextAreaField } from "../../../components/ui";
import { plural } from "../../../components/plural";
import { problemText, type Problem } from "../forms";
import { useSession } from "../../../context";
import { useLoad } from "../../../useLoad";
import { defaultConfig, formOf, type FieldType } from "../../fieldtypes/fieldtypes";
import { ConditionEditor, JumpsEditor } from "./Conditions";
import { Disclosure } from "./Disclosure";
import { RowActions } from "./RowActions";
import { languageTexts, textGroups, textKeys, textLabels, type Lang } from "./languages";
import { ImagePicker } from "../../files/ImagePicker";
import {
  addField,
  displaysFor,
  fieldTypes,
  findField,
  languageNames,
  members,
  moveFieldToStep,
  relabelOption,
  addOption,
  problemsAt,
  removeEnd,
  removeField,
  removeStep,
  ruleFields,
  stepLabel,
  typeLabels,
  updateEnd,
  updateField,
  updateStep,
  updateThanks,
  valueTypes,
  withText,
  type Definition,
  type End,
  type Field as FieldDef,
  type Published,
  type Selection,
  type Thanks,
} from "./model";

export interface PanelProps {
  def: Definition;
  /** What the published version fixes, so edits of labels leave it as it is. */
  published: Published;
  /** The fields whose key was typed by hand in this editor; their keys no longer follow the question. */
  typedKeys: Set<string>;
  problems: Problem[];
  onChange: (d: Definition) => void;
  onSelect: (s: Selection) => void;
}

export function Inspector({ sel, ...p }: PanelProps & { sel: Selection }) {
  switch (sel.kind) {
    case "settings":
      return <SettingsPanel {...p} />;
    case "texts":
      return <TextsPanel {...p} />;
    case "step":
      return <StepPanel id={sel.id} {...p} />;
    case "field":
      return <FieldPanel id={sel.id} {...p} />;
    case "thanks":
      return <ThanksPanel {...p} />;
    case "end":
      return <EndPanel id={sel.id} {...p} />;
  }
}

function Panel({ title, problems, children }: { title: string; problems: Problem[]; children: ReactNode }) {
  const id = useId();
  return (
    <section className="inspector" aria-labelledby={id}>
      <h2 id={id} className="inspector-title" tabIndex={-1}>
        {title}
      </h2>
      {problems.length > 0 && (
        <Notice kind="error">
          <p>To fix before publishing:</p>
          <ul className="panel-problems">
            {problems.map((p, i) => (
              <li key={i}>{problemText(p)}</li>
            ))}
          </ul>
        </Notice>
      )}
      <div className="stack">{children}</div>
    </section>
  );
}

/** A number member: absent when the box is empty; what is not yet a number stays typed but unsaved. */
export function NumField({
  label,
  value,
  onChange,
  hint,
  integer,
}: {
  label: string;
  value: number | undefined;
  onChange: (v: number | undefined) => void;
  hint?: ReactNode;
  integer?: boolean;
}) {
  const [typed, setTyped] = useState(value === undefined ? "" : String(value));
  useEffect(() => {
    setTyped((t) => (read(t) === value ? t : value === undefined ? "" : String(value)));
  }, [value]);
  function read(t: string): number | undefined {
    const s = t.trim().replace(",", ".");
    if (s === "") return undefined;
    const ok = integer ? /^-?\d+$/.test(s) : /^-?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i.test(s);
    return ok ? Number(s) : NaN;
  }
  const n = read(typed);
  return (
    <Field
      label={label}
      value={typed}
      inputMode={integer ? "numeric" : "decimal"}
      hint={hint}
      error={Number.isNaN(n) ? (integer ? "Enter a whole number." : "Enter a number.") : undefined}
      onChange={(t) => {
        setTyped(t);
        const v = read(t);
        if (!Number.isNaN(v)) onChange(v);
      }}
    />
  );
}

/** A text member that is left out of the definition when empty. */
function TextMember({
  label,
  value,
  onChange,
  ...rest
}: {
  label: string;
  value: string | undefined;
  onChange: (v: string | undefined) => void;
  hint?: ReactNode;
  mono?: boolean;
  placeholder?: string;
}) {
  return <Field label={label} value={value ?? ""} onChange={(v) => onChange(v === "" ? undefined : v)} {...rest} />;
}

/** Visitor texts by key with the defaults as placeholders; an empty box leaves the text to the next level. */
function TextsEditor({
  keys,
  texts,
  defaults,
  onChange,
}: {
  keys: readonly string[];
  texts: Record<string, string> | undefined;
  defaults: Record<string, string>;
  onChange: (t: Record<string, string> | undefined) => void;
}) {
  return (
    <div className="texts-grid">
      {keys.map((k) => (
        <Field
          key={k}
          label={textLabels[k as keyof typeof textLabels] ?? k}
          hint={`English default: “${languageTexts.en[k] ?? ""}”`}
          mono={false}
          value={texts?.[k] ?? ""}
          placeholder={defaults[k] ?? ""}
          onChange={(v) => onChange(withText(texts, k, v))}
        />
      ))}
    </div>
  );
}

/** The texts a form falls back to: its own form-wide texts over the English ones. */
function formTexts(def: Definition): Record<string, string> {
  return { ...languageTexts.en, ...(def.settings?.texts ?? {}) };
}

// ---- the form ----

function SettingsPanel({ def, onChange }: PanelProps) {
  const s = def.settings ?? {};
  const set = (patch: Partial<NonNullable<Definition["settings"]>>) => {
    const next = { ...s, ...patch };
    for (const k of Object.keys(next) as (keyof typeof next)[]) if (next[k] === undefined) delete next[k];
    onChange({ ...def, settings: next });
  };
  const poll = s.usage === "poll";
  const { api } = useSession();
  const themes = useLoad(() => api.get<{ id: number; name: string }[]>("/themes"), [api]);
  const themeList = themes.data ?? [];
  const theme = s.theme ?? 0;
  const themeOptions = [
    { value: "0", label: "Default look" },
    ...themeList.map((t) => ({ value: String(t.id), label: t.name })),
    ...(theme && !themeList.some((t) => t.id === theme) ? [{ value: String(theme), label: `Theme #${theme} (deleted)` }] : []),
  ];
  return (
    <Panel title="Form settings" problems={[]}>
      <SelectField
        label="Theme"
        value={String(theme)}
        onChange={(v) => set({ theme: Number(v) || undefined })}
        options={themeOptions}
        hint="The look of the form on its page and where it is embedded. Themes are made under Design → Themes."
      />
      <SelectField
        label="Layout"
        value={s.layout === "single" ? "single" : "steps"}
        onChange={(v) => set({ layout: v })}
        options={[
          { value: "steps", label: "Steps: each step shows all its fields" },
          { value: "single", label: "One question per screen" },
        ]}
      />
      <SelectField
        label="Used as"
        value={poll ? "poll" : ""}
        onChange={(v) =>
          set(
            v === "poll"
              ? { usage: "poll", partial: undefined, resume_device: undefined, resume_link: undefined, max_submissions: undefined, show_remaining: undefined }
              : { usage: undefined },
          )
        }
        options={[
          { value: "", label: "A form of its own" },
          { value: "poll", label: "Only along with date findings and bookings" },
        ]}
      />
      <CheckField
        label="Save the answers after every step"
        hint="Unfinished submissions are kept, and visitors may continue where they stopped."
        checked={!!s.partial}
        disabled={poll}
        onChange={(v) => set(v ? { partial: true } : { partial: undefined, resume_device: undefined, resume_link: undefined })}
      />
      <CheckField
        label="Continue on the same device"
        checked={!!s.resume_device}
        disabled={!s.partial}
        onChange={(v) => set({ resume_device: v || undefined })}
      />
      <CheckField
        label="Offer a link to continue later"
        checked={!!s.resume_link}
        disabled={!s.partial}
        onChange={(v) => set({ resume_link: v || undefined })}
      />
      {!poll && (
        <>
          <NumField
            label="Submission limit"
            integer
            value={s.max_submissions}
            hint="The form is full after this many complete submissions. Empty or 0: no limit (at most 1,000,000)."
            onChange={(v) => set(v ? { max_submissions: v } : { max_submissions: undefined, show_remaining: undefined })}
          />
          <CheckField
            label="Show the number of free places"
            checked={!!s.show_remaining}
            disabled={!s.max_submissions}
            onChange={(v) => set({ show_remaining: v || undefined })}
          />
        </>
      )}
    </Panel>
  );
}

function TextsPanel({ def, onChange }: PanelProps) {
  const [lang, setLang] = useState<Lang>("en");
  const texts = def.settings?.texts;
  const setTexts = (t: Record<string, string> | undefined) => {
    const settings = { ...(def.settings ?? {}) };
    if (t) settings.texts = t;
    else delete settings.texts;
    onChange({ ...def, settings });
  };
  return (
    <Panel title="Visitor texts" problems={[]}>
      <p className="muted">
        Buttons, messages and notes that visitors see. A text left empty falls back to the English default; steps and
        fields may have their own.
      </p>
      <div className="texts-lang">
        <SelectField<Lang>
          label="Defaults shown in"
          value={lang}
          onChange={setLang}
          options={(Object.keys(languageNames) as Lang[]).map((l) => ({ value: l, label: languageNames[l] }))}
        />
        <Button onClick={() => setTexts({ ...languageTexts[lang] })}>Use all {languageNames[lang]} texts</Button>
      </div>
      {textGroups.map((g) => (
        <Disclosure key={g.title} summary={g.title}>
          <TextsEditor keys={g.keys} texts={texts} defaults={languageTexts[lang]} onChange={setTexts} />
        </Disclosure>
      ))}
    </Panel>
  );
}

// ---- steps ----

// Own field types are offered among the new fields under this prefix.
const ownPrefix = "own:";

/** The field types of this instance; none when they cannot be read (a token without write access). */
function useOwnFieldTypes(): FieldType[] {
  const { api } = useSession();
  const { data } = useLoad(() => api.get<FieldType[]>("/field-types").catch((): FieldType[] => []), [api]);
  return data ?? [];
}

/** A new custom field set up for the type: its key, kind of value, name and parameter defaults. */
function withOwnType(def: Definition, id: string, t: FieldType): Definition {
  const config = defaultConfig(formOf(t));
  return updateField(def, id, {
    custom: t.key,
    value_type: t.value_type,
    label: t.name,
    config: Object.keys(config).length > 0 ? config : undefined,
  });
}

function StepPanel({ id, def, problems, onChange, onSelect }: PanelProps & { id: string }) {
  const index = def.steps.findIndex((s) => s.id === id);
  const [type, setType] = useState("text");
  const own = useOwnFieldTypes();
  if (index < 0) return <Gone />;
  const step = def.steps[index];
  const set = (patch: Partial<typeof step>) => onChange(updateStep(def, id, patch));
  const defaults = formTexts(def);
  return (
    <Panel title={stepLabel(step, index)} problems={problemsAt(problems, { kind: "step", id })}>
      <p className="muted">
        Id <code>{step.id}</code> · {plural(step.fields.length, "field", "fields")}
      </p>
      <TextMember label="Name" value={step.name} onChange={(v) => set({ name: v })} hint="Only shown here and in workflows." />
      <TextMember label="Title" value={step.title} onChange={(v) => set({ title: v })} hint="The heading above the fields." />
      <div className="add-field">
        <SelectField
          label="New field"
          value={type}
          onChange={setType}
          options={[
            ...fieldTypes.map((t) => ({ value: t, label: typeLabels[t] })),
            ...own.map((t) => ({ value: ownPrefix + t.key, label: `${t.name} (own field type)` })),
          ]}
        />
        <Button
          icon="plus"
          onClick={() => {
            const ownType = own.find((t) => ownPrefix + t.key === type);
            const r = addField(def, id, ownType ? "custom" : type);
            onChange(ownType ? withOwnType(r.def, r.id, ownType) : r.def);
            onSelect({ kind: "field", id: r.id });
          }}
        >
          Add field
        </Button>
      </div>
      <ConditionEditor
        legend="Show this step only when"
        none="Always shown."
        condition={step.show_if}
        fields={ruleFields(def, { kind: "step", step: index })}
        onChange={(c) => set({ show_if: c })}
      />
      <JumpsEditor
        def={def}
        step={index}
        jumps={step.jumps ?? []}
        fields={ruleFields(def, { kind: "jump", step: index })}
        onChange={(j) => set({ jumps: j.length === 0 ? undefined : j })}
      />
      <Disclosure summary="Button labels of this step">
        <TextsEditor
          keys={["next", "back", "submit"]}
          texts={step.texts}
          defaults={defaults}
          onChange={(t) => set({ texts: t })}
        />
      </Disclosure>
      <div>
        <Button
          className="btn-danger-text"
          disabled={def.steps.length <= 1}
          title={def.steps.length <= 1 ? "A form needs at least one step" : undefined}
          onClick={() => {
            if (step.fields.length > 0 && !window.confirm(`Delete this step with its ${plural(step.fields.length, "field", "fields")}?`)) return;
            onChange(removeStep(def, id));
            onSelect({ kind: "step", id: def.steps[index === 0 ? 1 : index - 1].id });
          }}
        >
          Delete step
        </Button>
      </div>
    </Panel>
  );
}

// ---- fields ----

function FieldPanel({ id, def, published, typedKeys, problems, onChange, onSelect }: PanelProps & { id: string }) {
  const at = findField(def, id);
  if (!at) return <Gone />;
  const f = at.field;
  const m = members(f);
  const fixed = typedKeys.has(id) ? { ...published, keys: new Set([...published.keys, id]) } : published;
  const set = (patch: Partial<FieldDef>) => onChange(updateField(def, id, patch, fixed));
  const step = def.steps[at.step];
  return (
    <Panel title={`${typeLabels[f.type] ?? f.type}: ${f.label?.trim() || f.key || f.id}`} problems={problemsAt(problems, { kind: "field", id })}>
      <p className="muted">
        Id <code>{f.id}</code> · on {stepLabel(step, at.step)}
      </p>
      <SelectField
        label="Type"
        value={f.type}
        onChange={(v) => set({ type: v })}
        options={fieldTypes.map((t) => ({ value: t, label: typeLabels[t] }))}
      />
      {m.has("label") && <TextMember label="Question" value={f.label} onChange={(v) => set({ label: v })} />}
      {m.has("key") && (
        <TextMember
          label="Key"
          mono
          value={f.key}
          onChange={(v) => {
            // An emptied key follows the question again.
            if (v === undefined) typedKeys.delete(id);
            else typedKeys.add(id);
            set({ key: v });
          }}
          hint={
            published.keys.has(f.id)
              ? "The name of the answer in the submission data. It was published, so changing it starts a new column in the results."
              : "The name of the answer in the submission data, made from the question until you change it. A dot nests it (address.zip)."
          }
        />
      )}
      {m.has("help") && <TextMember label="Help text" value={f.help} onChange={(v) => set({ help: v })} />}
      {m.has("placeholder") && <TextMember label="Placeholder" value={f.placeholder} onChange={(v) => set({ placeholder: v })} />}
      {m.has("required") && <CheckField label="Required" checked={!!f.required} onChange={(v) => set({ required: v || undefined })} />}
      {m.has("html") && (
        <TextAreaField label="Content (HTML)" mono rows={8} value={f.html ?? ""} onChange={(v) => set({ html: v === "" ? undefined : v })} />
      )}
      {m.has("options") && <OptionsEditor field={f} fixed={published.values.get(f.id)} onChange={(o) => set({ options: o })} />}
      {m.has("display") && (
        <SelectField label="Display" value={f.display ?? ""} onChange={(v) => set({ display: v || undefined })} options={displaysFor(f.type)} />
      )}
      {m.has("range") && (
        <div className="field-row">
          <NumField label="Minimum" value={f.min} onChange={(v) => set({ min: v })} />
          <NumField label="Maximum" value={f.max} onChange={(v) => set({ max: v })} />
          <NumField label="Step" value={f.step} onChange={(v) => set({ step: v })} />
        </div>
      )}
      {m.has("dates") && (
        <div className="field-row">
          <TextMember label="Earliest date" placeholder="YYYY-MM-DD" value={f.min_date} onChange={(v) => set({ min_date: v })} />
          <TextMember label="Latest date" placeholder="YYYY-MM-DD" value={f.max_date} onChange={(v) => set({ max_date: v })} />
        </div>
      )}
      {m.has("lengths") && (
        <div className="field-row">
          <NumField label="Fewest characters" integer value={f.min_length} onChange={(v) => set({ min_length: v })} />
          <NumField label="Most characters" integer value={f.max_length} onChange={(v) => set({ max_length: v })} />
        </div>
      )}
      {m.has("pattern") && (
        <TextMember
          label="Pattern"
          mono
          value={f.pattern}
          onChange={(v) => set({ pattern: v })}
          hint="A regular expression that the whole answer must match."
        />
      )}
      {m.has("accept") && (
        <TextMember label="Accepted file types" value={f.accept} onChange={(v) => set({ accept: v })} hint="For example .pdf, image/*" />
      )}
      {m.has("max_size_mb") && <NumField label="Largest file (MB)" value={f.max_size_mb} onChange={(v) => set({ max_size_mb: v })} />}
      {m.has("custom") && <CustomMembers field={f} onChange={set} />}
      {m.has("default") && <DefaultEditor field={f} onChange={(v) => set({ default: v })} />}
      {m.has("prefill") && (
        <TextMember
          label="Prefill from the address parameter"
          mono
          value={f.prefill}
          onChange={(v) => set({ prefill: v })}
          hint="Letters, digits, _ . and -; the page address may then bring the answer."
        />
      )}
      <ConditionEditor
        legend="Show this field only when"
        none="Always shown."
        condition={f.show_if}
        fields={ruleFields(def, { kind: "field", id })}
        onChange={(c) => set({ show_if: c })}
      />
      <Disclosure summary="Messages of this field">
        <TextsEditor keys={textKeys} texts={f.messages} defaults={formTexts(def)} onChange={(t) => set({ messages: t })} />
      </Disclosure>
      <div className="field-row field-row-end">
        <SelectField
          label="Step"
          value={step.id}
          onChange={(v) => onChange(moveFieldToStep(def, id, v))}
          options={def.steps.map((s, i) => ({ value: s.id, label: stepLabel(s, i) }))}
        />
        <Button
          className="btn-danger-text"
          onClick={() => {
            onChange(removeField(def, id));
            onSelect({ kind: "step", id: step.id });
          }}
        >
          Delete field
        </Button>
      </div>
    </Panel>
  );
}

function OptionsEditor({
  field,
  fixed,
  onChange,
}: {
  field: FieldDef;
  /** The values of the published version, which stay whatever the labels say. */
  fixed: ReadonlySet<string> | undefined;
  onChange: (o: FieldDef["options"]) => void;
}) {
  const options = field.options ?? [];
  const tiles = field.display === "tiles";
  const set = (i: number, patch: Partial<(typeof options)[number]>) =>
    onChange(options.map((o, j) => (j === i ? { ...o, ...patch } : o)));
  const move = (i: number, by: number) => {
    const next = [...options];
    const [x] = next.splice(i, 1);
    next.splice(i + by, 0, x);
    onChange(next);
  };
  return (
    <fieldset className="options">
      <legend>Options</legend>
      <ol>
        {options.map((o, i) => (
          <li key={i} className="option-row">
            <Field label={`Label ${i + 1}`} value={o.label ?? ""} onChange={(v) => onChange(relabelOption(options, i, v, fixed))} />
            <Field label={`Value ${i + 1}`} mono value={o.value} onChange={(v) => set(i, { value: v })} />
            {tiles && (
              <ImagePicker label={`Image ${i + 1}`} value={o.image} onChange={(v) => set(i, { image: v })} />
            )}
            <RowActions noun="option" index={i} count={options.length} onMove={(by) => move(i, by)} onRemove={() => onChange(options.filter((_, j) => j !== i))} />
          </li>
        ))}
      </ol>
      <Button
        kind="ghost"
        icon="plus"
        disabled={options.length >= 200}
        onClick={() => onChange([...options, addOption(options)])}
      >
        Add option
      </Button>
    </fieldset>
  );
}

function DefaultEditor({ field, onChange }: { field: FieldDef; onChange: (v: unknown) => void }) {
  const v = field.default;
  const hint = field.type === "hidden" ? "Used when the page address brings no value." : "The answer shown at first.";
  if (field.type === "yesno" || field.type === "checkbox") {
    return (
      <SelectField
        label="Default"
        hint={hint}
        value={v === true ? "true" : v === false ? "false" : ""}
        onChange={(s) => onChange(s === "" ? undefined : s === "true")}
        options={[
          { value: "", label: "None" },
          { value: "true", label: field.type === "checkbox" ? "Ticked" : "Yes" },
          { value: "false", label: field.type === "checkbox" ? "Not ticked" : "No" },
        ]}
      />
    );
  }
  if (field.type === "number" || field.type === "rating") {
    return <NumField label="Default" hint={hint} value={typeof v === "number" ? v : undefined} onChange={onChange} />;
  }
  const options = field.options ?? [];
  if (field.type === "checkboxes") {
    const chosen = Array.isArray(v) ? v : [];
    return (
      <fieldset className="choices">
        <legend>Ticked at first</legend>
        {options.map((o, i) => (
          <CheckField
            key={i}
            label={o.label || o.value}
            checked={chosen.includes(o.value)}
            onChange={(on) => {
              const next = options.map((x) => x.value).filter((x) => (x === o.value ? on : chosen.includes(x)));
              onChange(next.length === 0 ? undefined : next);
            }}
          />
        ))}
      </fieldset>
    );
  }
  if (field.type === "select" || field.type === "radio") {
    return (
      <SelectField
        label="Default"
        hint={hint}
        value={typeof v === "string" ? v : ""}
        onChange={(s) => onChange(s === "" ? undefined : s)}
        options={[{ value: "", label: "None" }, ...options.map((o) => ({ value: o.value, label: o.label || o.value }))]}
      />
    );
  }
  return (
    <Field
      label="Default"
      hint={hint}
      type={field.type === "date" ? "date" : "text"}
      value={v === undefined || v === null ? "" : String(v)}
      onChange={(s) => onChange(s === "" ? undefined : s)}
    />
  );
}

function CustomMembers({ field, onChange }: { field: FieldDef; onChange: (p: Partial<FieldDef>) => void }) {
  const [config, setConfig] = useState(field.config ? JSON.stringify(field.config, null, 2) : "");
  const [bad, setBad] = useState(false);
  return (
    <>
      <TextMember label="Custom field type key" mono value={field.custom} onChange={(v) => onChange({ custom: v })} />
      <SelectField
        label="Kind of value"
        value={field.value_type ?? "text"}
        onChange={(v) => onChange({ value_type: v })}
        options={valueTypes.map((t) => ({ value: t, label: t }))}
      />
      <TextAreaField
        label="Settings (JSON object)"
        mono
        rows={5}
        value={config}
        error={bad ? "Enter a JSON object; it is kept once it reads as one." : undefined}
        onChange={(t) => {
          setConfig(t);
          if (t.trim() === "") {
            setBad(false);
            onChange({ config: undefined });
            return;
          }
          try {
            const v: unknown = JSON.parse(t);
            const ok = v !== null && typeof v === "object" && !Array.isArray(v);
            setBad(!ok);
            if (ok) onChange({ config: v as Record<string, unknown> });
          } catch {
            setBad(true);
          }
        }}
      />
    </>
  );
}

// ---- endings ----

function EndingMembers({ value, onChange }: { value: Thanks; onChange: (p: Partial<Thanks>) => void }) {
  const redirect = value.mode === "redirect";
  return (
    <>
      <SelectField
        label="What visitors get"
        value={redirect ? "redirect" : "message"}
        onChange={(v) => onChange({ mode: v })}
        options={[
          { value: "message", label: "A message" },
          { value: "redirect", label: "A redirect to another page" },
        ]}
      />
      {redirect ? (
        <TextMember
          label="Address"
          value={value.url}
          onChange={(v) => onChange({ url: v })}
          hint="Starts with https:// or http://. Answers may be put in by their key in curly braces: {email}."
        />
      ) : (
        <>
          <TextMember label="Title" value={value.title} onChange={(v) => onChange({ title: v })} />
          <TextAreaField
            label="Text"
            rows={5}
            value={value.text ?? ""}
            onChange={(v) => onChange({ text: v === "" ? undefined : v })}
            hint="Answers may be put in by their key in curly braces: {name}."
          />
        </>
      )}
    </>
  );
}

function ThanksPanel({ def, problems, onChange }: PanelProps) {
  return (
    <Panel title="Thank-you page" problems={problemsAt(problems, { kind: "thanks" })}>
      <p className="muted">The standard ending, after the last step or a jump to it.</p>
      <EndingMembers value={def.thanks ?? {}} onChange={(p) => onChange(updateThanks(def, p))} />
    </Panel>
  );
}

function EndPanel({ id, def, problems, onChange, onSelect }: PanelProps & { id: string }) {
  const e = (def.ends ?? []).find((x) => x.id === id);
  if (!e) return <Gone />;
  const set = (p: Partial<End>) => onChange(updateEnd(def, id, p));
  return (
    <Panel title={`Ending “${e.name || e.id}”`} problems={problemsAt(problems, { kind: "end", id })}>
      <p className="muted">
        Id <code>{e.id}</code> · reached only by a jump
      </p>
      <TextMember label="Name" value={e.name} onChange={(v) => set({ name: v })} hint="Only shown here." />
      <EndingMembers value={e} onChange={set} />
      <CheckField
        label="Discard the submission"
        hint="Answers that reach this ending are not stored and start no workflow."
        checked={!!e.discard}
        onChange={(v) => set({ discard: v || undefined })}
      />
      <div>
        <Button
          className="btn-danger-text"
          onClick={() => {
            onChange(removeEnd(def, id));
            onSelect({ kind: "thanks" });
          }}
        >
          Delete ending
        </Button>
      </div>
    </Panel>
  );
}

function Gone() {
  return <p className="muted">This part is no longer in the draft.</p>;
}
