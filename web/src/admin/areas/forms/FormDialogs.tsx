// The dialogs of the forms area: a new form and a copy of one.
import { useEffect, useRef, useState, type RefObject } from "react";
import { errorText } from "../../errors";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { FormDialog } from "../../components/dialogs";
import { Field, SelectField } from "../../components/ui";
import { settingsFieldOf, type FormResponse, type SettingsField } from "./forms";
import { languageChoices, type Lang } from "../../../texts/index";

const languages = languageChoices;

/** The refusal shown at a field, and the rest shown at the top of the dialog. */
function splitError(error: unknown): { field: SettingsField | null; top: unknown; text: string } {
  const field = settingsFieldOf(error, {});
  return { field, top: field === null ? error : null, text: error === null ? "" : errorText(error) };
}

/** Selects the input of the field that a new refusal belongs to, so it can be typed over at once. */
export function useFocusRefused(
  error: unknown,
  field: SettingsField | null,
  refs: Partial<Record<SettingsField, RefObject<HTMLInputElement | null>>>,
) {
  const latest = useRef(refs);
  latest.current = refs;
  useEffect(() => {
    if (field) latest.current[field]?.current?.select();
  }, [error, field]);
}

export function CreateFormDialog({
  onClose,
  onCreated,
}: {
  onClose: () => void;
  onCreated: (form: FormResponse) => void;
}) {
  const { api, toast } = useSession();
  const [name, setName] = useState("");
  const [key, setKey] = useState("");
  const [lang, setLang] = useState<Lang>("en");
  const { busy, error, run } = useAction();
  const { field, top, text } = splitError(error);
  const nameRef = useRef<HTMLInputElement>(null);
  const keyRef = useRef<HTMLInputElement>(null);
  useFocusRefused(error, field, { name: nameRef, key: keyRef });

  const submit = () =>
    void run(async () => {
      const f = await api.post<FormResponse>("/forms", { name, key, lang });
      toast(`Form “${f.name}” created.`);
      onClose();
      onCreated(f);
    });

  return (
    <FormDialog title="New form" onClose={onClose} onSubmit={submit} error={top} busy={busy} submitLabel="Create form">
      <Field
        label="Name"
        value={name}
        onChange={setName}
        inputRef={nameRef}
        autoComplete="off"
        data-autofocus
        error={field === "name" ? text : undefined}
        hint="Shown here in the admin only."
      />
      <Field
        label="Key"
        value={key}
        onChange={setKey}
        inputRef={keyRef}
        mono
        autoComplete="off"
        error={field === "key" ? text : undefined}
        hint="Part of the form's public address. Leave it empty to make one from the name."
      />
      <SelectField<Lang>
        label="Language"
        value={lang}
        onChange={setLang}
        options={languages}
        hint="The language of the buttons, messages and thank-you page that visitors see. Each text can be changed later."
      />
    </FormDialog>
  );
}

export function DuplicateFormDialog({
  source,
  onClose,
  onCreated,
}: {
  source: { id: number; name: string };
  onClose: () => void;
  onCreated: (copy: FormResponse) => void | Promise<void>;
}) {
  const { api, toast } = useSession();
  const [name, setName] = useState(`Copy of ${source.name}`);
  const { busy, error, run } = useAction();
  const { field, top, text } = splitError(error);
  const nameRef = useRef<HTMLInputElement>(null);
  useFocusRefused(error, field, { name: nameRef });

  const submit = () =>
    void run(async () => {
      const copy = await api.post<FormResponse>(`/forms/${source.id}/duplicate`, { name });
      toast(`Form “${copy.name}” created as a copy.`);
      onClose();
      await onCreated(copy);
    });

  return (
    <FormDialog
      title={`Duplicate “${source.name}”`}
      onClose={onClose}
      onSubmit={submit}
      error={top}
      busy={busy}
      submitLabel="Duplicate"
    >
      <p className="dialog-text">
        The copy gets the draft and a key of its own. It starts unpublished; versions, retention settings and
        submissions stay with the original.
      </p>
      <Field
        label="Name of the copy"
        value={name}
        onChange={setName}
        inputRef={nameRef}
        autoComplete="off"
        data-autofocus
        error={field === "name" ? text : undefined}
      />
    </FormDialog>
  );
}
