// What the public pages share in sending the answers of an attached form:
// the body with the files after the page's own JSON, and the one resend after
// "submitted too fast".

/** How long a page waits before it sends once more after "submission.tooFast". */
export const kTooFastWait = 3000;

/**
 * The body of a request that may carry files: the JSON itself without files,
 * else a multipart body whose first part `first` holds the JSON, so that the
 * server knows it before any file, then one part "file:" + field id per file.
 */
export function withFiles(first: string, body: unknown, files: Record<string, File> | undefined): unknown {
  const list = Object.entries(files ?? {});
  if (list.length === 0) return body;
  const data = new FormData();
  data.append(first, JSON.stringify(body));
  for (const [id, file] of list) data.append(`file:${id}`, file, file.name);
  return data;
}

/**
 * Sends, and once more after the wait when the answer is "submission.tooFast":
 * a form filled in quickly right after the page opened is sent early.
 */
export async function sendPatiently<A extends { data: { code?: string } }>(send: () => Promise<A>, wait = kTooFastWait): Promise<A> {
  const first = await send();
  if (first.data.code !== "submission.tooFast") return first;
  await new Promise((done) => setTimeout(done, wait));
  return send();
}
