// The editor of one custom field type: name, key and tag, the kind of value
// it puts into a submission, its icon, the parameters each form field sets,
// the script (written here or uploaded as a bundle), and a preview that runs
// the script as it stands, saved or not. A save sends the change stamp it
// started from, so someone else's newer save is never overwritten unseen.
import { useEffect, useId, useRef, useState } from "react";
import { conflictStamp, errorCode, errorText } from "../../errors";
import { useShowInvalid } from "../../invalid";
import { href } from "../../route";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { addLeaveGuard } from "../../leave";
import { CodeEditor } from "../../components/CodeEditor";
import { DeleteDialog } from "../../components/dialogs";
import { Button, ChoiceField, ErrorNotice, Field, Notice, PageHeader, SelectField, Spinner } from "../../components/ui";
import { Ago } from "../../components/Ago";
import { ParamsCard } from "../flownodes/NodeEditor";
import { TypePreview } from "./TypePreview";
import {
  byteSize,
  fieldOfRefusal,
  formOf,
  isDirty,
  maxCode,
  sizeText,
  starterCode,
  typeBody,
  valueTypes,
  type FieldType,
  type TypeForm,
} from "./fieldtypes";
import { keyOf } from "./keys";
// The parameter rows are styled with the custom nodes' editor.
import "../flownodes/FlowNodes.css";

function BackLink({ base }: { base: string }) {
  return (
    <a className="ft-back" href={href(base)}>
      ← All field types
    </a>
  );
}

export function TypeEditor({ base, id }: { base: string; id: number | null }) {
  const { api } = useSession();
  const { data, error, reload } = useLoad(
    () => (id === null ? Promise.resolve(null) : api.get<FieldType>(`/field-types/${id}`)),
    [api, id],
  );
  if (id !== null && data === null) {
    return (
      <>
        <BackLink base={base} />
        <PageHeader title="Field type" />
        {error === null ? <Spinner /> : <ErrorNotice error={error} />}
      </>
    );
  }
  // A new form for each stored version, so a reload after a save or a
  // conflict starts from what is stored.
  return <EditorForm key={data ? data.updated_at : "new"} base={base} stored={data} onReload={reload} />;
}

/** The tag the script of the form is expected to define. */
function expectedTag(form: TypeForm, key: string, stored: FieldType | null): string {
  if (form.tag.trim() !== "") return form.tag.trim();
  if (stored) return stored.tag;
  const k = key.trim() !== "" ? key.trim() : keyOf(form.name);
  return k === "" ? "" : `vl-${k}`;
}

function EditorForm({
  base,
  stored,
  onReload,
}: {
  base: string;
  stored: FieldType | null;
  onReload: () => Promise<void>;
}) {
  const { api, toast } = useSession();
  const [form, setFormState] = useState<TypeForm>(() => formOf(stored));
  const [key, setKeyState] = useState("");
  const [deleting, setDeleting] = useState(false);
  const save = useAction();
  const conflict = conflictStamp(save.error, "fieldType.conflict");
  // A refusal that belongs to one field stands beside it; the rest at the top.
  const place = fieldOfRefusal(errorCode(save.error), stored === null);
  const fieldError = (f: "name" | "key" | "tag") => (place === f ? errorText(save.error) : undefined);
  const atField = place !== null;
  useShowInvalid(save.error);
  const dirty = isDirty(form, stored) || key.trim() !== "";
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  useEffect(
    () => addLeaveGuard(() => (dirtyRef.current ? "The field type has unsaved changes. Leave and lose them?" : null)),
    [],
  );
  const tag = expectedTag(form, key, stored);
  const used = stored?.forms ?? [];

  // The starter script of a new type follows its tag until it is edited.
  const setForm = (next: TypeForm, nextKey = key) => {
    const before = expectedTag(form, key, stored);
    const after = expectedTag(next, nextKey, stored);
    if (stored === null && next.code === starterCode(before)) next = { ...next, code: starterCode(after) };
    setFormState(next);
  };
  const set =
    <K extends keyof TypeForm>(k: K) =>
    (v: TypeForm[K]) =>
      setForm({ ...form, [k]: v });

  const doSave = (stamp: number) =>
    void save.run(async () => {
      if (stored === null) {
        const body: Record<string, unknown> = typeBody(form);
        if (key.trim() !== "") body.key = key.trim();
        const made = await api.post<FieldType>("/field-types", body);
        toast(`Field type “${made.name}” created.`);
        dirtyRef.current = false;
        location.hash = href(`${base}/${made.id}`);
        return;
      }
      await api.put<FieldType>(`/field-types/${stored.id}`, { ...typeBody(form), base_updated_at: stamp });
      toast("Field type saved.");
      dirtyRef.current = false;
      await onReload();
    });

  return (
    <>
      <BackLink base={base} />
      <PageHeader
        title={stored === null ? "New field type" : stored.name}
        description={
          stored === null ? (
            "The key that form fields use is derived from the name unless you give one; it never changes afterwards."
          ) : (
            <>
              Key <code>{stored.key}</code> · saved <Ago ms={stored.updated_at} />
              {dirty && <span className="badge badge-warn ft-unsaved">Not saved</span>}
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
            <Button kind="primary" busy={save.busy} disabled={!dirty} onClick={() => doSave(stored?.updated_at ?? 0)}>
              {stored === null ? "Create field type" : "Save"}
            </Button>
          </>
        }
      />
      {conflict !== null ? (
        <Notice kind="error">
          <p>
            Someone saved this field type <Ago ms={conflict} />, after you opened it. Your edits are still here: load
            theirs in their place, or save yours over it.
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
        <ErrorNotice error={atField ? null : save.error} />
      )}
      <div className="ft-grid">
        <div className="ft-main">
          <section className="card stack" aria-labelledby="ft-def">
            <h2 id="ft-def">Definition</h2>
            <Field
              label="Name"
              value={form.name}
              onChange={set("name")}
              autoComplete="off"
              hint="Shown among the new fields of the form editor."
              error={fieldError("name")}
            />
            {stored === null && (
              <Field
                label="Key (optional)"
                value={key}
                onChange={(v) => {
                  setKeyState(v);
                  setForm(form, v);
                }}
                mono
                autoComplete="off"
                hint="Lowercase letters, digits and dashes. Left empty, it is made from the name."
                error={fieldError("key")}
              />
            )}
            <Field
              label="Tag (optional)"
              value={form.tag}
              onChange={set("tag")}
              mono
              autoComplete="off"
              placeholder={tag || "vl-my-field"}
              hint="The custom element the script defines: lowercase letters and digits with at least one dash. Left empty, it is “vl-” and the key."
              error={fieldError("tag")}
            />
            {used.length > 0 ? (
              <Field
                label="Kind of value"
                value={valueTypes.find((v) => v.value === form.value_type)?.label ?? form.value_type}
                onChange={() => undefined}
                readOnly
                hint={`Cannot change while forms use the field type: ${used.join(", ")}.`}
              />
            ) : (
              <SelectField
                label="Kind of value"
                value={form.value_type}
                onChange={set("value_type")}
                options={[...valueTypes]}
                hint="What the field puts into a submission."
              />
            )}
            <Field
              label="Icon (optional)"
              value={form.icon}
              onChange={set("icon")}
              mono
              autoComplete="off"
              hint="The name of a symbol: lowercase letters, digits and dashes, at most 32. Other names are not kept."
            />
          </section>
          <ParamsCard
            params={form.params}
            onChange={set("params")}
            empty="No parameters. Each form field of this type can set the ones you add; the element reads them as config."
          />
          <ScriptCard form={form} onChange={setForm} />
        </div>
        <TypePreview form={form} tag={tag} />
      </div>
      {deleting && stored && (
        <DeleteTypeDialog
          type={stored}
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

function ScriptCard({ form, onChange }: { form: TypeForm; onChange: (f: TypeForm) => void }) {
  const fileId = useId();
  const [readError, setReadError] = useState("");
  const size = byteSize(form.code);
  return (
    <section className="card stack" aria-labelledby="ft-script">
      <h2 id="ft-script">Script</h2>
      <ChoiceField
        legend="Source"
        value={form.source}
        onChange={(v) => onChange({ ...form, source: v })}
        options={[
          { value: "editor", label: "Written here", hint: "Edit the script in the editor below." },
          { value: "upload", label: "Uploaded bundle", hint: "A file built elsewhere, such as a bundle of several modules." },
        ]}
      />
      <p className="muted">
        A module that defines the custom element. The element gets <code>config</code>, <code>value</code> and{" "}
        <code>field</code>, and reports its value with a <code>vl-change</code> event whose <code>detail</code> is the
        value.
      </p>
      {form.source === "upload" ? (
        <div className="field">
          <label htmlFor={fileId}>Bundle file</label>
          <input
            id={fileId}
            type="file"
            accept=".js,.mjs,text/javascript"
            className="input"
            onChange={async (e) => {
              const file = e.target.files?.[0];
              if (!file) return;
              if (file.size > maxCode) {
                setReadError(`The file is larger than ${sizeText(maxCode)}.`);
                return;
              }
              setReadError("");
              onChange({ ...form, source: "upload", file_name: file.name, code: await file.text() });
            }}
          />
          {readError && (
            <p className="field-error" role="alert">
              {readError}
            </p>
          )}
          <p className="field-hint">
            {form.file_name ? (
              <>
                Uploaded: <code>{form.file_name}</code> · {sizeText(size)}
              </>
            ) : (
              "No bundle uploaded yet."
            )}
          </p>
        </div>
      ) : (
        <>
          <CodeEditor
            value={form.code}
            onChange={(v) => onChange({ ...form, code: v })}
            language="javascript"
            label="Script"
            minHeight="16rem"
          />
          <p className="field-hint">{sizeText(size)} of at most {sizeText(maxCode)}.</p>
        </>
      )}
    </section>
  );
}

export function DeleteTypeDialog({
  type,
  onClose,
  onDone,
}: {
  type: FieldType;
  onClose: () => void;
  onDone: () => Promise<void>;
}) {
  return (
    <DeleteDialog
      title={`Delete “${type.name}”?`}
      text="Forms can no longer use it. A field type that a form's draft or latest version still uses cannot be deleted."
      confirmLabel="Delete field type"
      path={`/field-types/${type.id}`}
      doneText={`Field type “${type.name}” deleted.`}
      onClose={onClose}
      onDone={onDone}
    />
  );
}
