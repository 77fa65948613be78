// Browser test of single sign-on behind a TLS front: a real OpenID provider
// (tests/sso/peers/provider.mjs) on loopback, the server behind Debian's nginx
// with a certificate made for the run, and Chromium. The administrator links
// two provider logins from their account page, signs out, signs in with a
// provider button and lands signed in; a login that no account has is refused
// with its message on the sign-in page. Every screen passes the accessibility
// check in the light and the dark theme; screenshots go to the artifacts.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { api, binary, launchBrowser, root, screenshots, setupAccount, sql, startChild, stopAll, tempDir } from "./harness.mjs";

let context;
let page;
let violations;
let pageErrors;
let base;
let provider;
let screen;
let nginx;
let dataDir;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function control(path, body) {
  const res = await fetch(provider + path, { method: "POST", body: JSON.stringify(body) });
  assert.equal(res.status, 200, await res.text());
}

before(async () => {
  const dir = tempDir("e2e-sso-data-");
  dataDir = join(dir, "data");
  const frontPort = await freePort();
  base = `https://localhost:${frontPort}`;
  const client = (id, providers) => ({
    client_id: id,
    client_secret: "s3cret",
    redirect_uris: providers.map((p) => `${base}/api/v1/auth/sso/${p}/callback`),
    grant_types: ["authorization_code", "refresh_token"],
  });
  const m = await startChild(
    "/usr/bin/node",
    [join(root, "tests/sso/peers/provider.mjs"), JSON.stringify({ clients: [client("velmora", ["op", "corp"])] })],
    {},
    /^(\d+)$/m,
  );
  provider = `http://127.0.0.1:${m[1]}`;

  const providers = ["op", "corp"].map((id) => ({
    id,
    label: id === "op" ? "Example ID" : "Corporate ID",
    issuer: provider,
    client_id: "velmora",
    client_secret: "s3cret",
    enabled: true,
  }));
  const started = await startChild(
    binary,
    ["-addr", "127.0.0.1:0", "-data", join(dir, "data")],
    {
      VL_SETUP_TOKEN: "setup-code-1",
      VL_TRUSTED_PROXIES: "127.0.0.1",
      VL_SSO_PROVIDERS: JSON.stringify(providers),
    },
    /running on http:\/\/(\S+?)\/?\s*$/m,
  );

  execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
    "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem"),
  ], { stdio: "ignore" });
  writeFileSync(
    join(dir, "nginx.conf"),
    `pid ${dir}/nginx.pid;
error_log ${dir}/nginx-error.log;
events {}
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  server {
    listen 127.0.0.1:${frontPort} ssl;
    ssl_certificate ${dir}/cert.pem;
    ssl_certificate_key ${dir}/key.pem;
    location / {
      proxy_pass http://${started[1]};
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Forwarded-For $remote_addr;
    }
  }
}
`,
  );
  // nginx says nothing once it listens: wait until the front answers.
  nginx = spawn("/usr/sbin/nginx", ["-p", dir, "-c", join(dir, "nginx.conf"), "-g", "daemon off;"], {
    stdio: "ignore",
  });
  for (let i = 0; i < 100; i++) {
    try {
      execFileSync("curl", ["-ksf", base + "/healthz"], { stdio: "ignore" });
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  ({ context, page, violations, pageErrors } = await launchBrowser("sso", { ignoreHTTPSErrors: true }));
  ({ screen } = screenshots(page, "sso"));
  await setupAccount(context, base, "setup-code-1");
});

after(async () => {
  await context?.close();
  if (nginx && nginx.exitCode === null) {
    nginx.kill("SIGTERM");
    await new Promise((r) => nginx.once("exit", r));
  }
  await stopAll();
});

async function both(name) {
  await page.emulateMedia({ colorScheme: "light" });
  await screen(`${name}-light`);
  await page.emulateMedia({ colorScheme: "dark" });
  await screen(`${name}-dark`);
  await page.emulateMedia({ colorScheme: "light" });
}

test("link two provider logins, sign in with a button, and a refused sign-in says why", async () => {
  await page.goto(base + "/#/account");
  await page.getByRole("heading", { level: 1, name: "Your account" }).waitFor();
  await page.getByRole("button", { name: "Link with Example ID" }).click();
  await page.waitForURL(base + "/#/settings/account");
  await page.getByText("The login was linked to your account.").waitFor();
  assert.ok(!page.url().includes("sso="), "the outcome leaves the address bar");
  await page.getByRole("button", { name: "Link with Corporate ID" }).click();
  await page.getByText("The login was linked to your account.").waitFor();
  const linked = page.locator("section", { has: page.getByRole("heading", { name: "Linked sign-ins" }) });
  await linked.getByText("Corporate ID").waitFor();
  await linked.getByText("Example ID").waitFor();
  assert.equal(await page.getByRole("button", { name: /^Link with/ }).count(), 0);
  await both("account-linked");

  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("heading", { level: 1, name: "Sign in" }).waitFor();
  await both("signin");
  await page.getByRole("link", { name: "Example ID" }).click();
  await page.getByRole("link", { name: "admin", exact: true }).waitFor();
  assert.equal(new URL(page.url()).search, "");

  // The session ends while the application is open: the sign-in page says so
  // and offers the providers' buttons again.
  sql(dataDir, "DELETE FROM sessions");
  await page.goto(base + "/#/forms");
  await page.getByText("Your session has ended. Please sign in again.").waitFor();
  await page.getByRole("link", { name: "Example ID" }).waitFor();
  await page.getByRole("link", { name: "Corporate ID" }).waitFor();
  await both("signin-session-ended");

  // Giving up the password ends this password session, and the sign-in page says why.
  await page.getByLabel("User name").fill("admin");
  await page.getByLabel("Password").fill("correct horse 12");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("link", { name: "admin", exact: true }).waitFor();
  await api(context, base, "POST", "/users", { username: "second", password: "another horse 12" });
  await page.goto(base + "/#/account");
  await page.getByLabel("Single sign-on only", { exact: true }).check();
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("heading", { level: 1, name: "Sign in" }).waitFor();
  await page.getByText("Your account now signs in through single sign-on only.", { exact: false }).waitFor();
  await page.getByRole("link", { name: "Example ID" }).click();
  await page.getByRole("link", { name: "admin", exact: true }).waitFor();

  // A login that no account is linked to.
  await page.getByRole("button", { name: "Sign out" }).click();
  // The provider would otherwise remember the browser's earlier login.
  await context.clearCookies();
  await control("/_pending", { account: "stranger" });
  await page.getByRole("link", { name: "Corporate ID" }).click();
  await page.getByText("There is no account linked to this login.").waitFor();
  assert.equal(new URL(page.url()).search, "");
  await both("signin-refused");

  assert.deepEqual(violations, []);
  assert.deepEqual(pageErrors, []);
});
