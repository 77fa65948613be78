import { describe, expect, it } from "vitest";
import { statusLine, type RemoteStatus, type StatusLine } from "./remotes";

describe("statusLine", () => {
  const cases: [string, RemoteStatus, StatusLine][] = [
    [
      "same version",
      { local_version: "1.2", reachable: true, version: "1.2", admin_enabled: true, version_mismatch: false },
      { kind: "ok", text: "Reachable · version 1.2" },
    ],
    [
      "headless, other version",
      { local_version: "1.2", reachable: true, version: "1.1", admin_enabled: false, version_mismatch: true },
      {
        kind: "warn",
        text: "Reachable · version 1.1 · admin off",
        detail: "This instance runs 1.2; some functions may not work until both run the same version.",
      },
    ],
    [
      "error kept word for word",
      { local_version: "1.2", reachable: false, error: "stored secret cannot be decrypted", error_code: "secret.undecryptable" },
      { kind: "error", text: "Not reachable", detail: "stored secret cannot be decrypted" },
    ],
  ];
  it.each(cases)("%s", (_name, status, want) => {
    expect(statusLine(status)).toEqual(want);
  });
});
