import { describe, expect, it } from "vitest";
import { canMoveFolder, flatTree, folderPath, folderTree, usersText, type Folder } from "./files";

const folders: Folder[] = [
  { id: 1, parent_id: 0, name: "Brand" },
  { id: 2, parent_id: 1, name: "Logos" },
  { id: 3, parent_id: 2, name: "Old" },
  { id: 4, parent_id: 0, name: "Docs" },
  { id: 5, parent_id: 99, name: "Stray" },
];

describe("folder tree", () => {
  it("nests in the given order and keeps folders whose parent is gone at the top", () => {
    const flat = flatTree(folderTree(folders)).map((n) => `${n.depth}:${n.folder.name}`);
    expect(flat).toEqual(["0:Brand", "1:Logos", "2:Old", "0:Docs", "0:Stray"]);
  });

  it("names the path of a folder", () => {
    expect(folderPath(folders, 3)).toBe("Brand / Logos / Old");
    expect(folderPath(folders, 0)).toBe("Top level");
  });

  it("refuses a move under itself or a descendant", () => {
    const cases: [number, number, boolean][] = [
      [1, 1, false],
      [1, 3, false],
      [3, 1, true],
      [1, 0, true],
      [2, 4, true],
    ];
    for (const [id, parent, want] of cases) expect(canMoveFolder(folders, id, parent), `${id} under ${parent}`).toBe(want);
  });
});

describe("usersText", () => {
  it("names forms and themes", () => {
    expect(usersText({ forms: ["A", "B"], themes: ["T"] })).toBe("forms A, B; theme T");
    expect(usersText({ forms: [], themes: [] })).toBe("");
  });
});
