// A scriptable issuer for the single sign-on tests: odd discovery documents,
// redirects, oversized bodies, chosen token answers and forged tokens.
// Prints its port on the first line of standard output and runs until its
// standard input closes.
//
// Control (JSON bodies):
//   POST /_control {...}  merges into the settings below.
//   POST /_sign {"claims", "alg", "kid"}  answers {"token"}: "RS256" with the
//       current key, "none" unsigned, "HS256pub" an HMAC keyed with the
//       current public key, "RS256other" with a key the stub never publishes.
//   POST /_rotate  a new current key with a new kid; only it is published.
//   GET /_requests  what the token endpoint and key set received.
import http from 'node:http';

import crypto from 'node:crypto';
import { generateKeyPair, exportJWK, SignJWT } from 'jose';

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const base = `http://127.0.0.1:${port}`;

let keyNo = 0;
let key;
async function newKey() {
  keyNo += 1;
  const pair = await generateKeyPair('RS256', { extractable: true });
  const pub = await exportJWK(pair.publicKey);
  return { ...pair, kid: `k${keyNo}`, jwk: { ...pub, kid: `k${keyNo}`, alg: 'RS256', use: 'sig' } };
}
key = await newKey();
const stranger = await newKey();

const settings = {
  // Members replacing those of the discovery document.
  doc: {},
  // The discovery path answers this status with a body instead.
  docStatus: 0,
  // Redirect the discovery document this many times on this host.
  hops: 0,
  // Redirect the discovery document to this address.
  redirectTo: '',
  // Answer the discovery document with this many bytes of JSON.
  bigDoc: 0,
  token: { status: 200, body: { access_token: 'at', token_type: 'Bearer' } },
  userinfo: { status: 200, body: {} },
  // Every answer of the issuer (not of the control paths) comes this many
  // milliseconds late.
  delay: 0,
};
const requests = [];

function document() {
  return {
    issuer: base,
    authorization_endpoint: `${base}/auth`,
    token_endpoint: `${base}/token`,
    userinfo_endpoint: `${base}/userinfo`,
    jwks_uri: `${base}/jwks`,
    end_session_endpoint: `${base}/logout?x=1`,
    scopes_supported: ['openid', 'email', 'profile'],
    grant_types_supported: ['authorization_code'],
    ...settings.doc,
  };
}

const b64 = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');

async function sign({ claims, alg = 'RS256', kid }) {
  const header = { alg, kid: kid ?? key.kid };
  if (alg === 'none') return `${b64({ alg: 'none' })}.${b64(claims)}.`;
  if (alg === 'HS256pub') {
    const secret = crypto.createPublicKey({ key: key.jwk, format: 'jwk' }).export({ type: 'spki', format: 'pem' });
    const input = `${b64({ alg: 'HS256', kid: key.kid })}.${b64(claims)}`;
    return `${input}.${crypto.createHmac('sha256', secret).update(input).digest('base64url')}`;
  }
  const k = alg === 'RS256other' ? stranger : key;
  return new SignJWT(claims).setProtectedHeader({ alg: 'RS256', kid: header.kid }).sign(k.privateKey);
}

async function readBody(req) {
  let body = '';
  for await (const chunk of req) body += chunk;
  return body;
}

function send(res, status, value, type = 'application/json') {
  res.writeHead(status, { 'content-type': type });
  res.end(typeof value === 'string' ? value : JSON.stringify(value));
}

server.on('request', async (req, res) => {
  const url = new URL(req.url, base);
  const path = url.pathname;
  try {
    if (req.method === 'POST' && path === '/_control') {
      Object.assign(settings, JSON.parse(await readBody(req)));
      return send(res, 200, {});
    }
    if (req.method === 'POST' && path === '/_sign') {
      return send(res, 200, { token: await sign(JSON.parse(await readBody(req))) });
    }
    if (req.method === 'POST' && path === '/_rotate') {
      key = await newKey();
      return send(res, 200, { kid: key.kid });
    }
    if (path === '/_requests') return send(res, 200, requests);
    if (settings.delay) await new Promise((resolve) => setTimeout(resolve, settings.delay));
    if (path === '/.well-known/openid-configuration' || path.startsWith('/hop/')) {
      const hop = path.startsWith('/hop/') ? Number(path.slice(5)) : 0;
      if (settings.redirectTo) {
        res.writeHead(302, { location: settings.redirectTo });
        return res.end();
      }
      if (hop < settings.hops) {
        res.writeHead(302, { location: `/hop/${hop + 1}` });
        return res.end();
      }
      if (settings.docStatus) return send(res, settings.docStatus, 'the document is elsewhere', 'text/plain');
      if (settings.bigDoc) {
        const doc = JSON.stringify(document());
        return send(res, 200, doc.slice(0, -1) + `,"pad":"${'x'.repeat(settings.bigDoc)}"}`);
      }
      return send(res, 200, document());
    }
    if (path === '/jwks') {
      requests.push({ path });
      return send(res, 200, { keys: [key.jwk] });
    }
    if (path === '/token') {
      requests.push({ path, authorization: req.headers.authorization ?? '', body: await readBody(req) });
      return send(res, settings.token.status, settings.token.body);
    }
    if (path === '/userinfo') return send(res, settings.userinfo.status, settings.userinfo.body);
    return send(res, 404, { error: 'not found' });
  } catch (e) {
    return send(res, 500, String(e?.stack ?? e), 'text/plain');
  }
});

process.stdout.write(`${port}\n`);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
