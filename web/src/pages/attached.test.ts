import { describe, expect, it, vi } from "vitest";
import { sendPatiently, withFiles } from "./attached";

describe("sending an attached form", () => {
  it("sends plain JSON without files, else the JSON part first and one part per file", () => {
    const body = { token: "t", form: { answers: { f1: "x" }, keep: [] } };
    expect(withFiles("booking", body, {})).toBe(body);
    expect(withFiles("booking", body, undefined)).toBe(body);
    const data = withFiles("booking", body, {
      f_cv: new File(["cv"], "cv.pdf", { type: "application/pdf" }),
      f_photo: new File(["img"], "me.png", { type: "image/png" }),
    }) as FormData;
    expect([...data.keys()]).toEqual(["booking", "file:f_cv", "file:f_photo"]);
    expect(JSON.parse(data.get("booking") as string)).toEqual(body);
    expect((data.get("file:f_cv") as File).name).toBe("cv.pdf");
  });

  it("sends once more after the wait when it was too fast, and only once", async () => {
    vi.useFakeTimers();
    try {
      const answers = [{ data: { code: "submission.tooFast" } }, { data: { code: "submission.tooFast" } }, { data: {} }];
      const send = vi.fn(async () => answers.shift()!);
      const done = sendPatiently(send, 3000);
      await vi.advanceTimersByTimeAsync(2999);
      expect(send).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(await done).toEqual({ data: { code: "submission.tooFast" } });
      expect(send).toHaveBeenCalledTimes(2);

      const ok = vi.fn(async () => ({ data: { code: "booking.slotTaken" } }));
      expect(await sendPatiently(ok)).toEqual({ data: { code: "booking.slotTaken" } });
      expect(ok).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
