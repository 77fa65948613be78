// Where visitors reach a booking page: its own address, to copy or open, and
// the snippet that draws it into another website.
import { ShareCard } from "../../components/ShareCard";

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
  return (
    <ShareCard
      address={bookingAddress(location.origin, pageKey)}
      snippet={bookingSnippet(location.origin, pageKey)}
      addressLabel="Address of the booking page"
      openLabel="Open the booking page in a new tab"
      embedHint="Paste this where the booking page should appear. It takes the width of its place on the page."
    />
  );
}
