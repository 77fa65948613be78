// Where visitors reach a booking page: its own address, to copy or open, and
// the snippet that draws it into another website.
import { useRef } from "react";
import { CopyButton } from "../../components/ui";

/** The address of the booking page's own page. */
export function bookingAddress(origin: string, key: string): string {
  return `${origin}/b/${encodeURIComponent(key)}`;
}

/** The HTML that shows the booking page inside another website: the placeholder and the embed script. */
export function bookingSnippet(origin: string, key: string): string {
  // Page keys hold only a–z, 0–9 and "-", so the key goes into the attribute as it is.
  return `<div data-velmora-booking="${key}"></div>\n<script src="${origin}/embed.js" async></script>`;
}

export function BookingShare({ pageKey }: { pageKey: string }) {
  const addressRef = useRef<HTMLInputElement>(null);
  const snippetRef = useRef<HTMLTextAreaElement>(null);
  const address = bookingAddress(location.origin, pageKey);
  const snippet = bookingSnippet(location.origin, pageKey);
  return (
    <section className="booking-section" aria-labelledby="booking-share">
      <h2 id="booking-share">Share</h2>
      <div className="stack">
        <div className="field">
          <label htmlFor="booking-share-address">Address of the booking page</label>
          <div className="secret-row">
            <input id="booking-share-address" ref={addressRef} className="input mono secret-field" value={address} readOnly />
            <CopyButton text={address} field={() => addressRef.current} />
          </div>
        </div>
        <div className="field">
          <label htmlFor="booking-share-embed">Embed in a website</label>
          <textarea
            id="booking-share-embed"
            ref={snippetRef}
            className="input mono booking-snippet"
            value={snippet}
            rows={2}
            readOnly
            spellCheck={false}
            aria-describedby="booking-share-hint"
          />
          <div className="booking-copy">
            <CopyButton text={snippet} field={() => snippetRef.current} />
          </div>
          <p className="field-hint" id="booking-share-hint">
            Paste this where the booking page should appear. It takes the width of its place on the page.
          </p>
        </div>
      </div>
    </section>
  );
}
