// The areas of the admin application as the navigation shows them. Areas that
// this version does not offer yet are listed all the same and open an empty
// state that says so, so the navigation never leads nowhere.
import type { IconName } from "./components/icons";

export interface Area {
  path: string;
  label: string;
  icon: IconName;
  description: string;
  ready: boolean;
}

export interface NavGroup {
  label: string;
  areas: Area[];
}

export const navGroups: NavGroup[] = [
  {
    label: "Collect",
    areas: [
      {
        path: "/submissions",
        label: "Submissions",
        icon: "submissions",
        description: "Every answer that your published forms receive, searchable and exportable as CSV.",
        ready: false,
      },
      {
        path: "/inbox",
        label: "Inbox",
        icon: "inbox",
        description: "New submissions to read, with read marks kept for each account.",
        ready: false,
      },
      {
        path: "/forms",
        label: "Forms",
        icon: "forms",
        description: "Build forms with steps, fields, conditions and endings, and publish them as versions.",
        ready: false,
      },
      {
        path: "/statistics",
        label: "Statistics",
        icon: "statistics",
        description: "Views, starts and completions of each form, with its funnel.",
        ready: false,
      },
    ],
  },
  {
    label: "Automate",
    areas: [
      {
        path: "/workflows",
        label: "Workflows",
        icon: "workflows",
        description: "Graphs of nodes that run after a submission: e-mails, web requests, scripts and more.",
        ready: false,
      },
      {
        path: "/flow-nodes",
        label: "Custom nodes",
        icon: "nodes",
        description: "Node kinds of your own for the workflows, written in JavaScript.",
        ready: false,
      },
      {
        path: "/connections",
        label: "Connections",
        icon: "connections",
        description: "Connections to Pagewell and Tabulo that workflow nodes use.",
        ready: false,
      },
    ],
  },
  {
    label: "Schedule",
    areas: [
      {
        path: "/polls",
        label: "Date findings",
        icon: "polls",
        description: "Let a group vote on proposed dates, then fix the one that suits most.",
        ready: false,
      },
      {
        path: "/booking",
        label: "Booking pages",
        icon: "booking",
        description: "Publish your availability and let people book appointments or places in trainings.",
        ready: false,
      },
    ],
  },
  {
    label: "Look",
    areas: [
      {
        path: "/design",
        label: "Design",
        icon: "design",
        description: "Themes of the public pages, fonts, the file library and custom field types.",
        ready: false,
      },
    ],
  },
  {
    label: "Settings",
    areas: [
      {
        path: "/settings/accounts",
        label: "Accounts",
        icon: "accounts",
        description: "The people who administer this instance.",
        ready: true,
      },
      {
        path: "/settings/tokens",
        label: "API tokens",
        icon: "tokens",
        description: "Tokens that let scripts and other instances use the REST API.",
        ready: true,
      },
      {
        path: "/settings/sso",
        label: "Sign-in providers",
        icon: "sso",
        description: "Single sign-on through OpenID Connect providers.",
        ready: false,
      },
      {
        path: "/settings/mail",
        label: "Mail",
        icon: "mail",
        description: "The SMTP server that sends the e-mails of workflows, date findings and bookings.",
        ready: false,
      },
      {
        path: "/settings/remotes",
        label: "Remote instances",
        icon: "remotes",
        description: "Administer other Velmora instances from this one.",
        ready: false,
      },
      {
        path: "/settings/backup",
        label: "Backup",
        icon: "backup",
        description: "Save all content as one ZIP archive, and restore it.",
        ready: false,
      },
      {
        path: "/settings/system",
        label: "System",
        icon: "system",
        description: "The version of this instance and the switch that turns its admin off.",
        ready: false,
      },
    ],
  },
  {
    label: "Help",
    areas: [
      {
        path: "/manual",
        label: "Manual",
        icon: "manual",
        description: "The user manual, in English, German, French, Italian and Spanish.",
        ready: false,
      },
    ],
  },
];

export const accountPath = "/account";

/** The area a path belongs to: the area itself or one of its sub-pages. */
export function findArea(path: string): Area | undefined {
  for (const g of navGroups) {
    for (const a of g.areas) {
      if (path === a.path || path.startsWith(a.path + "/")) return a;
    }
  }
  return undefined;
}
