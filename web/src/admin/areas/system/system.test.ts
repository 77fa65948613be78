import { describe, expect, it } from "vitest";
import { switchAction, type SwitchAction, type SystemInfo } from "./system";

const base: SystemInfo = { version: "1", admin_enabled: true, forced: false, remote_tokens: 1, caller: "" };

describe("switchAction", () => {
  const cases: [Partial<SystemInfo>, SwitchAction][] = [
    [{}, "off"],
    [{ remote_tokens: 0 }, "needToken"],
    [{ admin_enabled: false, remote_tokens: 0 }, "on"],
    [{ admin_enabled: false, forced: true }, "none"],
  ];
  it.each(cases)("%o gives %s", (change, want) => {
    expect(switchAction({ ...base, ...change })).toBe(want);
  });
});
