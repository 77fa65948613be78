// The file library as the server answers it: files and folders, the folder
// tree with its paths, what may move where, and the upload of one file with
// the browser's progress events (one request per file, so each file succeeds
// or is refused on its own).
import { ApiError, csrfHeader, errorFromAnswer } from "../../api";

export interface LibraryFile {
  id: number;
  name: string;
  type: string;
  kind: "image" | "document";
  width: number;
  height: number;
  size: number;
  created_at: number;
  /** 0 for the top level. */
  folder_id: number;
  locked: boolean;
  /** The public address. */
  url: string;
  /** The names of the forms and themes that use the file; absent in the cleanup list. */
  forms?: string[];
  themes?: string[];
}

export interface Folder {
  id: number;
  /** 0 for the top level. */
  parent_id: number;
  name: string;
}

export interface FolderNode {
  folder: Folder;
  depth: number;
  children: FolderNode[];
}

/** The file endings the server takes (it decides by content). */
export const fileAccept =
  ".png,.jpg,.jpeg,.gif,.webp,.pdf,.zip,.docx,.xlsx,.pptx,.odt,.ods,.odp,.doc,.xls,.ppt,.txt,.csv";

/**
 * The folders as a tree in the server's order (name, then id). A folder whose
 * parent is missing stands at the top, so none is lost.
 */
export function folderTree(folders: Folder[]): FolderNode[] {
  const ids = new Set(folders.map((f) => f.id));
  const byParent = new Map<number, Folder[]>();
  for (const f of folders) {
    const parent = ids.has(f.parent_id) && f.parent_id !== f.id ? f.parent_id : 0;
    byParent.set(parent, [...(byParent.get(parent) ?? []), f]);
  }
  const seen = new Set<number>();
  const grow = (parent: number, depth: number): FolderNode[] =>
    (byParent.get(parent) ?? [])
      .filter((f) => !seen.has(f.id) && seen.add(f.id))
      .map((f) => ({ folder: f, depth, children: grow(f.id, depth + 1) }));
  return grow(0, 0);
}

/** The tree as a list in reading order, each folder with its depth. */
export function flatTree(nodes: FolderNode[]): FolderNode[] {
  return nodes.flatMap((n) => [n, ...flatTree(n.children)]);
}

/** "Top / Photos / 2026": where a folder lies; "Top level" for 0. */
export function folderPath(folders: Folder[], id: number): string {
  const byID = new Map(folders.map((f) => [f.id, f]));
  const names: string[] = [];
  for (let f = byID.get(id); f && names.length <= 101; f = byID.get(f.parent_id)) names.unshift(f.name);
  return names.length === 0 ? "Top level" : names.join(" / ");
}

/** Whether a folder may move under `parent`: not under itself nor under one of its descendants. */
export function canMoveFolder(folders: Folder[], id: number, parent: number): boolean {
  const byID = new Map(folders.map((f) => [f.id, f]));
  for (let at = parent, steps = 0; at !== 0 && steps <= 101; steps++) {
    if (at === id) return false;
    at = byID.get(at)?.parent_id ?? 0;
  }
  return true;
}

/** "1024 × 768" for an image with dimensions, else "". */
export function dimensionsText(f: Pick<LibraryFile, "width" | "height">): string {
  return f.width > 0 && f.height > 0 ? `${f.width} × ${f.height}` : "";
}

/** A short name for the file's type: "PNG", "PDF", "Word", … */
export function typeText(type: string): string {
  const names: Record<string, string> = {
    "image/png": "PNG",
    "image/jpeg": "JPEG",
    "image/gif": "GIF",
    "image/webp": "WebP",
    "application/pdf": "PDF",
    "application/zip": "ZIP",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document": "Word",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet": "Excel",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation": "PowerPoint",
    "application/vnd.oasis.opendocument.text": "OpenDocument text",
    "application/vnd.oasis.opendocument.spreadsheet": "OpenDocument sheet",
    "application/vnd.oasis.opendocument.presentation": "OpenDocument slides",
    "application/msword": "Word 97",
    "application/vnd.ms-excel": "Excel 97",
    "application/vnd.ms-powerpoint": "PowerPoint 97",
    "text/plain": "Text",
    "text/csv": "CSV",
  };
  return names[type] ?? type;
}

/** Who uses a file, in words; "" for nobody. */
export function usersText(f: Pick<LibraryFile, "forms" | "themes">): string {
  const parts: string[] = [];
  if (f.forms?.length) parts.push(`${f.forms.length === 1 ? "form" : "forms"} ${f.forms.join(", ")}`);
  if (f.themes?.length) parts.push(`${f.themes.length === 1 ? "theme" : "themes"} ${f.themes.join(", ")}`);
  return parts.join("; ");
}

/** Sends one file into a folder (0: top level); `onProgress` gets the share sent (0 to 1). */
export function uploadFile(file: File, folder: number, onProgress: (share: number) => void): Promise<LibraryFile> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/api/v1/images");
    xhr.setRequestHeader(csrfHeader, "1");
    xhr.setRequestHeader("Accept", "application/json");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      if (xhr.status === 201) {
        try {
          resolve(JSON.parse(xhr.responseText) as LibraryFile);
        } catch {
          reject(errorFromAnswer(xhr.status, ""));
        }
      } else {
        reject(errorFromAnswer(xhr.status, xhr.responseText));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, "", "the connection failed"));
    const form = new FormData();
    if (folder > 0) form.append("folder_id", String(folder));
    form.append("file", file, file.name);
    xhr.send(form);
  });
}
