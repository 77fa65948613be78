// The application's frame as it stands before the session check answers: the
// brand, the areas and an empty view with its spinner, so the page never sits
// blank while the server is asked who is signed in. The signed-in shell draws
// the same frame with everything in it.
import { useEffect, useState } from "react";
import { Spinner } from "../components/ui";
import { findArea } from "../nav";
import { href, routePath, startPath } from "../route";
import { Brand } from "./AuthFrame";
import { Nav } from "./Nav";

/**
 * How long the page's own empty frame stands before the areas and the spinner
 * are drawn into it. A session check answered sooner (the usual case: its
 * read left with the page) shows the signed-in shell or the sign-in page
 * straight away, and the navigation is drawn once, not twice.
 */
const frameDelayMS = 150;

export function ShellFrame() {
  const [full, setFull] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setFull(true), frameDelayMS);
    return () => clearTimeout(timer);
  }, []);
  if (!full) {
    // The page's own frame (index.html), as it stands.
    return (
      <div className="shell" aria-busy="true">
        <aside className="sidebar" />
        <main className="main" id="main" tabIndex={-1} />
      </div>
    );
  }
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
