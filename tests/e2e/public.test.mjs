// Browser test of the submission body: a page on another origin, served by the
// test itself, fetches a published form from the real server and sends a
// submission built by Chromium's own FormData, with a file whose name holds
// non-ASCII characters. What the server stored is read back from its
// database file, so the multipart reader is checked against exactly what a
// browser sends (the form page's own tests do the rest).
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, setupAccount, sql, startServer, stopAll } from "./harness.mjs";

const setupCode = "public-e2e-setup-code";

let embedder;
let context;
let page;
let base;
let embedBase;
let dataDir;

before(async () => {
  ({ base, dataDir } = await startServer("public", { setupCode }));
  // The embedding website: an empty page on another origin.
  embedder = createServer((_req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>Embedding site</title><p>site</p>");
  });
  await new Promise((r) => embedder.listen(0, "127.0.0.1", r));
  embedBase = `http://127.0.0.1:${embedder.address().port}`;
  ({ context, page } = await launchBrowser("public"));

  // An account, and a published form with a required text field and a file field.
  await setupAccount(context, base, setupCode);
  const api = context.request;
  let res;
  const draft = {
    steps: [
      {
        id: "s1",
        fields: [
          { id: "name", type: "text", key: "name", label: "Name", required: true },
          { id: "cv", type: "file", key: "cv", label: "CV" },
        ],
      },
    ],
    thanks: { mode: "message" },
  };
  res = await api.post(base + "/api/v1/forms", {
    headers: { "X-VL-CSRF": "1" },
    data: { name: "Applications", key: "apply", draft },
  });
  assert.equal(res.status(), 201, await res.text());
  const form = await res.json();
  res = await api.post(`${base}/api/v1/forms/${form.id}/publish`, {
    headers: { "X-VL-CSRF": "1" },
    data: { base_updated_at: form.draft_updated_at },
  });
  assert.ok(res.ok(), await res.text());
});

after(async () => {
  await context?.close();
  embedder?.close();
  await stopAll();
});

test("a FormData body from Chromium is read whole", { timeout: 60000 }, async () => {
  await page.goto(embedBase + "/");
  // A PNG signature and header, then random bytes across several windows of
  // the server's reader, with line breaks and dashes among them.
  const head = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
    "base64",
  );
  const png = [...head, ...randomBytes(200000), ...Buffer.from("\r\n--\r\n-")];
  const fileName = "Lebenslauf Jürgen – 履歴書 ✓.png";

  const fetched = await page.evaluate(async (url) => {
    const r = await fetch(url);
    return { status: r.status, body: await r.json() };
  }, `${base}/api/v1/public/forms/apply`);
  assert.equal(fetched.status, 200);
  // The server asks for three seconds between fetching and sending.
  await new Promise((r) => setTimeout(r, 3100));

  const sent = await page.evaluate(
    async ({ url, started, png, fileName }) => {
      const fd = new FormData();
      fd.append("submission", JSON.stringify({ started, answers: { name: "Jürgen Ä. 履歴" } }));
      // Declared as a PDF; the server believes the bytes.
      fd.append("file:cv", new File([new Uint8Array(png)], fileName, { type: "application/pdf" }));
      const r = await fetch(url, { method: "POST", body: fd });
      // Reading the answer at all, from another origin, needs its
      // cross-origin header.
      return { status: r.status, body: await r.text() };
    },
    { url: `${base}/api/v1/public/forms/apply/submissions`, started: fetched.body.started, png, fileName },
  );
  assert.equal(sent.status, 201, sent.body);
  const { id } = JSON.parse(sent.body);
  assert.match(id, /^s_[a-z2-7]{16}$/);

  const [[data]] = sql(dataDir, "SELECT data FROM submissions WHERE id = ?", id);
  const stored = JSON.parse(data);
  assert.equal(stored.name, "Jürgen Ä. 履歴");
  const files = sql(dataDir, "SELECT id, field_key, name, size, type FROM submission_files WHERE submission_id = ?", id);
  assert.equal(files.length, 1);
  const [fid, key, name, size, type] = files[0];
  assert.deepEqual([key, name, size, type], ["cv", fileName, png.length, "image/png"]);
  assert.equal(stored.cv.url, `/api/v1/submissions/${id}/files/${fid}`);
  assert.deepEqual([...readFileSync(join(dataDir, "files", id, fid))], png);
});
