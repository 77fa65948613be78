// The view of an area that this version does not offer yet, and of an address
// that names no view at all.
import type { ReactNode } from "react";
import type { Area } from "../area";
import { href, startPath } from "../route";
import { Icon } from "../components/icons";
import { PageHeader } from "../components/ui";

export function Pending({ area, children }: { area: Area; children?: ReactNode }) {
  return (
    <>
      <PageHeader title={area.label} description={area.description} />
      <section className="empty" aria-labelledby="empty-title">
        {children ?? (
          <div className="empty-icon" aria-hidden="true">
            <Icon name={area.icon} size={28} />
          </div>
        )}
        <h2 id="empty-title">Not available</h2>
        <p>
          {area.label} is not part of this version of Velmora. You can manage{" "}
          <a href={href("/settings/accounts")}>accounts</a> and <a href={href("/settings/tokens")}>API tokens</a>.
        </p>
      </section>
    </>
  );
}

export function NotFound() {
  return (
    <>
      <PageHeader title="Not found" />
      <section className="empty">
        <div className="empty-icon" aria-hidden="true">
          <Icon name="alert" size={28} />
        </div>
        <h2>There is no such page</h2>
        <p>
          The address names no part of the admin. <a href={href(startPath)}>Go to the start view</a>.
        </p>
      </section>
    </>
  );
}
