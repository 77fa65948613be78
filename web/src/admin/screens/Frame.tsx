// The application's frame as it stands before the session check answers: the
// brand, the areas and an empty view with its spinner, drawn the moment the
// script runs, so the page never sits blank while the server is asked who is
// signed in. The signed-in shell draws the same frame with everything in it.
import { Icon } from "../components/icons";
import { Spinner } from "../components/ui";
import { findArea, navGroups } from "../nav";
import { href, routePath, startPath } from "../route";
import { Brand } from "./AuthFrame";

export function ShellFrame() {
  const current = findArea(routePath(location.hash));
  return (
    <div className="shell" aria-busy="true">
      <aside className="sidebar">
        <div className="sidebar-top">
          <a className="brand-link" href={href(startPath)} aria-label="Velmora, start view">
            <Brand />
          </a>
        </div>
        <nav className="nav" aria-label="Areas">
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
                    </a>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </nav>
      </aside>
      <main className="main" id="main" tabIndex={-1}>
        <Spinner />
      </main>
    </div>
  );
}
