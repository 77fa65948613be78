// The restore upload: the archive goes up as a multipart form with the
// browser's own progress events, so a large archive shows how far it has come
// before the server starts restoring.
import { ApiError, csrfHeader, errorFromAnswer } from "../../api";

/** What the server answers after a restore. */
export interface RestoreResult {
  ok: boolean;
  auto_backup: string;
  submissions: boolean;
  counts: Record<string, number>;
  from: { version: string; created_at: string };
}

/** What a person calls the things that each table of an archive holds. */
const tableNames: Record<string, string> = {
  themes: "Themes",
  fonts: "Fonts",
  image_folders: "Library folders",
  images: "Library files",
  field_types: "Field types",
  forms: "Forms",
  form_versions: "Form versions",
  stat_counts: "Form statistics",
  flow_nodes: "Custom nodes",
  flows: "Workflows",
  flow_kv: "Values stored by workflows",
  polls: "Date findings",
  poll_log: "Date-finding deletion log",
  booking_pages: "Booking pages",
  booking_log: "Booking-page deletion log",
  sched_stats: "Scheduling statistics",
  submissions: "Submissions",
  submission_files: "Uploaded files of submissions",
  submission_log: "Submission deletion log",
  poll_votes: "Votes",
  bookings: "Bookings",
};

/** The tables of a result with their row counts, in the order the server gave them, each with its name in words. */
export function countRows(result: RestoreResult): { table: string; name: string; rows: number }[] {
  return Object.entries(result.counts).map(([table, rows]) => ({ table, name: tableNames[table] ?? table, rows }));
}

/**
 * Sends the archive. `onProgress` gets the share sent (0 to 1) while the
 * upload runs; `onUploaded` runs once every byte is out and the server works.
 */
export function uploadBackup(
  file: File,
  onProgress: (share: number) => void,
  onUploaded: () => void,
): Promise<RestoreResult> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/api/v1/backup");
    xhr.setRequestHeader(csrfHeader, "1");
    xhr.setRequestHeader("Accept", "application/json");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    xhr.upload.onload = () => onUploaded();
    xhr.onload = () => {
      if (xhr.status === 200) {
        try {
          resolve(JSON.parse(xhr.responseText) as RestoreResult);
        } catch {
          reject(errorFromAnswer(xhr.status, ""));
        }
      } else {
        reject(errorFromAnswer(xhr.status, xhr.responseText));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, "", ""));
    const form = new FormData();
    form.append("file", file, file.name);
    xhr.send(form);
  });
}
