// The small set of building blocks every screen is made of: buttons, forms and
// fields, notices, dialogs, page headers and table placeholders. They carry the
// keyboard and focus habits so the screens need not repeat them.
import {
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type Ref,
} from "react";
import { errorText, isForwardingError } from "../errors";
import { href } from "../route";
import { Icon, type IconName } from "./icons";

type ButtonKind = "primary" | "secondary" | "danger" | "ghost";

export function Button({
  kind = "secondary",
  busy = false,
  icon,
  children,
  className,
  disabled,
  type = "button",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { kind?: ButtonKind; busy?: boolean; icon?: IconName }) {
  return (
    <button
      {...rest}
      type={type}
      className={["btn", `btn-${kind}`, className].filter(Boolean).join(" ")}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
    >
      <span className="btn-label">
        {icon && <Icon name={icon} size={16} />}
        {children}
      </span>
      {busy && <span className="spinner btn-spinner" aria-hidden="true" />}
    </button>
  );
}

/**
 * A form whose checks and request the screen does itself: the browser neither
 * validates it nor loads a page on submit; onSubmit runs instead.
 */
export function Form({
  onSubmit,
  className,
  children,
}: {
  onSubmit: () => void;
  className?: string;
  children: ReactNode;
}) {
  return (
    <form
      className={className}
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
      noValidate
    >
      {children}
    </form>
  );
}

type FieldProps = Omit<InputHTMLAttributes<HTMLInputElement>, "onChange" | "value"> & {
  label: string;
  hint?: ReactNode;
  value: string;
  onChange: (v: string) => void;
  invalid?: boolean;
  /** The refusal of this field's value, shown below it; it marks the field invalid. */
  error?: ReactNode;
  inputRef?: Ref<HTMLInputElement>;
  mono?: boolean;
};

/** The ids that tie a field's hint and error text to its control, and the two texts below it. */
function useFieldNotes(hint: ReactNode, error: ReactNode) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : undefined;
  const errorId = error ? `${id}-error` : undefined;
  const describedBy = [errorId, hintId].filter(Boolean).join(" ") || undefined;
  const notes = (
    <>
      {error && (
        <p className="field-error" id={errorId}>
          {error}
        </p>
      )}
      {hint && (
        <p className="field-hint" id={hintId}>
          {hint}
        </p>
      )}
    </>
  );
  return { id, describedBy, notes };
}

/** A labelled text input with an optional error and hint below it. */
export function Field({ label, hint, value, onChange, invalid, error, inputRef, mono, className, ...rest }: FieldProps) {
  const { id, describedBy, notes } = useFieldNotes(hint, error);
  return (
    <div className={["field", className].filter(Boolean).join(" ")}>
      <label htmlFor={id}>{label}</label>
      <input
        {...rest}
        id={id}
        ref={inputRef}
        className={mono ? "input mono" : "input"}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        aria-invalid={invalid || !!error || undefined}
        aria-describedby={describedBy}
        spellCheck={false}
      />
      {notes}
    </div>
  );
}

/** A labelled multi-line input, in a fixed-width font when it holds code or data. */
export function TextAreaField({
  label,
  hint,
  value,
  onChange,
  error,
  rows = 12,
  mono,
  areaRef,
  readOnly,
}: {
  label: string;
  hint?: ReactNode;
  value: string;
  onChange: (v: string) => void;
  error?: ReactNode;
  rows?: number;
  mono?: boolean;
  areaRef?: Ref<HTMLTextAreaElement>;
  readOnly?: boolean;
}) {
  const { id, describedBy, notes } = useFieldNotes(hint, error);
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <textarea
        id={id}
        ref={areaRef}
        className={mono ? "input textarea mono" : "input textarea"}
        value={value}
        rows={rows}
        readOnly={readOnly}
        onChange={(e) => onChange(e.target.value)}
        aria-invalid={!!error || undefined}
        aria-describedby={describedBy}
        spellCheck={false}
      />
      {notes}
    </div>
  );
}

/** A labelled drop-down list of choices. */
export function SelectField<T extends string>({
  label,
  hint,
  value,
  onChange,
  options,
}: {
  label: string;
  hint?: ReactNode;
  value: T;
  onChange: (v: T) => void;
  options: { value: T; label: string }[];
}) {
  const { id, describedBy, notes } = useFieldNotes(hint, undefined);
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select
        id={id}
        className="input select"
        value={value}
        onChange={(e) => onChange(e.target.value as T)}
        aria-describedby={describedBy}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      {notes}
    </div>
  );
}

/** A checkbox with a label and an optional line of explanation. */
export function CheckField({
  label,
  hint,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  hint?: ReactNode;
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className={disabled ? "check is-disabled" : "check"}>
      <input
        id={id}
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
        aria-describedby={hint ? `${id}-hint` : undefined}
      />
      <div>
        <label htmlFor={id}>{label}</label>
        {hint && (
          <p className="field-hint" id={`${id}-hint`}>
            {hint}
          </p>
        )}
      </div>
    </div>
  );
}

/** A set of mutually exclusive choices, each with a line of explanation, and the refusal of the choice below them. */
export function ChoiceField<T extends string>({
  legend,
  value,
  onChange,
  options,
  error,
}: {
  legend: string;
  value: T;
  onChange: (v: T) => void;
  options: { value: T; label: string; hint: string }[];
  error?: ReactNode;
}) {
  const name = useId();
  return (
    <fieldset className="choices" aria-describedby={error ? `${name}-error` : undefined}>
      <legend>{legend}</legend>
      {options.map((o) => (
        <label key={o.value} className={o.value === value ? "choice is-selected" : "choice"}>
          <input
            type="radio"
            name={name}
            value={o.value}
            checked={o.value === value}
            onChange={() => onChange(o.value)}
          />
          <span>
            <span className="choice-label">{o.label}</span>
            <span className="choice-hint">{o.hint}</span>
          </span>
        </label>
      ))}
      {error && (
        <p className="field-error" id={`${name}-error`}>
          {error}
        </p>
      )}
    </fieldset>
  );
}

/** A message block: errors are announced at once, other kinds politely. */
export function Notice({ kind, children }: { kind: "error" | "success" | "info"; children: ReactNode }) {
  return (
    <div className={`notice notice-${kind}`} role={kind === "error" ? "alert" : "status"}>
      <Icon name={kind === "success" ? "check" : kind === "error" ? "alert" : "info"} size={18} />
      <div>{children}</div>
    </div>
  );
}

/** The error notice for a failed request or load; nothing while there is no error. */
export function ErrorNotice({ error }: { error: unknown }) {
  if (error === null) return null;
  if (isForwardingError(error)) {
    return (
      <Notice kind="error">
        {errorText(error)} <a href={href("/settings/remotes")}>Settings → Remote instances</a>
      </Notice>
    );
  }
  return <Notice kind="error">{errorText(error)}</Notice>;
}

/**
 * A modal dialog on the native element, which keeps focus inside and closes on
 * Escape. Focus goes to the element marked data-autofocus (else the first
 * field) and returns to where it was when the dialog goes.
 */
export function Dialog({
  title,
  onClose,
  children,
  wide,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  wide?: boolean;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const before = document.activeElement as HTMLElement | null;
    if (!dialog.open) dialog.showModal();
    const first =
      dialog.querySelector<HTMLElement>("[data-autofocus]") ??
      dialog.querySelector<HTMLElement>(".dialog-body input:not([disabled]), .dialog-body button, .dialog-foot button");
    first?.focus();
    return () => {
      if (dialog.open) dialog.close();
      if (before && document.contains(before)) before.focus();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      className={wide ? "dialog dialog-wide" : "dialog"}
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      <div className="dialog-head">
        <h2 id={titleId}>{title}</h2>
        <button type="button" className="icon-btn" onClick={onClose} aria-label="Close">
          <Icon name="close" size={18} />
        </button>
      </div>
      {children}
    </dialog>
  );
}

/** Copies text to the clipboard; where the clipboard API is refused it selects and copies the given field. */
export async function copyText(text: string, field?: HTMLInputElement | HTMLTextAreaElement | null): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    if (!field) return false;
    field.focus();
    field.select();
    try {
      return document.execCommand("copy");
    } catch {
      return false;
    }
  }
}

export function CopyButton({ text, field }: { text: string; field?: () => HTMLInputElement | HTMLTextAreaElement | null }) {
  const [state, setState] = useState<"idle" | "copied" | "failed">("idle");
  useEffect(() => {
    if (state === "idle") return;
    const t = window.setTimeout(() => setState("idle"), 2500);
    return () => window.clearTimeout(t);
  }, [state]);
  return (
    <Button
      kind={state === "copied" ? "secondary" : "primary"}
      className="copy-btn"
      icon={state === "copied" ? "check" : "copy"}
      onClick={async () => setState((await copyText(text, field?.())) ? "copied" : "failed")}
    >
      {state === "copied" ? "Copied" : state === "failed" ? "Select and copy" : "Copy"}
    </Button>
  );
}

export function PageHeader({ title, description, actions }: { title: string; description?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-head">
      <div>
        <h1 tabIndex={-1}>{title}</h1>
        {description && <p className="page-desc">{description}</p>}
      </div>
      {actions && <div className="page-actions">{actions}</div>}
    </header>
  );
}

/** A placeholder row of a table whose rows are still loading; hidden from screen readers. */
export function SkeletonRow({ cells }: { cells: number }) {
  return (
    <tr className="skeleton-row" aria-hidden="true">
      {Array.from({ length: cells }, (_, i) => (
        <td key={i}>
          <span className="skeleton" />
        </td>
      ))}
    </tr>
  );
}

/**
 * The body rows of a list that loads: placeholder rows while it has not come
 * yet, one row with the empty text when it holds nothing, else the row that
 * `children` draws for each item.
 */
export function ListRows<T>({
  items,
  cells,
  placeholders = 1,
  empty,
  children,
}: {
  items: readonly T[] | null;
  cells: number;
  placeholders?: number;
  empty: ReactNode;
  children: (item: T) => ReactNode;
}) {
  if (items === null) return Array.from({ length: placeholders }, (_, i) => <SkeletonRow key={i} cells={cells} />);
  if (items.length === 0) {
    return (
      <tr>
        <td colSpan={cells} className="table-empty">
          {empty}
        </td>
      </tr>
    );
  }
  return items.map(children);
}

export function Spinner({ label = "Loading" }: { label?: string }) {
  return (
    <div className="loading" role="status">
      <span className="spinner" aria-hidden="true" />
      <span className="sr-only">{label}</span>
    </div>
  );
}
