// How a log line's message reads best: JSON that a node logged as one block,
// indented, and any other text as it is.

/** The message to show, and whether it is JSON laid out on several lines. */
export function logText(message: string): { text: string; json: boolean } {
  const t = message.trim();
  if (!(t.startsWith("{") || t.startsWith("["))) return { text: message, json: false };
  try {
    const v: unknown = JSON.parse(t);
    if (v === null || typeof v !== "object") return { text: message, json: false };
    return { text: JSON.stringify(v, null, 2), json: true };
  } catch {
    return { text: message, json: false };
  }
}
