// The download of a form's submissions as a CSV file. The server writes the
// whole file before it sends the first byte, so the button first says that
// the file is being prepared, then shows how much of it has arrived; the
// browser saves it under the name the server gives.
import { useState } from "react";
import { ApiError, errorFromAnswer } from "../../api";
import { Button, ErrorNotice } from "../../components/ui";
import { exportFileName, exportPath } from "./exporting";
import "./ExportButton.css";

type Progress = { phase: "idle" } | { phase: "preparing" } | { phase: "loading"; loaded: number; total: number };

/** Reads the body while counting its bytes; `total` is 0 when the server did not say. */
async function readCounting(res: Response, onBytes: (loaded: number) => void): Promise<Blob> {
  if (!res.body) return res.blob();
  const reader = res.body.getReader();
  const parts: BlobPart[] = [];
  let loaded = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    loaded += value.byteLength;
    onBytes(loaded);
  }
  return new Blob(parts, { type: "text/csv;charset=utf-8" });
}

async function failure(res: Response): Promise<ApiError> {
  return errorFromAnswer(res.status, await res.text());
}

/**
 * Exports the submissions of a form that match `query` (the list's filter,
 * without paging). `of` names the form to assistive technology where several
 * such buttons share a screen.
 */
export function ExportButton({ formID, query = "", of }: { formID: number; query?: string; of?: string }) {
  const [progress, setProgress] = useState<Progress>({ phase: "idle" });
  const [error, setError] = useState<unknown>(null);

  const run = async () => {
    setError(null);
    setProgress({ phase: "preparing" });
    try {
      const res = await fetch(`/api/v1${exportPath(formID, query)}`, { credentials: "same-origin", cache: "no-store" });
      if (!res.ok) throw await failure(res);
      const total = Number(res.headers.get("Content-Length") ?? 0) || 0;
      setProgress({ phase: "loading", loaded: 0, total });
      const blob = await readCounting(res, (loaded) => setProgress({ phase: "loading", loaded, total }));
      const url = URL.createObjectURL(blob);
      const a = document.createElement("a");
      a.href = url;
      a.download = exportFileName(res.headers.get("Content-Disposition"), formID);
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10_000);
    } catch (e) {
      setError(e instanceof ApiError ? e : new ApiError(0, "", e instanceof Error ? e.message : String(e)));
    } finally {
      setProgress({ phase: "idle" });
    }
  };

  const busy = progress.phase !== "idle";
  const percent = progress.phase === "loading" && progress.total > 0 ? Math.floor((progress.loaded / progress.total) * 100) : null;
  return (
    <div className="export">
      {/* The progress below stands in for the button's spinner, so the label stays readable. */}
      <Button icon="backup" disabled={busy} onClick={() => void run()}>
        Export CSV
        {of !== undefined && <span className="sr-only"> of “{of}”</span>}
      </Button>
      {busy && (
        <div className="export-progress" role="status">
          <progress
            aria-label="Export progress"
            max={100}
            value={percent ?? undefined}
          />
          <span>
            {progress.phase === "preparing"
              ? "Preparing the file…"
              : percent !== null
                ? `Downloading… ${percent}%`
                : "Downloading…"}
          </span>
        </div>
      )}
      <ErrorNotice error={error} />
    </div>
  );
}
