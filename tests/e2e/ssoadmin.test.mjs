// Browser test of sign-in provider administration against a real OpenID
// provider (tests/sso/peers/provider.mjs) on loopback: the administrator adds
// the provider under Settings → Sign-in providers, tests it, links the own
// login, signs in with the provider's button and signs out through the
// provider, which logs the session out here by back-channel too. The account
// screens show the address, the SSO-only switch and the links. Every screen
// passes the accessibility check in the light and the dark theme; screenshots
// go to the artifacts.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { launchBrowser, root, screenshots, setupAccount, startChild, startServer, stopAll } from "./harness.mjs";

let context;
let page;
let violations;
let pageErrors;
let base;
let provider;
let screen;

before(async () => {
  ({ base } = await startServer("ssoadmin", { setupCode: "setup-code-1" }));
  const client = {
    client_id: "velmora",
    client_secret: "s3cret",
    redirect_uris: [`${base}/api/v1/auth/sso/op/callback`],
    post_logout_redirect_uris: [`${base}/`],
    grant_types: ["authorization_code", "refresh_token"],
    backchannel_logout_uri: `${base}/api/v1/auth/sso/op/backchannel`,
    backchannel_logout_session_required: true,
  };
  const m = await startChild(
    "/usr/bin/node",
    [join(root, "tests/sso/peers/provider.mjs"), JSON.stringify({ clients: [client] })],
    {},
    /^(\d+)$/m,
  );
  provider = `http://127.0.0.1:${m[1]}`;
  ({ context, page, violations, pageErrors } = await launchBrowser("ssoadmin"));
  ({ screen } = screenshots(page, "ssoadmin"));
  await setupAccount(context, base, "setup-code-1");
});

after(async () => {
  await context?.close();
  await stopAll();
});

async function both(name) {
  await page.emulateMedia({ colorScheme: "light" });
  await screen(`${name}-light`);
  await page.emulateMedia({ colorScheme: "dark" });
  await screen(`${name}-dark`);
  await page.emulateMedia({ colorScheme: "light" });
}

test("add and test a provider, sign in with it and sign out through it", async () => {
  await page.goto(base + "/#/settings/sso");
  await page.getByRole("heading", { level: 1, name: "Sign-in providers" }).waitFor();
  await page.getByText("No sign-in providers yet.").waitFor();
  await both("empty");

  await page.getByRole("button", { name: "Add provider" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Id", { exact: true }).fill("op");
  await dialog.getByLabel("Button label", { exact: true }).fill("Example ID");
  await dialog.getByLabel("Issuer", { exact: true }).fill("http://10.1.2.3");
  await dialog.getByRole("button", { name: "Test" }).click();
  await dialog.getByText("The issuer must be an https address (plain http only for localhost).").waitFor();
  await dialog.getByLabel("Issuer", { exact: true }).fill(provider);
  await dialog.getByLabel("Client id", { exact: true }).fill("velmora");
  await dialog.getByLabel("Client secret", { exact: true }).fill("s3cret");
  await dialog.getByLabel("Sign out at the provider too", { exact: true }).check();
  assert.equal(await dialog.getByLabel("Redirect address", { exact: true }).inputValue(), `${base}/api/v1/auth/sso/op/callback`);
  assert.equal(await dialog.getByLabel("Back-channel logout address", { exact: true }).inputValue(), `${base}/api/v1/auth/sso/op/backchannel`);
  await dialog.getByRole("button", { name: "Test" }).click();
  await dialog.getByText(`The provider answered as ${provider}.`).waitFor();
  await dialog.getByText("✓ Back-channel logout: the provider can end sessions here").waitFor();
  await both("dialog-tested");
  await dialog.getByRole("button", { name: "Add provider" }).click();
  await page.getByRole("cell", { name: provider }).waitFor();
  await both("list");

  // The secret never comes back; the row offers edit and delete.
  const listed = await (await context.request.get(base + "/api/v1/sso")).text();
  assert.ok(!listed.includes("s3cret"));
  await page.getByRole("button", { name: "Delete" }).click();
  await page.getByText(/every login linked to it is removed, and everyone signed in through it is signed out/).waitFor();
  await both("delete-confirm");
  await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();

  // Link the own login, then sign in with the button.
  await page.goto(base + "/#/account");
  await page.getByRole("button", { name: "Link with Example ID" }).click();
  await page.getByText("The login was linked to your account.").waitFor();
  await page.getByLabel("E-mail address", { exact: true }).fill("admin@example.com");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Sign-in settings saved.").waitFor();
  await both("account");
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("heading", { level: 1, name: "Sign in" }).waitFor();
  await page.getByRole("link", { name: "Example ID" }).click();
  await page.getByRole("link", { name: "admin", exact: true }).waitFor();

  // The accounts screen: the address, the switch and the link.
  await page.goto(base + "/#/settings/accounts");
  await page.getByRole("button", { name: "Sign-in", exact: true }).click();
  const signin = page.getByRole("dialog");
  assert.equal(await signin.getByLabel("E-mail address", { exact: true }).inputValue(), "admin@example.com");
  await signin.getByLabel("Single sign-on only", { exact: true }).check();
  await signin.getByRole("button", { name: "Save" }).click();
  // The last account with a password may not give it up.
  await signin.getByText("At least one account must keep signing in with a password.").waitFor();
  await both("accounts-refused");
  await signin.getByRole("button", { name: "Cancel" }).click();

  // Signing out continues at the provider, which ends the session here by
  // back-channel as well and sends the browser back.
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.waitForURL((u) => u.href.startsWith(provider));
  await page.getByRole("button", { name: /yes/i }).click();
  await page.waitForURL((u) => u.href.startsWith(base));
  await page.getByRole("heading", { level: 1, name: "Sign in" }).waitFor();

  assert.deepEqual(violations, []);
  assert.deepEqual(pageErrors, []);
});
