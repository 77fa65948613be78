// Settings → Backup: the whole content of this instance as one ZIP archive,
// and its restore. The downloads are plain links, so the browser streams the
// archive to disk with its own progress and nothing of it passes through the
// page; the restore asks first, then shows the upload's progress, the
// server's work and its result or refusal.
import { useRef, useState } from "react";
import type { Area } from "../../area";
import { Icon } from "../../components/icons";
import { Button, Dialog, ErrorNotice, Notice, PageHeader } from "../../components/ui";
import { countRows, uploadBackup, type RestoreResult } from "./restore";
import "./Backup.css";
import { formatTime } from "../../format";

/** The address of a download; with submissions it also carries the uploaded files. */
export function backupHref(submissions: boolean): string {
  return submissions ? "/api/v1/backup?submissions=1" : "/api/v1/backup";
}

export default function Backup({ area }: { area: Area }) {
  return (
    <>
      <PageHeader title={area.label} description={area.description} />
      <div className="columns backup-columns">
        <section className="card stack" aria-labelledby="backup-download">
          <h2 id="backup-download">Download a backup</h2>
          <p className="muted">
            The archive is made while it downloads, so a large instance takes a while; your browser shows how far it
            has come.
          </p>
          <div className="backup-actions">
            <a className="btn btn-primary" href={backupHref(false)} download>
              <span className="btn-label">
                <Icon name="backup" size={16} />
                Download backup
              </span>
            </a>
            <a className="btn btn-secondary" href={backupHref(true)} download>
              <span className="btn-label">
                <Icon name="backup" size={16} />
                Download with submissions and files
              </span>
            </a>
          </div>
        </section>
        <RestoreCard />
        <section className="card stack" aria-labelledby="backup-contents">
          <h2 id="backup-contents">What a backup holds</h2>
          <p>
            Forms with their published versions, themes, fonts, the file library, custom field types, workflows with
            their custom nodes and stored values, date findings, booking pages, statistics, and the connection and
            email settings.
          </p>
          <p>
            With submissions, the archive also holds every submission with its uploaded files, the votes of date
            findings and the bookings.
          </p>
          <p>
            It never holds accounts, sessions, API tokens, sign-in settings or remote instances: those stay with this
            instance. Passwords of connections and email stay sealed with this instance's key, so another instance
            cannot open them.
          </p>
        </section>
      </div>
    </>
  );
}

type Phase =
  | { kind: "idle" }
  | { kind: "uploading"; share: number }
  | { kind: "restoring" }
  | { kind: "done"; result: RestoreResult }
  | { kind: "failed"; error: unknown };

function RestoreCard() {
  const [file, setFile] = useState<File | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const input = useRef<HTMLInputElement>(null);
  const working = phase.kind === "uploading" || phase.kind === "restoring";

  const start = () => {
    if (!file) return;
    setConfirming(false);
    setPhase({ kind: "uploading", share: 0 });
    uploadBackup(
      file,
      (share) => setPhase({ kind: "uploading", share }),
      () => setPhase({ kind: "restoring" }),
    ).then(
      (result) => setPhase({ kind: "done", result }),
      (error: unknown) => setPhase({ kind: "failed", error }),
    );
  };

  return (
    <section className="card stack" aria-labelledby="backup-restore">
      <h2 id="backup-restore">Restore a backup</h2>
      <p className="muted">Replaces the content of this instance with the content of an archive.</p>
      <div className="backup-file">
        <label htmlFor="backup-file-input">Backup archive</label>
        <input
          id="backup-file-input"
          ref={input}
          type="file"
          accept=".zip,application/zip"
          disabled={working}
          onChange={(e) => {
            setFile(e.target.files?.[0] ?? null);
            setPhase({ kind: "idle" });
          }}
        />
      </div>
      <div>
        <Button kind="danger" disabled={!file || working} onClick={() => setConfirming(true)}>
          Restore…
        </Button>
      </div>
      {phase.kind === "uploading" && (
        <div className="stack backup-progress">
          <label htmlFor="backup-upload-progress">Uploading {Math.round(phase.share * 100)} %</label>
          <progress id="backup-upload-progress" max={1} value={phase.share} />
        </div>
      )}
      {phase.kind === "restoring" && (
        <p className="backup-progress" role="status">
          <span className="spinner" aria-hidden="true" /> Restoring…
        </p>
      )}
      {phase.kind === "failed" && <ErrorNotice error={phase.error} />}
      {phase.kind === "done" && <RestoreDone result={phase.result} />}
      {confirming && file && (
        <Dialog title="Restore this backup?" onClose={() => setConfirming(false)}>
          <div className="dialog-body stack">
            <p className="dialog-text">
              The content of this instance is replaced by the content of <strong>{file.name}</strong>: forms, themes,
              fonts, the file library, field types, workflows, date findings, booking pages, statistics and the
              connection and email settings; with an archive that holds submissions, also all submissions, votes,
              bookings and uploaded files.
            </p>
            <p className="dialog-text">
              Accounts, API tokens, sign-in settings, remote instances and the admin switch stay as they are.
            </p>
            <p className="dialog-text">A safety copy of the current state is written first.</p>
          </div>
          <div className="dialog-foot">
            <Button onClick={() => setConfirming(false)} data-autofocus>
              Cancel
            </Button>
            <Button kind="danger" onClick={start}>
              Restore
            </Button>
          </div>
        </Dialog>
      )}
    </section>
  );
}

function RestoreDone({ result }: { result: RestoreResult }) {
  return (
    <div className="stack">
      <Notice kind="success">
        Restored the backup of version {result.from.version} made {madeAt(result.from.created_at)}
        {result.submissions ? ", with submissions" : ""}.
      </Notice>
      <p>
        Safety copy of the state before: <code>{result.auto_backup}</code>
      </p>
      <table className="backup-counts">
        <caption>What was restored</caption>
        <thead>
          <tr>
            <th scope="col">Content</th>
            <th scope="col">Entries</th>
          </tr>
        </thead>
        <tbody>
          {countRows(result).map((c) => (
            <tr key={c.table}>
              <td>{c.name}</td>
              <td>{c.rows}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** When the archive was made, in the admin's one format of times; the text as it came when it is none. */
function madeAt(iso: string): string {
  const ms = Date.parse(iso);
  return Number.isNaN(ms) ? iso : formatTime(Math.floor(ms / 1000));
}
