// A real OpenID provider on a free loopback port for the single sign-on
// tests. Prints its port on the first line of standard output and runs until
// its standard input closes.
//
// Argument: JSON {"clients": [client metadata ...]}.
// Control (JSON bodies):
//   POST /_login {"url", "account"}  signs `account` in through the
//       authorization address like a browser and answers {"location"}: the
//       address the provider sends the browser back to.
//   POST /_account {"id", "email", "email_verified"}  what an account says.
//   POST /_revoke  ends every grant made so far.
//   POST /_pending {"account"}  whom a browser's next sign-in signs in.
//   POST /_backchannel {"client_id", "account", "sid"}  logs that provider
//       session out at the client's back-channel address, as the provider
//       does when the person signs out there; answers once the client did.
import http from 'node:http';

import { generateKeyPair, exportJWK } from 'jose';
import Provider from 'oidc-provider';

// Standard output carries the port line alone: the test stops reading it
// after that, so the provider's own notices go to standard error.
console.log = console.error;
console.info = console.error;

const options = JSON.parse(process.argv[2] ?? '{"clients":[]}');
const accounts = new Map();
const grants = [];
let pending = 'u';

const { privateKey } = await generateKeyPair('RS256', { extractable: true });
const jwk = { ...(await exportJWK(privateKey)), kid: 'p1', alg: 'RS256', use: 'sig' };

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const issuer = `http://127.0.0.1:${port}`;

const provider = new Provider(issuer, {
  clients: options.clients,
  jwks: { keys: [jwk] },
  cookies: { keys: ['test-cookie-key'] },
  claims: {
    openid: ['sub'],
    email: ['email', 'email_verified'],
    profile: ['name', 'preferred_username'],
  },
  features: {
    devInteractions: { enabled: false },
    backchannelLogout: { enabled: true },
    revocation: { enabled: true },
  },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  // The clients of the tests listen on loopback, which the provider's own
  // guard against requests to special-use addresses would refuse.
  fetch: (url, { dispatcher, ...options }) => fetch(url, options),
  // The provider drops "offline_access" unless the sign-in asked for the
  // consent prompt; issue a refresh token to every client allowed the grant.
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  findAccount: async (ctx, id) => ({
    accountId: id,
    async claims() {
      const a = accounts.get(id) ?? {};
      return {
        sub: id,
        email: a.email ?? `${id}@example.com`,
        email_verified: a.email_verified ?? true,
        name: a.name ?? `User ${id}`,
        preferred_username: id,
      };
    },
  }),
});
const callback = provider.callback();

async function readJSON(req) {
  let body = '';
  for await (const chunk of req) body += chunk;
  return body ? JSON.parse(body) : {};
}

function answer(res, value) {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

// Follows the provider's own redirects with a cookie jar, as a browser
// would, until the provider sends the browser elsewhere.
async function login(url, account) {
  pending = account;
  const jar = new Map();
  let next = url;
  for (let i = 0; i < 20; i++) {
    const cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
    const r = await fetch(next, { redirect: 'manual', headers: cookie ? { cookie } : {} });
    for (const c of r.headers.getSetCookie()) {
      const pair = c.split(';')[0];
      const eq = pair.indexOf('=');
      const k = pair.slice(0, eq);
      const v = pair.slice(eq + 1);
      if (v === '' || /expires=Thu, 01 Jan 1970/i.test(c)) jar.delete(k);
      else jar.set(k, v);
    }
    const loc = r.headers.get('location');
    if (!loc) return { status: r.status, body: await r.text() };
    const abs = new URL(loc, next);
    if (abs.origin !== issuer) return { location: abs.href };
    next = abs.href;
  }
  return { error: 'too many redirects' };
}

// Every interaction signs the pending account in and grants what was asked.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const accountId = details.session?.accountId ?? pending;
  const grant = details.grantId
    ? await provider.Grant.find(details.grantId)
    : new provider.Grant({ accountId, clientId: details.params.client_id });
  grant.addOIDCScope(details.params.scope);
  const missing = details.prompt.details?.missingOIDCClaims;
  if (missing) grant.addOIDCClaims(missing);
  const grantId = await grant.save();
  grants.push(grantId);
  await provider.interactionFinished(
    req,
    res,
    { login: { accountId }, consent: { grantId } },
    { mergeWithLastSubmission: false },
  );
}

server.on('request', async (req, res) => {
  try {
    const path = new URL(req.url, issuer).pathname;
    if (req.method === 'POST' && path === '/_login') {
      const { url, account } = await readJSON(req);
      return answer(res, await login(url, account ?? 'u'));
    }
    if (req.method === 'POST' && path === '/_account') {
      const a = await readJSON(req);
      accounts.set(a.id, a);
      return answer(res, {});
    }
    if (req.method === 'POST' && path === '/_pending') {
      pending = (await readJSON(req)).account;
      return answer(res, {});
    }
    if (req.method === 'POST' && path === '/_revoke') {
      for (const id of grants.splice(0)) await (await provider.Grant.find(id))?.destroy();
      return answer(res, {});
    }
    if (req.method === 'POST' && path === '/_backchannel') {
      const { client_id: clientId, account, sid } = await readJSON(req);
      const client = await provider.Client.find(clientId);
      await client.backchannelLogout(account, sid);
      return answer(res, {});
    }
    if (path.startsWith('/interaction/')) return await interaction(req, res);
    return callback(req, res);
  } catch (e) {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(e?.stack ?? e) + (e?.cause ? `\ncause: ${e.cause?.stack ?? e.cause}` : ''));
  }
});

process.stdout.write(`${port}\n`);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
