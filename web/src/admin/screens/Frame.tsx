// The application's frame as it stands before the session check answers: the
// brand, the areas and an empty view with its spinner, drawn the moment the
// script runs, so the page never sits blank while the server is asked who is
// signed in. The signed-in shell draws the same frame with everything in it.
import { Spinner } from "../components/ui";
import { findArea } from "../nav";
import { href, routePath, startPath } from "../route";
import { Brand } from "./AuthFrame";
import { Nav } from "./Nav";

export function ShellFrame() {
  return (
    <div className="shell" aria-busy="true">
      <aside className="sidebar">
        <div className="sidebar-top">
          <a className="brand-link" href={href(startPath)} aria-label="Velmora, start view">
            <Brand />
          </a>
        </div>
        <Nav current={findArea(routePath(location.hash))} />
      </aside>
      <main className="main" id="main" tabIndex={-1}>
        <Spinner />
      </main>
    </div>
  );
}
