// A field that names one image of the file library by its id: the chosen
// image's thumbnail, and a dialog listing the library's images to choose
// from. Forms (option images) and themes (backgrounds) use it.
import { useId, useState } from "react";
import { useSession } from "../../context";
import { useLoad } from "../../useLoad";
import { Button, Dialog, ErrorNotice } from "../../components/ui";
import { dimensionsText, type LibraryFile } from "./files";
import "./Files.css";

export function ImagePicker({
  label,
  value,
  onChange,
}: {
  label: string;
  /** The image id; 0 or absent for none. */
  value: number | undefined;
  onChange: (id: number | undefined) => void;
}) {
  const [open, setOpen] = useState(false);
  const labelId = useId();
  const id = value ?? 0;
  return (
    <div className="field image-picker" role="group" aria-labelledby={labelId}>
      <span id={labelId} className="field-label">
        {label}
      </span>
      <div className="image-picker-row">
        {id > 0 ? <img className="files-thumb" src={`/img/${id}`} alt={`Image ${id}`} /> : <span className="muted">No image</span>}
        <Button kind="ghost" onClick={() => setOpen(true)}>
          {id > 0 ? "Change" : "Choose image"}
          <span className="sr-only"> for {label}</span>
        </Button>
        {id > 0 && (
          <Button kind="ghost" onClick={() => onChange(undefined)}>
            Remove<span className="sr-only"> image of {label}</span>
          </Button>
        )}
      </div>
      {open && (
        <PickerDialog
          label={label}
          current={id}
          onClose={() => setOpen(false)}
          onPick={(picked) => {
            onChange(picked);
            setOpen(false);
          }}
        />
      )}
    </div>
  );
}

function PickerDialog({
  label,
  current,
  onClose,
  onPick,
}: {
  label: string;
  current: number;
  onClose: () => void;
  onPick: (id: number) => void;
}) {
  const { api } = useSession();
  const { data, error } = useLoad(() => api.get<LibraryFile[]>("/images"), [api]);
  const images = data?.filter((f) => f.kind === "image") ?? null;
  return (
    <Dialog title={`Choose an image for ${label}`} onClose={onClose} wide>
      <div className="dialog-body stack">
        <ErrorNotice error={error} />
        {images && images.length === 0 && (
          <p className="files-empty">No images yet. Upload them under Design → Files.</p>
        )}
        {images && images.length > 0 && (
          <ul className="image-picker-grid" aria-label="Images">
            {images.map((f) => (
              <li key={f.id}>
                <button type="button" className="image-picker-choice" aria-pressed={f.id === current} onClick={() => onPick(f.id)}>
                  <img className="files-thumb" src={f.url} alt="" loading="lazy" />
                  <span className="files-name">{f.name}</span>
                  <span className="muted files-meta">{dimensionsText(f)}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
      <div className="dialog-foot">
        <Button onClick={onClose} data-autofocus>
          Cancel
        </Button>
      </div>
    </Dialog>
  );
}
