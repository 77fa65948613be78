// What GET and PUT /api/v1/system answer, and which action the admin switch
// offers for it.

export interface SystemInfo {
  version: string;
  admin_enabled: boolean;
  /** Off by the start option -headless / VL_HEADLESS: nothing here can turn it on. */
  forced: boolean;
  /** API tokens of scope "remote" on this instance. */
  remote_tokens: number;
  /** Who asked: "" for a signed-in user, else the token's scope or "token". */
  caller: string;
}

export type SwitchAction = "off" | "on" | "needToken" | "none";

/** The action the switch offers: none while the start option rules, a token first before switching off. */
export function switchAction(s: SystemInfo): SwitchAction {
  if (s.forced) return "none";
  if (!s.admin_enabled) return "on";
  return s.remote_tokens > 0 ? "off" : "needToken";
}
