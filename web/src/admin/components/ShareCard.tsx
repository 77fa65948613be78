// How visitors reach something public (a form, a booking page): the address of
// its own page, to copy or open, and the snippet that puts it into another
// website. While there is nothing to share yet, the card says why instead.
import { useId, useRef, type ReactNode } from "react";
import { CopyButton } from "./ui";
import "./ShareCard.css";

export function ShareCard({
  address,
  snippet,
  addressLabel,
  openLabel,
  embedHint,
  unavailable,
}: {
  address: string;
  snippet: string;
  /** The label of the address, such as "Address of the form’s page". */
  addressLabel: string;
  /** The link that opens the page in a new tab. */
  openLabel: string;
  /** What the snippet does where it is pasted. */
  embedHint: string;
  /** Shown in place of the address and snippet while there is nothing to share. */
  unavailable?: ReactNode;
}) {
  const id = useId();
  const addressRef = useRef<HTMLInputElement>(null);
  const snippetRef = useRef<HTMLTextAreaElement>(null);
  return (
    <section className="card share-card" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>Share</h2>
      {unavailable ? (
        <p className="muted">{unavailable}</p>
      ) : (
        <div className="stack">
          <div className="field">
            <label htmlFor={`${id}-address`}>{addressLabel}</label>
            <div className="secret-row">
              <input id={`${id}-address`} ref={addressRef} className="input mono secret-field" value={address} readOnly />
              <CopyButton text={address} field={() => addressRef.current} />
            </div>
            <p className="field-hint">
              <a href={address} target="_blank" rel="noopener">
                {openLabel}
              </a>
            </p>
          </div>
          <div className="field">
            <label htmlFor={`${id}-embed`}>Embed in a website</label>
            <textarea
              id={`${id}-embed`}
              ref={snippetRef}
              className="input mono share-snippet"
              value={snippet}
              rows={2}
              readOnly
              spellCheck={false}
              aria-describedby={`${id}-embed-hint`}
            />
            <div className="share-copy">
              <CopyButton text={snippet} field={() => snippetRef.current} />
            </div>
            <p className="field-hint" id={`${id}-embed-hint`}>
              {embedHint}
            </p>
          </div>
        </div>
      )}
    </section>
  );
}
