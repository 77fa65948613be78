import { describe, expect, it } from "vitest";
import { areas, findArea, groupAreas, isBuilt, screenOf, type Area } from "./nav";
import { Accounts } from "./screens/Accounts";
import { Pending } from "./screens/Pending";

describe("the table of areas", () => {
  it("gives each area a path of its own, none below another area's", () => {
    // findArea takes the first area whose path or sub-page matches, so a path
    // below another area's would never be reached.
    const clashes = areas.flatMap((a) =>
      areas.filter((b) => b !== a && (b.path === a.path || b.path.startsWith(a.path + "/"))).map((b) => `${a.path} ${b.path}`),
    );
    expect(clashes).toEqual([]);
  });
});

describe("groupAreas", () => {
  it("keeps the groups in the order of their first area, and the table's order within each", () => {
    const area = (path: string, group: Area["group"]): Area => ({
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
  it("opens a built area's screen, and the empty state for one not built", () => {
    const accounts = findArea("/settings/accounts")!;
    const polls = findArea("/polls")!;
    const workflows = findArea("/workflows")!;
    expect([isBuilt(accounts), isBuilt(polls), isBuilt(workflows)]).toEqual([true, false, true]);
    expect(screenOf(accounts)).toBe(Accounts);
    expect(screenOf(polls)).toBe(Pending);
    expect(screenOf(workflows)).not.toBe(Pending);
  });
});
