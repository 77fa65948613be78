// The areas of the admin application in one table: the navigation is drawn from
// it and the shell opens the screen it names, so an area is added here and
// nowhere else (its screens live under areas/<area>/). An area that is not
// built yet keeps its line but is left out of the navigation (built.ts).
import { createElement, lazy } from "react";
import type { Area, AreaGroup, Screen } from "./area";
import { isBuilt } from "./built";
import { firstReadsOf, type FirstReads } from "./first";
import { routePath } from "./route";
import { InboxCount } from "./areas/inbox/InboxCount";
import { inboxPath } from "./areas/inbox/inbox";
import { Pending } from "./screens/Pending";

/**
 * A screen whose code is loaded when it is first opened, or sooner through
 * `load`. Once its code is there the screen is drawn at once: a lazy screen
 * drawn while its code loads suspends, and React then holds the finished view
 * back for a while after its fallback, which would delay the first view by as
 * much again although its code was fetched beside the session check.
 */
function later(load: () => Promise<{ default: Screen }>): Pick<Area, "screen" | "load"> {
  let loaded: Screen | undefined;
  let loading: Promise<{ default: Screen }> | undefined;
  const fetch = () => {
    loading ??= load().then(
      (m) => {
        loaded = m.default;
        return m;
      },
      (e: unknown) => {
        // A failed load may be tried again (the view offers a reload).
        loading = undefined;
        throw e;
      },
    );
    return loading;
  };
  const Waiting = lazy(fetch);
  const screen: Screen = (props) => createElement(loaded ?? Waiting, props);
  return { screen, load: fetch };
}

export const areas: Area[] = [
  {
    name: "submissions",
    path: "/submissions",
    label: "Submissions",
    icon: "submissions",
    group: "Collect",
    description: "Every answer that your published forms receive, searchable and exportable as CSV.",
    first: ["/forms"],
    ...later(() => import("./areas/submissions/Submissions")),
  },
  {
    name: "inbox",
    path: "/inbox",
    label: "Inbox",
    icon: "inbox",
    group: "Collect",
    description: "New submissions to read, with read marks kept for each account.",
    first: [inboxPath(0, false, 0), "/forms"],
    ...later(() => import("./areas/inbox/Inbox")),
    badge: InboxCount,
  },
  {
    name: "forms",
    path: "/forms",
    label: "Forms",
    icon: "forms",
    group: "Collect",
    description: "Build forms with steps, fields, conditions and endings, and publish them as versions.",
    first: ["/forms"],
    ...later(() => import("./areas/forms/Forms")),
  },
  {
    name: "statistics",
    path: "/statistics",
    label: "Statistics",
    icon: "statistics",
    group: "Collect",
    description: "Views, starts and completions of each form, with its funnel.",
    first: ["/stats", "/forms"],
    ...later(() => import("./areas/stats/Statistics")),
  },
  {
    name: "workflows",
    path: "/workflows",
    label: "Workflows",
    icon: "workflows",
    group: "Automate",
    description: "Graphs of nodes that run after a submission: e-mails, web requests, scripts and more.",
    first: ["/flows"],
    ...later(() => import("./areas/flows/Workflows")),
  },
  {
    name: "flowNodes",
    path: "/flow-nodes",
    label: "Custom nodes",
    icon: "nodes",
    group: "Automate",
    description: "Node kinds of your own for the workflows, written in JavaScript.",
    first: ["/flow-nodes"],
    ...later(() => import("./areas/flownodes/FlowNodes")),
  },
  {
    name: "connections",
    path: "/connections",
    label: "Connections",
    icon: "connections",
    group: "Automate",
    description: "Connections to Pagewell and Tabulo that workflow nodes use.",
    first: ["/connections"],
    ...later(() => import("./areas/connections/Connections")),
  },
  {
    name: "polls",
    path: "/polls",
    label: "Date findings",
    icon: "polls",
    group: "Schedule",
    description: "Let a group vote on proposed dates, then fix the one that suits most.",
    first: ["/polls"],
    ...later(() => import("./areas/polls/Polls")),
  },
  {
    name: "booking",
    path: "/booking",
    label: "Booking pages",
    icon: "booking",
    group: "Schedule",
    description: "Publish your availability and let people book appointments or places in trainings.",
    first: ["/booking-pages"],
    ...later(() => import("./areas/booking/Booking")),
  },
  {
    name: "design",
    path: "/design",
    label: "Design",
    icon: "design",
    group: "Look",
    description: "Themes of the public pages, fonts, the file library and custom field types.",
    first: ["/field-types"],
    ...later(() => import("./areas/design/Design")),
  },
  {
    name: "accounts",
    path: "/settings/accounts",
    label: "Accounts",
    icon: "accounts",
    group: "Settings",
    description: "The people who administer this instance.",
    first: ["/users"],
    ...later(() => import("./screens/Accounts").then((m) => ({ default: m.Accounts }))),
  },
  {
    name: "tokens",
    path: "/settings/tokens",
    label: "API tokens",
    icon: "tokens",
    group: "Settings",
    description: "Tokens that let scripts and other instances use the REST API.",
    first: ["/tokens", "/users"],
    ...later(() => import("./screens/Tokens").then((m) => ({ default: m.Tokens }))),
  },
  {
    name: "sso",
    path: "/settings/sso",
    label: "Sign-in providers",
    icon: "sso",
    group: "Settings",
    description: "Single sign-on through OpenID Connect providers.",
    first: ["/sso"],
    ...later(() => import("./areas/sso/Providers")),
  },
  {
    name: "mail",
    path: "/settings/mail",
    label: "Email",
    icon: "mail",
    group: "Settings",
    description: "The SMTP server that sends the e-mails of workflows, date findings and bookings.",
    first: ["/settings/mail"],
    ...later(() => import("./areas/mail/Mail")),
  },
  {
    name: "remotes",
    path: "/settings/remotes",
    label: "Remote instances",
    icon: "remotes",
    group: "Settings",
    description: "Administer other Velmora instances from this one.",
    first: ["/remotes"],
    ...later(() => import("./areas/remotes/Remotes")),
  },
  {
    name: "backup",
    path: "/settings/backup",
    label: "Backup",
    icon: "backup",
    group: "Settings",
    description: "Save all content as one ZIP archive, and restore it.",
    ...later(() => import("./areas/backup/Backup")),
  },
  {
    name: "system",
    path: "/settings/system",
    label: "System",
    icon: "system",
    group: "Settings",
    description: "The version of this instance and the switch that turns its admin off.",
    first: ["/system"],
    ...later(() => import("./areas/system/System")),
  },
  {
    name: "manual",
    path: "/manual",
    label: "Manual",
    icon: "manual",
    group: "Help",
    description: "The user manual, in English, German, French, Italian and Spanish.",
    ...later(() => import("./areas/manual/Manual")),
  },
];

export const accountPath = "/account";

/** The view the area's path opens: its screen, or the empty state of an area not built. */
export function screenOf(area: Area): Screen {
  return isBuilt(area.name) && area.screen ? area.screen : Pending;
}

export interface NavGroup {
  label: AreaGroup;
  areas: Area[];
}

/** The table's areas under their headings, in the table's order. */
export function groupAreas(list: readonly Area[]): NavGroup[] {
  const groups: NavGroup[] = [];
  for (const a of list) {
    const g = groups.find((x) => x.label === a.group);
    if (g) g.areas.push(a);
    else groups.push({ label: a.group, areas: [a] });
  }
  return groups;
}

export const navGroups: NavGroup[] = groupAreas(areas.filter((a) => isBuilt(a.name)));

/** The area a path belongs to: the area itself or one of its sub-pages. */
export function findArea(path: string): Area | undefined {
  return areas.find((a) => path === a.path || path.startsWith(a.path + "/"));
}

/**
 * What every view reads first, whatever the address: the session. The count
 * beside "Inbox" is a hint that its badge asks for once drawn: read beside the
 * first view's reads, it slowed the first view's load by more than it let the
 * badge show sooner.
 */
const alwaysFirst = ["/auth/status"];

/** The first reads of every address, as the page's inline start script is given them at build time. */
export const firstReads: FirstReads = {
  always: alwaysFirst,
  areas: areas.map((a) => ({ path: a.path, first: isBuilt(a.name) ? (a.first ?? []) : [] })),
};

/**
 * Starts, as the page loads, what the view in the address will need once the
 * session check lets it show: the code of its screen and its first reads. A
 * read the page's start script began already is not started again. Resolves
 * when the screen's code is there or has failed (the screen reports a failed
 * load itself when it is drawn).
 */
export function startEarly(hash: string, early: { start(path: string): void }): Promise<void> {
  for (const p of firstReadsOf(hash, firstReads)) early.start(p);
  const area = findArea(routePath(hash));
  if (!area || !isBuilt(area.name) || !area.load) return Promise.resolve();
  return area.load().then(
    () => {},
    () => {},
  );
}
