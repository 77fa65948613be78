import type { ReactElement } from "react";
import { describe, expect, it } from "vitest";
import type { Area } from "./area";
import { areasBuilt, type AreaName } from "./built";
import { areas, findArea, groupAreas, screenOf } from "./nav";
import { Accounts } from "./screens/Accounts";
import { Pending } from "./screens/Pending";
import { Tokens } from "./screens/Tokens";

describe("the table of areas", () => {
  it("gives each area a path of its own, none below another area's", () => {
    // findArea takes the first area whose path or sub-page matches, so a path
    // below another area's would never be reached.
    const clashes = areas.flatMap((a) =>
      areas.filter((b) => b !== a && (b.path === a.path || b.path.startsWith(a.path + "/"))).map((b) => `${a.path} ${b.path}`),
    );
    expect(clashes).toEqual([]);
  });

  it("has a screen for every built area and a line in the list of built areas for each", () => {
    const names = areas.map((a) => a.name);
    expect(new Set(names).size).toBe(names.length);
    expect(areas.filter((a) => areasBuilt[a.name] && !a.screen).map((a) => a.name)).toEqual([]);
  });
});

describe("groupAreas", () => {
  it("keeps the groups in the order of their first area, and the table's order within each", () => {
    const area = (path: string, group: Area["group"]): Area => ({
      name: "forms" as AreaName,
      path,
      label: path,
      icon: "forms",
      group,
      description: "",
      screen: Pending,
    });
    const got = groupAreas([area("/a", "Help"), area("/b", "Collect"), area("/c", "Help")]);
    expect(got.map((g) => [g.label, g.areas.map((a) => a.path)])).toEqual([
      ["Help", ["/a", "/c"]],
      ["Collect", ["/b"]],
    ]);
  });
});

describe("findArea", () => {
  const cases: [string, string | undefined][] = [
    ["/settings/tokens", "/settings/tokens"],
    ["/settings/tokens/7", "/settings/tokens"],
    ["/settings/tokensx", undefined],
    ["/settings", undefined],
    ["/workflows", "/workflows"],
    ["/forms/12", "/forms"],
    ["/account", undefined],
    ["/", undefined],
  ];
  for (const [path, want] of cases) {
    it(JSON.stringify(path), () => expect(findArea(path)?.path).toBe(want));
  }
});

describe("screens", () => {
  it("opens a built area's screen, and the empty state for an address of one not built", async () => {
    const accounts = findArea("/settings/accounts")!;
    expect(screenOf(accounts)).toBe(accounts.screen);
    expect(await accounts.load!()).toEqual({ default: Accounts });
    expect(screenOf({ ...findArea("/booking")!, screen: undefined })).toBe(Pending);
    expect(screenOf(findArea("/workflows")!)).not.toBe(Pending);
  });

  it("draws a screen whose code has come at once, without suspending", async () => {
    const tokens = findArea("/settings/tokens")!;
    const draw = tokens.screen as (props: { area: Area }) => ReactElement;
    expect(draw({ area: tokens }).type).not.toBe(Tokens);
    await tokens.load!();
    const drawn = draw({ area: tokens });
    expect(drawn.type).toBe(Tokens);
    expect(drawn.props).toEqual({ area: tokens });
  });

  it("loads every area's code only when the area is opened (or its address is the first)", () => {
    // A screen in the table itself would be part of the first script every
    // view waits for.
    expect(areas.filter((a) => areasBuilt[a.name] && !a.load).map((a) => a.name)).toEqual([]);
  });
});
