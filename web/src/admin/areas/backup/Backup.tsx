// Settings → Backup: the whole content of this instance as one ZIP archive.
// The downloads are plain links, so the browser streams the archive to disk
// with its own progress and nothing of it passes through the page.
import type { Area } from "../../area";
import { Icon } from "../../components/icons";
import { PageHeader } from "../../components/ui";
import "./Backup.css";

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
