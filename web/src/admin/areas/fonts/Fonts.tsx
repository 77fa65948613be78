// Uploaded fonts at "/design/fonts": the families with a sample line in each
// of their faces, uploads by picker or drop (one request per file, each with
// its own progress and refusal), and the change and deletion of a variant.
import { useEffect, useId, useRef, useState, type DragEvent } from "react";
import { useSession } from "../../context";
import { errorText } from "../../errors";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { Button, ErrorNotice, Field, PageHeader, SelectField } from "../../components/ui";
import { DeleteDialog, FormDialog } from "../../components/dialogs";
import { Table } from "../../components/Table";
import { NotFound } from "../../screens/Pending";
import { sizeText } from "../fieldtypes/fieldtypes";
import { familiesOf, fontAccept, uploadFont, variantText, weights, type Family, type Font } from "./fonts";
import "./Fonts.css";

export default function Fonts({ rest }: { base: string; rest: string }) {
  return rest === "" ? <FontList /> : <NotFound />;
}

interface Upload {
  key: number;
  name: string;
  share: number;
  state: "sending" | "done" | "refused";
  message: string;
}

const sample = "The quick brown fox jumps over the lazy dog 0123456789";

/** The face name under which the admin page loads one uploaded file. */
function faceName(f: Font): string {
  return `vl-font-${f.id}`;
}

/** Loads each font's file as a face of its own, so each sample shows exactly that file. */
function useFaces(fonts: Font[] | null) {
  const loaded = useRef(new Map<number, FontFace>());
  useEffect(() => {
    if (!fonts || typeof FontFace === "undefined") return;
    for (const f of fonts) {
      if (loaded.current.has(f.id)) continue;
      const face = new FontFace(faceName(f), `url(${JSON.stringify(f.url)})`);
      loaded.current.set(f.id, face);
      document.fonts.add(face);
      face.load().catch(() => {
        // A file that does not load shows the sample in the fallback face.
      });
    }
  }, [fonts]);
  useEffect(() => {
    const faces = loaded.current;
    return () => {
      for (const face of faces.values()) document.fonts.delete(face);
      faces.clear();
    };
  }, []);
}

function FontList() {
  const { api } = useSession();
  const { data, error, reload } = useLoad(() => api.get<Font[]>("/fonts"), [api]);
  const [uploads, setUploads] = useState<Upload[]>([]);
  const [editing, setEditing] = useState<Font | null>(null);
  const [removing, setRemoving] = useState<Font | null>(null);
  const [dragging, setDragging] = useState(false);
  const nextKey = useRef(0);
  const pickerId = useId();
  useFaces(data);

  const send = async (files: File[]) => {
    const started = files.map((file) => ({ file, key: ++nextKey.current }));
    setUploads((u) => [
      ...started.map(({ file, key }) => ({ key, name: file.name, share: 0, state: "sending" as const, message: "" })),
      ...u.filter((x) => x.state !== "done"),
    ]);
    const change = (key: number, patch: Partial<Upload>) =>
      setUploads((u) => u.map((x) => (x.key === key ? { ...x, ...patch } : x)));
    await Promise.all(
      started.map(async ({ file, key }) => {
        try {
          const f = await uploadFont(file, (share) => change(key, { share }));
          change(key, { state: "done", share: 1, message: `${f.family}, ${variantText(f)}` });
        } catch (e) {
          change(key, { state: "refused", message: errorText(e) });
        }
      }),
    );
    await reload();
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    const files = [...e.dataTransfer.files];
    if (files.length > 0) void send(files);
  };

  const families = data ? familiesOf(data) : null;
  return (
    <>
      <PageHeader
        title="Fonts"
        description="Font files of your own that themes can use instead of the built-in font stacks. Each file is one variant of a family: a weight and a style."
        actions={
          <label className="btn btn-primary" htmlFor={pickerId}>
            <span className="btn-label">Upload fonts</span>
          </label>
        }
      />
      <input
        id={pickerId}
        className="sr-only"
        type="file"
        multiple
        accept={fontAccept}
        onChange={(e) => {
          const files = [...(e.target.files ?? [])];
          e.target.value = "";
          if (files.length > 0) void send(files);
        }}
      />
      <div
        className={dragging ? "fonts-drop dragging" : "fonts-drop"}
        onDragOver={(e) => {
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={onDrop}
      >
        <p>
          Drop WOFF2, WOFF, TTF or OTF files here, or{" "}
          <label htmlFor={pickerId} className="fonts-pick">
            choose files
          </label>
          . At most 5 MB each; family, weight and style are read from the file name.
        </p>
      </div>
      {uploads.length > 0 && (
        <ul className="fonts-uploads" aria-label="Uploads">
          {uploads.map((u) => (
            <li key={u.key} className={`fonts-upload ${u.state}`}>
              <span className="fonts-upload-name">{u.name}</span>
              {u.state === "sending" ? (
                <progress max={1} value={u.share} aria-label={`Uploading ${u.name}`} />
              ) : (
                <span className="fonts-upload-state" role={u.state === "refused" ? "alert" : undefined}>
                  {u.state === "done" ? `Uploaded: ${u.message}` : `Refused: ${u.message}`}
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
      <ErrorNotice error={error} />
      {families && families.length === 0 && (
        <p className="fonts-empty">No fonts yet. Upload the files of a family, then choose it in a theme.</p>
      )}
      {families?.map((fam) => (
        <FamilyCard key={fam.name} family={fam} onEdit={setEditing} onRemove={setRemoving} />
      ))}
      {editing && <EditFontDialog font={editing} onClose={() => setEditing(null)} onDone={reload} />}
      {removing && (
        <DeleteDialog
          title={`Delete ${removing.family}, ${variantText(removing)}?`}
          text={
            removing.themes.length > 0
              ? `Used by the themes ${removing.themes.join(", ")}. The last file of a family that themes use cannot be deleted.`
              : "Pages that load this file fall back to another face."
          }
          confirmLabel="Delete font"
          path={`/fonts/${removing.id}`}
          doneText={`${removing.family}, ${variantText(removing)} deleted.`}
          onClose={() => setRemoving(null)}
          onDone={reload}
        />
      )}
    </>
  );
}

function FamilyCard({
  family,
  onEdit,
  onRemove,
}: {
  family: Family;
  onEdit: (f: Font) => void;
  onRemove: (f: Font) => void;
}) {
  const headingId = useId();
  return (
    <section className="card fonts-family" aria-labelledby={headingId}>
      <header className="fonts-family-head">
        <h2 id={headingId}>{family.name}</h2>
        <span className="muted">
          {family.fonts.length === 1 ? "1 variant" : `${family.fonts.length} variants`}
          {" · "}
          {family.themes.length > 0 ? `used by ${family.themes.join(", ")}` : "used by no theme"}
        </span>
      </header>
      <Table
        label={`Variants of ${family.name}`}
        items={family.fonts}
        rowKey={(f) => f.id}
        empty={null}
        columns={[
          {
            key: "sample",
            header: "Sample",
            cell: (f) => (
              <>
                <span
                  className="fonts-sample"
                  data-font={f.id}
                  style={{ fontFamily: `"${faceName(f)}", system-ui`, fontWeight: f.weight, fontStyle: f.style }}
                >
                  {sample}
                </span>
                <span className="cell-sub">{f.name}</span>
              </>
            ),
          },
          { key: "weight", header: "Weight", cell: (f) => f.weight },
          { key: "style", header: "Style", cell: (f) => f.style },
          { key: "format", header: "Format", cell: (f) => f.format.toUpperCase() },
          { key: "size", header: "Size", cell: (f) => <span className="fonts-size">{sizeText(f.size)}</span> },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (f) => (
              <>
                <Button kind="ghost" onClick={() => onEdit(f)}>
                  Edit<span className="sr-only"> {variantText(f)}</span>
                </Button>
                <Button kind="ghost" className="btn-danger-text" onClick={() => onRemove(f)}>
                  Delete<span className="sr-only"> {variantText(f)}</span>
                </Button>
              </>
            ),
          },
        ]}
      />
    </section>
  );
}

function EditFontDialog({ font, onClose, onDone }: { font: Font; onClose: () => void; onDone: () => Promise<void> }) {
  const { api, toast } = useSession();
  const { busy, error, run } = useAction();
  const [family, setFamily] = useState(font.family);
  const [weight, setWeight] = useState(String(font.weight));
  const [style, setStyle] = useState<Font["style"]>(font.style);
  const save = () =>
    void run(async () => {
      const saved = await api.put<Font>(`/fonts/${font.id}`, { family, weight: Number(weight), style });
      toast(`${saved.family}, ${variantText(saved)} saved.`);
      onClose();
      await onDone();
    });
  return (
    <FormDialog title={`Edit ${font.name}`} onClose={onClose} onSubmit={save} error={error} busy={busy} submitLabel="Save">
      <Field label="Family" value={family} onChange={setFamily} hint="Letters, digits, spaces, - and _ (at most 60)." />
      <SelectField label="Weight" value={weight} onChange={setWeight} options={weights} />
      <SelectField
        label="Style"
        value={style}
        onChange={setStyle}
        options={[
          { value: "normal", label: "Normal" },
          { value: "italic", label: "Italic" },
        ]}
      />
    </FormDialog>
  );
}
