// Which areas this version has built. An area that is not built is offered
// nowhere: not in the navigation, not as the example data of the setup, not
// as a start kind in the workflow palette. Each of those places asks this one
// list, so an area that lands turns its line to true and its entries return.
export const areasBuilt = {
  submissions: true,
  inbox: true,
  forms: true,
  statistics: true,
  workflows: true,
  flowNodes: true,
  connections: true,
  accounts: true,
  tokens: true,
  mail: true,
  polls: true,
  booking: true,
  design: true,
  sso: true,
  remotes: true,
  backup: true,
  system: true,
  manual: true,
  example: true,
} satisfies Record<string, boolean>;

export type AreaName = keyof typeof areasBuilt;

/** Whether this version offers the area. */
export function isBuilt(name: AreaName): boolean {
  return areasBuilt[name];
}
