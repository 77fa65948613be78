// The areas of the admin application in one table: the navigation is drawn from
// it and the shell opens the screen it names, so an area is added here and
// nowhere else (its screens live under areas/<area>/). Areas that this version
// does not offer yet are listed all the same and open an empty state that says
// so, so the navigation never leads nowhere.
import { lazy, type ComponentType } from "react";
import type { IconName } from "./components/icons";
import { InboxCount } from "./areas/inbox/InboxCount";
import { Accounts } from "./screens/Accounts";
import { Pending } from "./screens/Pending";
import { Tokens } from "./screens/Tokens";

/** What an area's path opens; it is given the area it was opened for. */
export type Screen = ComponentType<{ area: Area }>;

/** The mark of an area this version lacks, with the view that stands in for its screen. */
export interface NotBuilt {
  notBuilt: Screen;
}

/** An area that is not built; it shows the common empty state unless it brings a sketch of its own. */
function notBuilt(placeholder: Screen = Pending): NotBuilt {
  return { notBuilt: placeholder };
}

export type AreaGroup = "Collect" | "Automate" | "Schedule" | "Look" | "Settings" | "Help";

export interface Area {
  path: string;
  label: string;
  icon: IconName;
  /** The navigation's heading the area stands under; groups keep the order of their first area. */
  group: AreaGroup;
  description: string;
  screen: Screen | NotBuilt;
  /** Drawn beside the label in the navigation, such as a count of new things. */
  badge?: ComponentType;
}

export const areas: Area[] = [
  {
    path: "/submissions",
    label: "Submissions",
    icon: "submissions",
    group: "Collect",
    description: "Every answer that your published forms receive, searchable and exportable as CSV.",
    screen: lazy(() => import("./areas/submissions/Submissions")),
  },
  {
    path: "/inbox",
    label: "Inbox",
    icon: "inbox",
    group: "Collect",
    description: "New submissions to read, with read marks kept for each account.",
    screen: lazy(() => import("./areas/inbox/Inbox")),
    badge: InboxCount,
  },
  {
    path: "/forms",
    label: "Forms",
    icon: "forms",
    group: "Collect",
    description: "Build forms with steps, fields, conditions and endings, and publish them as versions.",
    screen: lazy(() => import("./areas/forms/Forms")),
  },
  {
    path: "/statistics",
    label: "Statistics",
    icon: "statistics",
    group: "Collect",
    description: "Views, starts and completions of each form, with its funnel.",
    screen: lazy(() => import("./areas/stats/Statistics")),
  },
  {
    path: "/workflows",
    label: "Workflows",
    icon: "workflows",
    group: "Automate",
    description: "Graphs of nodes that run after a submission: e-mails, web requests, scripts and more.",
    screen: lazy(() => import("./areas/flows/Workflows")),
  },
  {
    path: "/flow-nodes",
    label: "Custom nodes",
    icon: "nodes",
    group: "Automate",
    description: "Node kinds of your own for the workflows, written in JavaScript.",
    screen: lazy(() => import("./areas/flownodes/FlowNodes")),
  },
  {
    path: "/connections",
    label: "Connections",
    icon: "connections",
    group: "Automate",
    description: "Connections to Pagewell and Tabulo that workflow nodes use.",
    screen: lazy(() => import("./areas/connections/Connections")),
  },
  {
    path: "/polls",
    label: "Date findings",
    icon: "polls",
    group: "Schedule",
    description: "Let a group vote on proposed dates, then fix the one that suits most.",
    screen: notBuilt(),
  },
  {
    path: "/booking",
    label: "Booking pages",
    icon: "booking",
    group: "Schedule",
    description: "Publish your availability and let people book appointments or places in trainings.",
    screen: notBuilt(),
  },
  {
    path: "/design",
    label: "Design",
    icon: "design",
    group: "Look",
    description: "Themes of the public pages, fonts, the file library and custom field types.",
    screen: notBuilt(),
  },
  {
    path: "/settings/accounts",
    label: "Accounts",
    icon: "accounts",
    group: "Settings",
    description: "The people who administer this instance.",
    screen: Accounts,
  },
  {
    path: "/settings/tokens",
    label: "API tokens",
    icon: "tokens",
    group: "Settings",
    description: "Tokens that let scripts and other instances use the REST API.",
    screen: Tokens,
  },
  {
    path: "/settings/sso",
    label: "Sign-in providers",
    icon: "sso",
    group: "Settings",
    description: "Single sign-on through OpenID Connect providers.",
    screen: notBuilt(),
  },
  {
    path: "/settings/mail",
    label: "Email",
    icon: "mail",
    group: "Settings",
    description: "The SMTP server that sends the e-mails of workflows, date findings and bookings.",
    screen: lazy(() => import("./areas/mail/Mail")),
  },
  {
    path: "/settings/remotes",
    label: "Remote instances",
    icon: "remotes",
    group: "Settings",
    description: "Administer other Velmora instances from this one.",
    screen: notBuilt(),
  },
  {
    path: "/settings/backup",
    label: "Backup",
    icon: "backup",
    group: "Settings",
    description: "Save all content as one ZIP archive, and restore it.",
    screen: notBuilt(),
  },
  {
    path: "/settings/system",
    label: "System",
    icon: "system",
    group: "Settings",
    description: "The version of this instance and the switch that turns its admin off.",
    screen: notBuilt(),
  },
  {
    path: "/manual",
    label: "Manual",
    icon: "manual",
    group: "Help",
    description: "The user manual, in English, German, French, Italian and Spanish.",
    screen: notBuilt(),
  },
];

export const accountPath = "/account";

/** Whether this version offers the area, rather than an empty state in its place. */
export function isBuilt(area: Area): boolean {
  return !("notBuilt" in area.screen);
}

/** The view the area's path opens: its screen, or what stands in for it. */
export function screenOf(area: Area): Screen {
  return "notBuilt" in area.screen ? area.screen.notBuilt : area.screen;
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

export const navGroups: NavGroup[] = groupAreas(areas);

/** The area a path belongs to: the area itself or one of its sub-pages. */
export function findArea(path: string): Area | undefined {
  return areas.find((a) => path === a.path || path.startsWith(a.path + "/"));
}
