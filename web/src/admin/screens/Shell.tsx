// The signed-in application: navigation on the left, the current view on the
// right, chosen by the address fragment.
import { Component, Suspense, lazy, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Api, ChosenRemote, User } from "../api";
import { InstanceSwitcher } from "../areas/remotes/Switcher";
import { errorText } from "../errors";
import { SessionContext, type Session } from "../context";
import { accountPath, findArea, screenOf } from "../nav";
import { mayLeave } from "../leave";
import { href, routePath, startPath } from "../route";
import { chooseTheme, readTheme, themeChoices, type ThemeChoice } from "../theme";
import { Icon } from "../components/icons";
import { Toasts, useToasts } from "../components/toasts";
import { ErrorNotice, Notice, Spinner } from "../components/ui";
import { Brand } from "./AuthFrame";
import { Nav } from "./Nav";
import { NotFound } from "./Pending";

// The account page is opened rarely: its code comes when it is.
const Account = lazy(() => import("./Account").then((m) => ({ default: m.Account })));

function useRoute(): string {
  const [path, setPath] = useState(() => routePath(location.hash));
  useEffect(() => {
    if (location.hash === "" || location.hash === "#" || location.hash === "#/") {
      history.replaceState(null, "", href(startPath));
    }
    let shown = location.hash;
    const onChange = (e: HashChangeEvent) => {
      // A view with unsaved work may keep the address from changing.
      if (routePath(location.hash) !== routePath(shown) && !mayLeave()) {
        history.replaceState(null, "", new URL(e.oldURL).hash || shown);
        return;
      }
      shown = location.hash;
      setPath(routePath(location.hash));
    };
    window.addEventListener("hashchange", onChange);
    return () => window.removeEventListener("hashchange", onChange);
  }, []);
  return path;
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function Shell({
  api,
  me,
  version,
  remote,
  notice,
  success,
  reload,
  onSignedOut,
}: {
  api: Api;
  me: User;
  version?: string;
  /** The remote instance the screens work on, when one is chosen. */
  remote?: ChosenRemote;
  notice?: string;
  success?: string;
  reload: (signedOut?: string) => Promise<void>;
  onSignedOut: () => void;
}) {
  // The server sends the browser back to "#/settings/account" after a link.
  const routed = useRoute();
  const path = routed === "/settings/account" ? accountPath : routed;
  const { toasts, toast } = useToasts();
  const [navOpen, setNavOpen] = useState(false);
  const [signOutError, setSignOutError] = useState<unknown>(null);
  const first = useRef(true);

  const session: Session = useMemo(() => ({ api, me, toast, reload }), [api, me, toast, reload]);

  // With a remote instance chosen, the version shown is that instance's.
  const [remoteVersion, setRemoteVersion] = useState<string | undefined>(undefined);
  useEffect(() => {
    setRemoteVersion(undefined);
    if (!remote) return;
    let live = true;
    api.get<{ version?: string }>("/version").then(
      (v) => live && setRemoteVersion(v?.version),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api, remote]);
  const shownVersion = remote ? remoteVersion : version;

  const area = findArea(path);
  const title = path === accountPath ? "Your account" : area ? area.label : "Not found";

  // The navigation scrolls on its own when it is taller than the window: the
  // current area's entry is kept in its view.
  useEffect(() => {
    const nav = document.getElementById("nav");
    const link = nav?.querySelector<HTMLElement>('.nav-link[aria-current="page"]');
    if (!nav || !link || nav.scrollHeight <= nav.clientHeight) return;
    const top = link.offsetTop - nav.offsetTop;
    if (top < nav.scrollTop || top + link.offsetHeight > nav.scrollTop + nav.clientHeight) {
      nav.scrollTop = top - (nav.clientHeight - link.offsetHeight) / 2;
    }
  }, [area?.path, remote?.id]);

  useEffect(() => {
    document.title = `${title} · Velmora`;
    setNavOpen(false);
    // Move focus to the new view's heading, so keyboard and screen-reader users
    // start there; the first view keeps the browser's own start.
    if (first.current) {
      first.current = false;
      return;
    }
    window.scrollTo(0, 0);
    document.querySelector<HTMLElement>(".main h1")?.focus({ preventScroll: true });
  }, [path, title]);

  const signOut = async () => {
    setSignOutError(null);
    try {
      const res = await api.post<{ ok: boolean; redirect?: string }>("/auth/logout");
      if (res?.redirect && /^https?:\/\//i.test(res.redirect)) {
        location.assign(res.redirect);
        return;
      }
      onSignedOut();
    } catch (e) {
      setSignOutError(e);
    }
  };

  let view: ReactNode;
  if (path === accountPath) view = <Account />;
  else if (!area) view = <NotFound />;
  else {
    const View = screenOf(area);
    view = <View area={area} />;
  }

  return (
    <SessionContext.Provider value={session}>
      <a className="skip-link" href="#main" onClick={(e) => {
        e.preventDefault();
        document.getElementById("main")?.focus();
      }}>
        Skip to content
      </a>
      {/* Everything inside belongs to one instance: a switch draws it anew, so
          badges, lists, banners and what the screens hold are read again. */}
      <div key={remote?.id ?? 0} className={navOpen ? "shell nav-open" : "shell"}>
        <aside className="sidebar">
          <div className="sidebar-top">
            <a className="brand-link" href={href(startPath)} aria-label="Velmora, start view">
              <Brand />
            </a>
            <button
              type="button"
              className="icon-btn nav-toggle"
              aria-expanded={navOpen}
              aria-controls="nav"
              onClick={() => setNavOpen((o) => !o)}
            >
              <span className="sr-only">Menu</span>
              <span className="burger" aria-hidden="true" />
            </button>
          </div>
          <Nav current={area} badges />
          <div className="sidebar-foot">
            <ThemeSwitch />
            <div className="me">
              <span className="avatar" aria-hidden="true">
                {initials(me.username)}
              </span>
              <div className="me-text">
                <a href={href(accountPath)} className="me-name" aria-current={path === accountPath ? "page" : undefined}>
                  {me.username}
                </a>
                {shownVersion && (
                  <span className="me-version">
                    {remote ? `${remote.name}: ` : ""}Velmora {shownVersion}
                  </span>
                )}
              </div>
              <button type="button" className="icon-btn" onClick={() => void signOut()} title="Sign out">
                <Icon name="signout" />
                <span className="sr-only">Sign out</span>
              </button>
            </div>
          </div>
        </aside>
        <main className="main" id="main" tabIndex={-1}>
          <InstanceSwitcher api={api} remote={remote} onChosen={reload} />
          {(notice || success || signOutError !== null) && (
            <div className="main-notices">
              {notice && <Notice kind="error">{notice}</Notice>}
              {success && <Notice kind="success">{success}</Notice>}
              <ErrorNotice error={signOutError} />
            </div>
          )}
          <ViewBoundary key={`${path}@${remote?.id ?? 0}`}>
            <Suspense fallback={<Spinner />}>{view}</Suspense>
          </ViewBoundary>
        </main>
      </div>
      <Toasts toasts={toasts} />
    </SessionContext.Provider>
  );
}

function initials(name: string): string {
  const parts = name.trim().split(/[\s._-]+/).filter(Boolean);
  const s = parts.length > 1 ? parts[0][0] + parts[1][0] : name.trim().slice(0, 2);
  return s.toUpperCase();
}

const themeLabels: Record<ThemeChoice, string> = { light: "Light", dark: "Dark", system: "System" };

/** Light, dark, or as the system prefers; kept in this browser. */
function ThemeSwitch() {
  const [choice, setChoice] = useState<ThemeChoice>(() => readTheme(storage()));
  return (
    <fieldset className="theme-switch">
      <legend className="sr-only">Colour theme</legend>
      {themeChoices.map((c) => (
        <label key={c} title={themeLabels[c]} className={c === choice ? "is-selected" : undefined}>
          <input
            type="radio"
            name="vl-theme"
            value={c}
            checked={c === choice}
            onChange={() => {
              chooseTheme(storage(), document.documentElement, c);
              setChoice(c);
            }}
          />
          <Icon name={c === "system" ? "system_theme" : c} size={16} />
          <span className="theme-label">{themeLabels[c]}</span>
        </label>
      ))}
    </fieldset>
  );
}

/** Keeps a view that fails to load (such as a screen file gone after an update) from blanking the page. */
class ViewBoundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state = { error: null as unknown };
  static getDerivedStateFromError(error: unknown) {
    return { error };
  }
  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div className="view-error">
        <Notice kind="error">
          This view could not be shown: {errorText(this.state.error)} Reloading the page usually helps.
        </Notice>
      </div>
    );
  }
}
