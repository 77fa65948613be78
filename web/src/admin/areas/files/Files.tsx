// The file library at "/design/files": the folder tree (create, rename, move
// by dragging or by dialog, delete), the files of the chosen folder as a grid
// or a list with their usage and lock, uploads by picker or drop (one request
// per file, each with its own progress and refusal), and at
// "/design/files/cleanup" the files nobody uses, to select and delete.
import { useId, useRef, useState, type DragEvent, type ReactNode } from "react";
import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type DragEndEvent,
} from "@dnd-kit/core";
import { useSession } from "../../context";
import { errorText } from "../../errors";
import { href } from "../../route";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { Button, copyText, ErrorNotice, Field, PageHeader, SelectField } from "../../components/ui";
import { ConfirmDialog, DeleteDialog, FormDialog } from "../../components/dialogs";
import { Table } from "../../components/Table";
import { NotFound } from "../../screens/Pending";
import { sizeText } from "../fieldtypes/fieldtypes";
import {
  canMoveFolder,
  dimensionsText,
  fileAccept,
  flatTree,
  folderPath,
  folderTree,
  typeText,
  uploadFile,
  usersText,
  type Folder,
  type LibraryFile,
} from "./files";
import "./Files.css";

export default function Files({ base, rest }: { base: string; rest: string }) {
  if (rest === "") return <Library base={base} />;
  if (rest === "/cleanup") return <Cleanup base={base} />;
  return <NotFound />;
}

interface Upload {
  key: number;
  name: string;
  share: number;
  state: "sending" | "done" | "refused";
  message: string;
}

type View = "grid" | "list";
const viewKey = "vl-files-view";

function storedView(): View {
  try {
    return localStorage.getItem(viewKey) === "list" ? "list" : "grid";
  } catch {
    return "grid";
  }
}

/** The thumbnail of an image, or a block naming a document's type. */
function Thumb({ file }: { file: LibraryFile }) {
  return file.kind === "image" ? (
    <img className="files-thumb" src={file.url} alt="" loading="lazy" />
  ) : (
    <span className="files-thumb files-doc" aria-hidden="true">
      {typeText(file.type)}
    </span>
  );
}

type Dialogs =
  | { kind: "rename"; file: LibraryFile }
  | { kind: "move"; file: LibraryFile }
  | { kind: "delete"; file: LibraryFile }
  | { kind: "newFolder" }
  | { kind: "renameFolder"; folder: Folder }
  | { kind: "moveFolder"; folder: Folder }
  | { kind: "deleteFolder"; folder: Folder };

function Library({ base }: { base: string }) {
  const { api, toast } = useSession();
  const { data, error, reload } = useLoad(
    () => Promise.all([api.get<LibraryFile[]>("/images"), api.get<Folder[]>("/image-folders")]),
    [api],
  );
  const [current, setCurrent] = useState(0);
  const [view, setView] = useState<View>(storedView);
  const [uploads, setUploads] = useState<Upload[]>([]);
  const [dialog, setDialog] = useState<Dialogs | null>(null);
  const [dragging, setDragging] = useState(false);
  const action = useAction();
  const nextKey = useRef(0);
  const pickerId = useId();
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }), useSensor(KeyboardSensor));

  const files = data?.[0] ?? null;
  const folders = data?.[1] ?? [];
  // A folder deleted meanwhile leaves its view for the top level.
  const folder = current !== 0 && !folders.some((f) => f.id === current) ? 0 : current;
  const shown = files?.filter((f) => f.folder_id === folder) ?? null;

  const chooseView = (v: View) => {
    setView(v);
    try {
      localStorage.setItem(viewKey, v);
    } catch {
      // The choice lasts this visit only.
    }
  };

  const send = async (list: File[]) => {
    const started = list.map((file) => ({ file, key: ++nextKey.current }));
    setUploads((u) => [
      ...started.map(({ file, key }) => ({ key, name: file.name, share: 0, state: "sending" as const, message: "" })),
      // A new upload starts a new list: earlier outcomes, refusals too, are done with.
      ...u.filter((x) => x.state === "sending"),
    ]);
    const change = (key: number, patch: Partial<Upload>) =>
      setUploads((u) => u.map((x) => (x.key === key ? { ...x, ...patch } : x)));
    await Promise.all(
      started.map(async ({ file, key }) => {
        try {
          const f = await uploadFile(file, folder, (share) => change(key, { share }));
          change(key, { state: "done", share: 1, message: [typeText(f.type), sizeText(f.size)].join(", ") });
        } catch (e) {
          change(key, { state: "refused", message: errorText(e) });
        }
      }),
    );
    await reload();
  };

  const patchFile = (file: LibraryFile, body: object, done: string) =>
    action.run(async () => {
      await api.patch(`/images/${file.id}`, body);
      toast(done);
      await reload();
    });

  const moveFolder = (f: Folder, parent: number) =>
    action.run(async () => {
      await api.patch(`/image-folders/${f.id}`, { parent_id: parent });
      toast(`“${f.name}” moved to ${folderPath(folders, parent)}.`);
      await reload();
    });

  const onDragEnd = (e: DragEndEvent) => {
    const what = String(e.active.id);
    const target = e.over ? Number(String(e.over.id).slice("into-".length)) : NaN;
    if (Number.isNaN(target)) return;
    if (what.startsWith("file-")) {
      const file = files?.find((f) => f.id === Number(what.slice(5)));
      if (file && file.folder_id !== target) {
        void patchFile(file, { folder_id: target }, `“${file.name}” moved to ${folderPath(folders, target)}.`);
      }
    } else if (what.startsWith("folder-")) {
      const f = folders.find((x) => x.id === Number(what.slice(7)));
      if (f && f.parent_id !== target && canMoveFolder(folders, f.id, target)) void moveFolder(f, target);
    }
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    const list = [...e.dataTransfer.files];
    if (list.length > 0) void send(list);
  };

  const nodes = flatTree(folderTree(folders));
  const close = () => setDialog(null);
  return (
    <>
      <PageHeader
        title="Files"
        description="Images and documents for forms and themes: option images, backgrounds, pictures in texts and downloads. Every file has a public address; folders only keep order."
        actions={
          <>
            <a className="btn btn-secondary files-link" href={href(base + "/cleanup")}>
              <span className="btn-label">Clean up</span>
            </a>
            <label className="btn btn-primary" htmlFor={pickerId}>
              <span className="btn-label">Upload files</span>
            </label>
          </>
        }
      />
      <input
        id={pickerId}
        className="sr-only"
        type="file"
        multiple
        accept={fileAccept}
        onChange={(e) => {
          const list = [...(e.target.files ?? [])];
          e.target.value = "";
          if (list.length > 0) void send(list);
        }}
      />
      <ErrorNotice error={error ?? action.error} />
      <DndContext sensors={sensors} onDragEnd={onDragEnd}>
        <div className="files-layout">
          <nav className="card files-tree" aria-label="Folders">
            <div className="files-tree-head">
              <h2>Folders</h2>
              <Button kind="ghost" icon="plus" onClick={() => setDialog({ kind: "newFolder" })}>
                New folder
              </Button>
            </div>
            <ul>
              <FolderRow label="Top level" id={0} depth={0} current={folder === 0} onOpen={() => setCurrent(0)} />
              {nodes.map((n) => (
                <FolderRow
                  key={n.folder.id}
                  label={n.folder.name}
                  id={n.folder.id}
                  depth={n.depth + 1}
                  current={folder === n.folder.id}
                  onOpen={() => setCurrent(n.folder.id)}
                  actions={
                    <>
                      <Button kind="ghost" onClick={() => setDialog({ kind: "renameFolder", folder: n.folder })}>
                        Rename<span className="sr-only"> folder {n.folder.name}</span>
                      </Button>
                      <Button kind="ghost" onClick={() => setDialog({ kind: "moveFolder", folder: n.folder })}>
                        Move<span className="sr-only"> folder {n.folder.name}</span>
                      </Button>
                      <Button
                        kind="ghost"
                        className="btn-danger-text"
                        onClick={() => setDialog({ kind: "deleteFolder", folder: n.folder })}
                      >
                        Delete<span className="sr-only"> folder {n.folder.name}</span>
                      </Button>
                    </>
                  }
                />
              ))}
            </ul>
            {folders.length === 0 && data && <p className="muted files-tree-empty">No folders yet.</p>}
          </nav>
          <section className="files-main" aria-labelledby={`${pickerId}-where`}>
            <div className="files-bar">
              <h2 id={`${pickerId}-where`}>{folderPath(folders, folder)}</h2>
              <div className="files-views" role="group" aria-label="View">
                <Button kind={view === "grid" ? "primary" : "ghost"} aria-pressed={view === "grid"} onClick={() => chooseView("grid")}>
                  Grid
                </Button>
                <Button kind={view === "list" ? "primary" : "ghost"} aria-pressed={view === "list"} onClick={() => chooseView("list")}>
                  List
                </Button>
              </div>
            </div>
            <div
              className={dragging ? "files-drop dragging" : "files-drop"}
              onDragOver={(e) => {
                if (!e.dataTransfer.types.includes("Files")) return;
                e.preventDefault();
                setDragging(true);
              }}
              onDragLeave={() => setDragging(false)}
              onDrop={onDrop}
            >
              <p>
                Drop files here to upload them into this folder, or{" "}
                <label htmlFor={pickerId} className="files-pick">
                  choose files
                </label>
                . Images (PNG, JPEG, GIF, WebP) up to 5 MB; PDF, Office, OpenDocument, ZIP, TXT and CSV documents up
                to 20 MB.
              </p>
            </div>
            {uploads.length > 0 && (
              <ul className="files-uploads" aria-label="Uploads">
                {uploads.map((u) => (
                  <li key={u.key} className={`files-upload ${u.state}`}>
                    <span className="files-upload-name">{u.name}</span>
                    {u.state === "sending" ? (
                      <progress max={1} value={u.share} aria-label={`Uploading ${u.name}`} />
                    ) : (
                      <span className="files-upload-state" role={u.state === "refused" ? "alert" : undefined}>
                        {u.state === "done" ? `Uploaded: ${u.message}` : `Refused: ${u.message}`}
                      </span>
                    )}
                  </li>
                ))}
              </ul>
            )}
            {shown && shown.length === 0 && (
              <p className="files-empty">
                {files?.length === 0
                  ? "No files yet. Upload images and documents, then use them in forms and themes."
                  : "This folder holds no files."}
              </p>
            )}
            {shown && shown.length > 0 && view === "grid" && (
              <ul className="files-grid" aria-label="Files">
                {shown.map((f) => (
                  <FileCard key={f.id} file={f} actions={<FileActions file={f} onDialog={setDialog} onPatch={patchFile} />} />
                ))}
              </ul>
            )}
            {shown && shown.length > 0 && view === "list" && (
              <Table
                label="Files"
                items={shown}
                rowKey={(f) => f.id}
                empty={null}
                columns={[
                  { key: "thumb", header: "", label: "Preview", cell: (f) => <Thumb file={f} /> },
                  {
                    key: "name",
                    header: "Name",
                    cell: (f) => (
                      <>
                        <span className="files-name">{f.name}</span>
                        {f.locked && <span className="files-badge">Locked</span>}
                      </>
                    ),
                  },
                  { key: "type", header: "Type", cell: (f) => typeText(f.type) },
                  { key: "size", header: "Size", className: "num", cell: (f) => <span className="files-nowrap">{sizeText(f.size)}</span> },
                  { key: "dims", header: "Dimensions", cell: (f) => dimensionsText(f) },
                  { key: "users", header: "Used by", cell: (f) => usersText(f) || <span className="muted">nobody</span> },
                  {
                    key: "actions",
                    header: "",
                    className: "actions",
                    cell: (f) => <FileActions file={f} onDialog={setDialog} onPatch={patchFile} />,
                  },
                ]}
              />
            )}
          </section>
        </div>
      </DndContext>
      {dialog?.kind === "rename" && <RenameFileDialog file={dialog.file} onClose={close} onDone={reload} />}
      {dialog?.kind === "move" && <MoveFileDialog file={dialog.file} folders={folders} onClose={close} onDone={reload} />}
      {dialog?.kind === "delete" && (
        <DeleteDialog
          title={`Delete ${dialog.file.name}?`}
          text={
            dialog.file.locked
              ? "The file is locked: unlock it first."
              : usersText(dialog.file)
                ? `Used by ${usersText(dialog.file)}: a file in use cannot be deleted.`
                : "Its address stops working; pages that still link to it show nothing there."
          }
          confirmLabel="Delete file"
          path={`/images/${dialog.file.id}`}
          doneText={`${dialog.file.name} deleted.`}
          onClose={close}
          onDone={reload}
        />
      )}
      {dialog?.kind === "newFolder" && (
        <FolderNameDialog
          title={`New folder in ${folderPath(folders, folder)}`}
          initial=""
          submitLabel="Create folder"
          onClose={close}
          save={async (name) => {
            await api.post("/image-folders", { name, parent_id: folder });
            toast(`Folder “${name.trim()}” created.`);
            await reload();
          }}
        />
      )}
      {dialog?.kind === "renameFolder" && (
        <FolderNameDialog
          title={`Rename folder ${dialog.folder.name}`}
          initial={dialog.folder.name}
          submitLabel="Save"
          onClose={close}
          save={async (name) => {
            await api.patch(`/image-folders/${dialog.folder.id}`, { name });
            toast("Folder renamed.");
            await reload();
          }}
        />
      )}
      {dialog?.kind === "moveFolder" && (
        <MoveFolderDialog folder={dialog.folder} folders={folders} onClose={close} onDone={reload} />
      )}
      {dialog?.kind === "deleteFolder" && (
        <DeleteDialog
          title={`Delete folder ${dialog.folder.name}?`}
          text={`No file is deleted: its files and folders move to ${folderPath(folders, dialog.folder.parent_id)}.`}
          confirmLabel="Delete folder"
          path={`/image-folders/${dialog.folder.id}`}
          doneText={`Folder “${dialog.folder.name}” deleted.`}
          onClose={close}
          onDone={reload}
        />
      )}
    </>
  );
}

/** One folder of the tree: opens on click, takes dropped files and folders, and (but the top level) can be dragged by its handle. */
function FolderRow({
  label,
  id,
  depth,
  current,
  onOpen,
  actions,
}: {
  label: string;
  id: number;
  depth: number;
  current: boolean;
  onOpen: () => void;
  actions?: ReactNode;
}) {
  const drop = useDroppable({ id: `into-${id}` });
  const drag = useDraggable({ id: `folder-${id}`, disabled: id === 0 });
  const classes = ["files-folder", drop.isOver ? "over" : "", drag.isDragging ? "dragged" : ""].filter(Boolean).join(" ");
  return (
    <li
      ref={(el) => {
        drop.setNodeRef(el);
        drag.setNodeRef(el);
      }}
      className={classes}
      style={{ paddingLeft: `${depth * 14 + 4}px` }}
    >
      {id !== 0 && (
        <button type="button" className="files-handle" aria-label={`Drag folder ${label}`} {...drag.attributes} {...drag.listeners}>
          ⠿
        </button>
      )}
      <button type="button" className="files-folder-open" aria-current={current ? "true" : undefined} onClick={onOpen}>
        {label}
      </button>
      {actions && <span className="files-folder-actions">{actions}</span>}
    </li>
  );
}

function FileCard({ file, actions }: { file: LibraryFile; actions: ReactNode }) {
  const drag = useDraggable({ id: `file-${file.id}` });
  const users = usersText(file);
  return (
    <li ref={drag.setNodeRef} className={drag.isDragging ? "card files-card dragged" : "card files-card"} aria-label={file.name}>
      <div className="files-card-top">
        <Thumb file={file} />
        <button type="button" className="files-handle" aria-label={`Drag ${file.name} to a folder`} {...drag.attributes} {...drag.listeners}>
          ⠿
        </button>
      </div>
      <div className="files-card-body">
        <span className="files-name">{file.name}</span>
        <span className="muted files-meta">
          {[typeText(file.type), sizeText(file.size), dimensionsText(file)].filter(Boolean).join(" · ")}
        </span>
        <span className="muted files-meta">{users ? `Used by ${users}` : "Used by nobody"}</span>
        {file.locked && <span className="files-badge">Locked</span>}
      </div>
      <div className="files-card-actions">{actions}</div>
    </li>
  );
}

function FileActions({
  file,
  onDialog,
  onPatch,
}: {
  file: LibraryFile;
  onDialog: (d: Dialogs) => void;
  onPatch: (file: LibraryFile, body: object, done: string) => Promise<unknown>;
}) {
  const { toast } = useSession();
  const name = <span className="sr-only"> {file.name}</span>;
  const used = (file.forms?.length ?? 0) + (file.themes?.length ?? 0) > 0;
  return (
    <>
      <Button kind="ghost" onClick={() => onDialog({ kind: "rename", file })}>
        Rename{name}
      </Button>
      <Button kind="ghost" onClick={() => onDialog({ kind: "move", file })}>
        Move{name}
      </Button>
      <Button
        kind="ghost"
        onClick={() =>
          void onPatch(file, { locked: !file.locked }, file.locked ? `${file.name} unlocked.` : `${file.name} locked.`)
        }
      >
        {file.locked ? "Unlock" : "Lock"}
        {name}
      </Button>
      <Button
        kind="ghost"
        onClick={() => void copyText(file.url).then((ok) => toast(ok ? "Address copied." : "The address could not be copied."))}
      >
        Copy address{name}
      </Button>
      <a className="btn btn-ghost files-link" href={file.url} download={file.name}>
        <span className="btn-label">
          Download{name}
        </span>
      </a>
      <Button
        kind="ghost"
        className="btn-danger-text"
        disabled={used}
        title={used ? "In use by a form or a theme: it cannot be deleted." : undefined}
        onClick={() => onDialog({ kind: "delete", file })}
      >
        Delete{name}
      </Button>
    </>
  );
}

function RenameFileDialog({ file, onClose, onDone }: { file: LibraryFile; onClose: () => void; onDone: () => Promise<void> }) {
  const { api, toast } = useSession();
  const { busy, error, run } = useAction();
  const [name, setName] = useState(file.name);
  const save = () =>
    void run(async () => {
      const saved = await api.patch<LibraryFile>(`/images/${file.id}`, { name });
      toast(`Renamed to ${saved.name}.`);
      onClose();
      await onDone();
    });
  return (
    <FormDialog title={`Rename ${file.name}`} onClose={onClose} onSubmit={save} error={error} busy={busy} submitLabel="Save">
      <Field label="Name" value={name} onChange={setName} hint="The name of downloads; the address of an image stays the same." />
    </FormDialog>
  );
}

/** The folders as choices, indented by depth, with the top level first. */
function folderChoices(folders: Folder[], allowed: (id: number) => boolean = () => true) {
  return [
    { value: "0", label: "Top level" },
    ...flatTree(folderTree(folders))
      .filter((n) => allowed(n.folder.id))
      .map((n) => ({ value: String(n.folder.id), label: `${"  ".repeat(n.depth)}${folderPath(folders, n.folder.id)}` })),
  ];
}

function MoveFileDialog({
  file,
  folders,
  onClose,
  onDone,
}: {
  file: LibraryFile;
  folders: Folder[];
  onClose: () => void;
  onDone: () => Promise<void>;
}) {
  const { api, toast } = useSession();
  const { busy, error, run } = useAction();
  const [target, setTarget] = useState(String(file.folder_id));
  const save = () =>
    void run(async () => {
      await api.patch(`/images/${file.id}`, { folder_id: Number(target) });
      toast(`${file.name} moved to ${folderPath(folders, Number(target))}.`);
      onClose();
      await onDone();
    });
  return (
    <FormDialog title={`Move ${file.name}`} onClose={onClose} onSubmit={save} error={error} busy={busy} submitLabel="Move">
      <SelectField label="Folder" value={target} onChange={setTarget} options={folderChoices(folders)} />
    </FormDialog>
  );
}

function MoveFolderDialog({
  folder,
  folders,
  onClose,
  onDone,
}: {
  folder: Folder;
  folders: Folder[];
  onClose: () => void;
  onDone: () => Promise<void>;
}) {
  const { api, toast } = useSession();
  const { busy, error, run } = useAction();
  const [target, setTarget] = useState(String(folder.parent_id));
  const save = () =>
    void run(async () => {
      await api.patch(`/image-folders/${folder.id}`, { parent_id: Number(target) });
      toast(`“${folder.name}” moved to ${folderPath(folders, Number(target))}.`);
      onClose();
      await onDone();
    });
  return (
    <FormDialog title={`Move folder ${folder.name}`} onClose={onClose} onSubmit={save} error={error} busy={busy} submitLabel="Move">
      <SelectField
        label="Into"
        value={target}
        onChange={setTarget}
        options={folderChoices(folders, (id) => canMoveFolder(folders, folder.id, id))}
      />
    </FormDialog>
  );
}

function FolderNameDialog({
  title,
  initial,
  submitLabel,
  onClose,
  save,
}: {
  title: string;
  initial: string;
  submitLabel: string;
  onClose: () => void;
  save: (name: string) => Promise<void>;
}) {
  const { busy, error, run } = useAction();
  const [name, setName] = useState(initial);
  const submit = () =>
    void run(async () => {
      await save(name);
      onClose();
    });
  return (
    <FormDialog title={title} onClose={onClose} onSubmit={submit} error={error} busy={busy} submitLabel={submitLabel}>
      <Field label="Folder name" value={name} onChange={setName} hint="1 to 100 characters, no slashes." />
    </FormDialog>
  );
}

function Cleanup({ base }: { base: string }) {
  const { api, toast } = useSession();
  const { data, error, reload } = useLoad(() => api.get<LibraryFile[]>("/images/cleanup"), [api]);
  const [chosen, setChosen] = useState<Set<number> | null>(null);
  const [asking, setAsking] = useState(false);
  // Nothing starts selected: the administrator picks what to delete.
  const selected = chosen ?? new Set<number>();
  const picked = data?.filter((f) => selected.has(f.id)) ?? [];
  const freed = picked.reduce((n, f) => n + f.size, 0);
  const toggle = (id: number, on: boolean) => {
    const next = new Set(selected);
    if (on) next.add(id);
    else next.delete(id);
    setChosen(next);
  };
  const all = data !== null && data.length > 0 && picked.length === data.length;
  return (
    <>
      <PageHeader
        title="Clean up files"
        description="Files that no form and no theme uses and that are not locked. Forms count with their draft and their published version."
        actions={
          <a className="btn btn-secondary files-link" href={href(base)}>
            <span className="btn-label">Back to files</span>
          </a>
        }
      />
      <ErrorNotice error={error} />
      {data && data.length === 0 && (
        <p className="files-empty">Nothing to clean up: every file is used by a form or a theme, or locked.</p>
      )}
      {data && data.length > 0 && (
        <>
          <div className="files-bar">
            <label className="files-check">
              <input type="checkbox" checked={all} onChange={(e) => setChosen(new Set(e.target.checked ? data.map((f) => f.id) : []))} />
              Select all
            </label>
            <span className="muted" aria-live="polite">
              {picked.length} of {data.length} selected{picked.length > 0 ? ` · ${sizeText(freed)} to free` : ""}
            </span>
            <Button kind="danger" disabled={picked.length === 0} onClick={() => setAsking(true)}>
              Delete selected
            </Button>
          </div>
          <Table
            label="Unused files"
            items={data}
            rowKey={(f) => f.id}
            empty={null}
            columns={[
              {
                key: "pick",
                header: "",
                label: "Selected",
                cell: (f) => (
                  <input
                    type="checkbox"
                    aria-label={`Select ${f.name}`}
                    checked={selected.has(f.id)}
                    onChange={(e) => toggle(f.id, e.target.checked)}
                  />
                ),
              },
              { key: "thumb", header: "", label: "Preview", cell: (f) => <Thumb file={f} /> },
              { key: "name", header: "Name", cell: (f) => <span className="files-name">{f.name}</span> },
              { key: "type", header: "Type", cell: (f) => typeText(f.type) },
              { key: "size", header: "Size", className: "num", cell: (f) => <span className="files-nowrap">{sizeText(f.size)}</span> },
            ]}
          />
        </>
      )}
      {asking && (
        <ConfirmDialog
          title={picked.length === 1 ? "Delete 1 file?" : `Delete ${picked.length} files?`}
          confirmLabel="Delete files"
          onClose={() => setAsking(false)}
          onConfirm={async () => {
            const done = await api.post<{ deleted: number; size: number }>("/images/cleanup", { ids: picked.map((f) => f.id) });
            toast(`${done.deleted === 1 ? "1 file" : `${done.deleted} files`} deleted, ${sizeText(done.size)} freed.`);
            setAsking(false);
            setChosen(null);
            await reload();
          }}
        >
          {`Their addresses stop working. ${sizeText(freed)} will be freed. Files that came into use meanwhile stay.`}
        </ConfirmDialog>
      )}
    </>
  );
}
