import { describe, expect, it } from "vitest";
import { logText } from "./logText";

describe("logText", () => {
  const cases: { message: string; want: { text: string; json: boolean } }[] = [
    { message: "mail sent to a@b.c", want: { text: "mail sent to a@b.c", json: false } },
    { message: '{"to":"a@b.c","ok":true}', want: { text: '{\n  "to": "a@b.c",\n  "ok": true\n}', json: true } },
    { message: " [1,2] ", want: { text: "[\n  1,\n  2\n]", json: true } },
    // Looks like JSON but is not: shown as written.
    { message: "{not json}", want: { text: "{not json}", json: false } },
    { message: "42", want: { text: "42", json: false } },
  ];
  for (const c of cases) it(c.message, () => expect(logText(c.message)).toEqual(c.want));
});
