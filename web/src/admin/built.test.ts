import { describe, expect, it } from "vitest";
import { paletteKinds } from "./areas/flows/editor/model";
import { navGroups } from "./nav";

describe("built areas", () => {
  it("are offered in the navigation and as start kinds of the palette", () => {
    const shown = navGroups.flatMap((g) => g.areas.map((a) => a.name));
    expect(shown).toContain("forms");
    expect(shown).toContain("polls");
    expect(shown).toContain("booking");
    const starts = paletteKinds.filter((k) => k.start).map((k) => k.type);
    expect(starts).toContain("submission");
    expect(starts).toContain("poll-fixed");
    expect(starts.some((t) => t.startsWith("booking-"))).toBe(true);
  });
});
