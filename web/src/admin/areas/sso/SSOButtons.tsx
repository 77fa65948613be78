// The sign-in page's buttons of the enabled sign-in providers: each is a plain
// link to the server's start of a sign-in there.
import type { SSOButton } from "../../api";
import "./SSOButtons.css";

export function SSOButtons({ providers }: { providers: SSOButton[] }) {
  if (providers.length === 0) return null;
  return (
    <div className="sso-buttons">
      <p className="sso-buttons-lead">or sign in with</p>
      {providers.map((p) => (
        <a key={p.id} className="btn btn-secondary" href={`/api/v1/auth/sso/${encodeURIComponent(p.id)}/start`}>
          {p.label}
        </a>
      ))}
    </div>
  );
}
