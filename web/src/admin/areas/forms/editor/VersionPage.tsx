// One published version of a form, opened read-only in the editor's view with
// its preview: what visitors were given from the day it was published.
import { useSession } from "../../../context";
import { formatAgo, formatAuthor, formatTime } from "../../../format";
import { href } from "../../../route";
import { useLoad } from "../../../useLoad";
import { ErrorNotice, PageHeader, Spinner } from "../../../components/ui";
import type { FormResponse, FormVersion } from "../forms";
import { EditorView } from "./Editor";
import type { Definition } from "./model";

export function VersionPage({ id, version }: { id: number; version: number }) {
  const { api } = useSession();
  const form = useLoad(() => api.get<FormResponse>(`/forms/${id}`), [api, id]);
  const v = useLoad(() => api.get<FormVersion>(`/forms/${id}/versions/${version}`), [api, id, version]);
  const def = v.data?.definition as Definition | undefined;
  return (
    <>
      <a className="back-link" href={href(`/forms/${id}`)}>
        ← {form.data ? form.data.name : "The form"}
      </a>
      <PageHeader
        title={`Version ${version}${form.data ? ` of “${form.data.name}”` : ""}`}
        description={
          v.data ? (
            <>
              Published <span title={formatTime(v.data.published_at)}>{formatAgo(v.data.published_at)}</span>
              {v.data.published_by ? ` by ${formatAuthor(v.data.published_by)}` : ""}. Read only: a published version never changes.
            </>
          ) : undefined
        }
      />
      <ErrorNotice error={v.error ?? form.error} />
      {def ? (
        <section className="card form-section editor-card" aria-label={`Version ${version}`}>
          <div className="card-head editor-head">
            <h2>Editor</h2>
            <div className="editor-actions">
              <span className="badge">Read only</span>
              <a href={href(`/forms/${id}`)}>Change the form in its draft</a>
            </div>
          </div>
          <EditorView def={{ ...def, steps: def.steps ?? [] }} problems={[]} readOnly />
        </section>
      ) : (
        v.error === null && <Spinner />
      )}
    </>
  );
}
