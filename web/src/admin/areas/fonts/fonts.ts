// Uploaded fonts as the server answers them, grouped into their families, and
// the upload of one file with the browser's progress events (one request per
// file, so each file succeeds or is refused on its own).
import { ApiError, csrfHeader, errorFromAnswer } from "../../api";

export interface Font {
  id: number;
  family: string;
  weight: number;
  style: "normal" | "italic";
  format: "woff2" | "woff" | "ttf" | "otf";
  /** The uploaded file's name. */
  name: string;
  size: number;
  created_at: number;
  /** The public address of the file. */
  url: string;
  /** The names of the themes that use the family. */
  themes: string[];
}

export interface Family {
  name: string;
  fonts: Font[];
  themes: string[];
}

/** The weights a font may have, with their usual names. */
export const weights = [
  { value: "100", label: "100 – Thin" },
  { value: "200", label: "200 – Extra light" },
  { value: "300", label: "300 – Light" },
  { value: "400", label: "400 – Regular" },
  { value: "500", label: "500 – Medium" },
  { value: "600", label: "600 – Semi-bold" },
  { value: "700", label: "700 – Bold" },
  { value: "800", label: "800 – Extra bold" },
  { value: "900", label: "900 – Black" },
];

/** The file endings the server takes (it decides by content). */
export const fontAccept = ".woff2,.woff,.ttf,.otf";

/**
 * The families of a list in the server's order. Names are compared exactly:
 * two families that differ only in case stay two.
 */
export function familiesOf(fonts: Font[]): Family[] {
  const out: Family[] = [];
  const byName = new Map<string, Family>();
  for (const f of fonts) {
    let fam = byName.get(f.family);
    if (!fam) {
      fam = { name: f.family, fonts: [], themes: f.themes };
      byName.set(f.family, fam);
      out.push(fam);
    }
    fam.fonts.push(f);
  }
  return out;
}

/** "Bold italic" and the like. */
export function variantText(f: Pick<Font, "weight" | "style">): string {
  const name = weights.find((w) => w.value === String(f.weight))?.label.split(" – ")[1] ?? String(f.weight);
  return f.style === "italic" ? `${name} italic` : name;
}

/** Sends one font file; `onProgress` gets the share sent (0 to 1). */
export function uploadFont(file: File, onProgress: (share: number) => void): Promise<Font> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/api/v1/fonts");
    xhr.setRequestHeader(csrfHeader, "1");
    xhr.setRequestHeader("Accept", "application/json");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      if (xhr.status === 201) {
        try {
          resolve(JSON.parse(xhr.responseText) as Font);
        } catch {
          reject(errorFromAnswer(xhr.status, ""));
        }
      } else {
        reject(errorFromAnswer(xhr.status, xhr.responseText));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, "", "the connection failed"));
    const form = new FormData();
    form.append("file", file, file.name);
    xhr.send(form);
  });
}
