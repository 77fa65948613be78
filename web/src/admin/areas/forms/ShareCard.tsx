// How to reach the live form: the address of its own page, to copy or open,
// and the snippet that puts it into another website. Before the first publish
// there is nothing to share, and the card says so.
import { useRef } from "react";
import { CopyButton } from "../../components/ui";
import { embedSnippet, hostedAddress } from "./share";

export function ShareCard({ formKey, published, pollOnly }: { formKey: string; published: boolean; pollOnly: boolean }) {
  const addressRef = useRef<HTMLInputElement>(null);
  const snippetRef = useRef<HTMLTextAreaElement>(null);
  const address = hostedAddress(location.origin, formKey);
  const snippet = embedSnippet(location.origin, formKey);
  return (
    <section className="card share-card" aria-labelledby="form-share">
      <h2 id="form-share">Share</h2>
      {!published ? (
        <p className="muted">Once you publish the form, its address and the code to embed it in a website appear here.</p>
      ) : pollOnly ? (
        <p className="muted">
          This form serves date findings and bookings only, so it has no page of its own. Change its usage in the
          settings to share it as a form.
        </p>
      ) : (
        <div className="stack">
          <div className="field">
            <label htmlFor="share-address">Address of the form’s page</label>
            <div className="secret-row">
              <input id="share-address" ref={addressRef} className="input mono secret-field" value={address} readOnly />
              <CopyButton text={address} field={() => addressRef.current} />
            </div>
            <p className="field-hint">
              <a href={address} target="_blank" rel="noopener">
                Open the form in a new tab
              </a>
            </p>
          </div>
          <div className="field">
            <label htmlFor="share-embed">Embed in a website</label>
            <textarea
              id="share-embed"
              ref={snippetRef}
              className="input mono share-snippet"
              value={snippet}
              rows={2}
              readOnly
              spellCheck={false}
              aria-describedby="share-embed-hint"
            />
            <div className="share-copy">
              <CopyButton text={snippet} field={() => snippetRef.current} />
            </div>
            <p className="field-hint" id="share-embed-hint">
              Paste this where the form should appear. The form takes the width of its place on the page.
            </p>
          </div>
        </div>
      )}
    </section>
  );
}
