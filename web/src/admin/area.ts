// What an area of the admin application is. The table of areas (nav.ts) and
// the areas' own screens both read this type, so neither imports the other.
import type { ComponentType } from "react";
import type { AreaName } from "./built";
import type { IconName } from "./components/icons";

/** What an area's path opens; it is given the area it was opened for. */
export type Screen = ComponentType<{ area: Area }>;

export type AreaGroup = "Collect" | "Automate" | "Schedule" | "Look" | "Settings" | "Help";

export interface Area {
  /** Its line in the list of built areas. */
  name: AreaName;
  path: string;
  label: string;
  icon: IconName;
  /** The navigation's heading the area stands under; groups keep the order of their first area. */
  group: AreaGroup;
  description: string;
  /** Absent until the area is built. */
  screen?: Screen;
  /** Fetches the code of a screen that is loaded when first opened, so it can start before the screen is drawn. */
  load?: () => Promise<unknown>;
  /** The reads the area's own path makes first, started together with the page's session check. */
  first?: string[];
  /** Drawn beside the label in the navigation, such as a count of new things. */
  badge?: ComponentType;
}
