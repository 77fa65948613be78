import { describe, expect, it } from "vitest";
import { isBookingID, linkToken } from "./bookingLink";

function memory(): Storage & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
  } as unknown as Storage & { items: Map<string, string> };
}

const id = "b_abcdefghijklmn23";

describe("personal link", () => {
  it("tells booking ids from page keys", () => {
    expect(isBookingID(id)).toBe(true);
    for (const s of ["b_abcdefghijklmn2", "b_abcdefghijklmn234", "b_Abcdefghijklmn23", "b_abcdefghijklmn01", "consultation", "b-abcdefghijklmn23"]) {
      expect(isBookingID(s), s).toBe(false);
    }
  });

  it("saves the fragment's token for the tab and finds it again without a fragment", () => {
    const tab = memory();
    expect(linkToken(id, "#tok_en-1", tab)).toBe("tok_en-1");
    expect(tab.items.get("vl-booking:" + id)).toBe("tok_en-1");
    expect(linkToken(id, "", tab)).toBe("tok_en-1");
    expect(linkToken(id, "#", tab)).toBe("tok_en-1");
    // A newer link replaces the token kept.
    expect(linkToken(id, "#other", tab)).toBe("other");
    expect(linkToken(id, "", tab)).toBe("other");
    expect(linkToken("b_zzzzzzzzzzzzzzzz", "", tab)).toBe("");
  });

  it("works without storage or with storage that refuses", () => {
    expect(linkToken(id, "#abc", null)).toBe("abc");
    expect(linkToken(id, "", null)).toBe("");
    const refusing = { getItem: () => { throw new Error("off"); }, setItem: () => { throw new Error("off"); } };
    expect(linkToken(id, "#abc", refusing)).toBe("abc");
    expect(linkToken(id, "", refusing)).toBe("");
  });
});
