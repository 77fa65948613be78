// The list of areas on the left, grouped under their headings. The signed-in
// shell and the frame drawn before the session check both show it, so it
// imports no more than the frame may load before the areas' code: the table of
// areas, the icons and the address helpers.
import type { Area } from "../area";
import { Icon } from "../components/icons";
import { navGroups } from "../nav";
import { href } from "../route";

/**
 * The navigation with `current` marked as the page shown. An area's badge
 * (such as the inbox's count) reads through the session, so it is drawn only
 * where `badges` says one is there.
 */
export function Nav({ current, badges = false }: { current: Area | undefined; badges?: boolean }) {
  return (
    <nav id="nav" className="nav" aria-label="Areas">
      {navGroups.map((g) => (
        <div className="nav-group" key={g.label}>
          <h2 className="nav-heading">{g.label}</h2>
          <ul>
            {g.areas.map((a) => (
              <li key={a.path}>
                <a
                  href={href(a.path)}
                  className="nav-link"
                  aria-current={current?.path === a.path ? "page" : undefined}
                >
                  <Icon name={a.icon} />
                  <span className="nav-label">{a.label}</span>
                  {badges && a.badge && <a.badge />}
                </a>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </nav>
  );
}
