// How to reach the live form. Before the first publish there is nothing to
// share, and a form for scheduling only has no page of its own: the card says so.
import { ShareCard as Card } from "../../components/ShareCard";
import { embedSnippet, hostedAddress } from "./share";

export function ShareCard({ formKey, published, pollOnly }: { formKey: string; published: boolean; pollOnly: boolean }) {
  return (
    <Card
      address={hostedAddress(location.origin, formKey)}
      snippet={embedSnippet(location.origin, formKey)}
      addressLabel="Address of the form’s page"
      openLabel="Open the form in a new tab"
      embedHint="Paste this where the form should appear. The form takes the width of its place on the page."
      unavailable={
        !published
          ? "Once you publish the form, its address and the code to embed it in a website appear here."
          : pollOnly
            ? "This form serves date findings and bookings only, so it has no page of its own. Change its usage in the settings to share it as a form."
            : undefined
      }
    />
  );
}
