// OpenID Connect / OAuth 2.0 provider for the integration tests, on 127.0.0.1 only.
//
// Configuration comes from the environment (scripts/peers/oidc-provider sets it):
//   OIDC_PORT            port to listen on; 0 (the default) lets the kernel pick a free one
//   OIDC_STATE_FILE      where to write PORT=... and ISSUER=... lines once the provider answers
//   OIDC_CLIENT_ID       id of the test client (client_secret_basic); "<id>-post" uses client_secret_post
//   OIDC_CLIENT_SECRET   its secret (required)
//   OIDC_REDIRECT_URIS   its redirect URIs, separated by spaces or commas
//   OIDC_USER_LOGIN, OIDC_USER_PASSWORD (required), OIDC_USER_SUB, OIDC_USER_EMAIL: the one test account
//
// The login needs no browser: GET /auth?... answers 303 to /interaction/UID and sets the interaction cookies;
// POST /interaction/UID/login with those cookies and the form fields `login` and `password` answers 303 to
// /auth/UID, which (with the cookies) answers 303 to the redirect URI with `code` and `state`. Consent is
// granted automatically for the registered test clients, so there is no second form.
import { createServer } from 'node:http';
import { generateKeyPair, randomBytes, timingSafeEqual } from 'node:crypto';
import { renameSync, writeFileSync } from 'node:fs';

import { promisify } from 'node:util';
import Provider from 'oidc-provider';

const env = process.env;
const host = '127.0.0.1';

function required(name) {
    const value = env[name];
    if (!value) {
        console.error(`server.mjs: ${name} must be set`);
        process.exit(2);
    }
    return value;
}

const clientId = env.OIDC_CLIENT_ID || 'zendra-test';
const clientSecret = required('OIDC_CLIENT_SECRET');
const redirectUris = (env.OIDC_REDIRECT_URIS || 'http://127.0.0.1/callback').split(/[\s,]+/).filter(Boolean);
const account = {
    sub: env.OIDC_USER_SUB || 'user-0001',
    login: env.OIDC_USER_LOGIN || 'alice',
    password: required('OIDC_USER_PASSWORD'),
    email: env.OIDC_USER_EMAIL || 'alice@example.org',
    name: 'Alice Archer',
    given_name: 'Alice',
    family_name: 'Archer',
};
const apiScopes = ['api:read', 'api:write'];

function sameText(a, b) {
    const x = Buffer.from(String(a));
    const y = Buffer.from(String(b));
    return x.length === y.length && timingSafeEqual(x, y);
}

// A fresh signing key per run: no key is built in. Made off the event loop and before listening, so a slow
// key on a busy machine neither delays a stop signal nor leaves a port open that does not answer yet.
const startedAt = Date.now();
const { privateKey } = await promisify(generateKeyPair)('rsa', { modulusLength: 2048 });
console.log(`signing key ready after ${Date.now() - startedAt} ms`);
const signingJwk = {
    ...privateKey.export({ format: 'jwk' }),
    kid: randomBytes(8).toString('hex'),
    use: 'sig',
    alg: 'RS256',
};
function signingKeys() {
    return [signingJwk];
}

function configuration() {
    const client = {
        client_id: clientId,
        client_secret: clientSecret,
        redirect_uris: redirectUris,
        post_logout_redirect_uris: redirectUris,
        grant_types: ['authorization_code', 'refresh_token', 'client_credentials'],
        response_types: ['code'],
        token_endpoint_auth_method: 'client_secret_basic',
    };
    const testClients = new Set([clientId, `${clientId}-post`]);
    return {
        clients: [client, { ...client, client_id: `${clientId}-post`, token_endpoint_auth_method: 'client_secret_post' }],
        jwks: { keys: signingKeys() },
        cookies: { keys: [randomBytes(32).toString('hex')] },
        scopes: ['openid', 'offline_access', 'email', 'profile', ...apiScopes],
        claims: {
            openid: ['sub'],
            email: ['email', 'email_verified'],
            profile: ['name', 'given_name', 'family_name', 'preferred_username'],
        },
        ttl: {
            AccessToken: 3600,
            AuthorizationCode: 600,
            ClientCredentials: 600,
            IdToken: 3600,
            RefreshToken: 86400,
            Grant: 86400,
            Session: 86400,
            Interaction: 3600,
        },
        // Claims go into the ID token too, not only to the user-info answer.
        conformIdTokenClaims: false,
        // Clients that send the access token in the user-info request's query (RFC 6750 section 2.3) are
        // tested too.
        acceptQueryParamAccessTokens: true,
        features: {
            devInteractions: { enabled: false },
            clientCredentials: { enabled: true },
            introspection: {
                enabled: true,
                // Any authenticated test client may ask about any token.
                allowedPolicy: async (ctx, caller) => caller.clientAuthMethod !== 'none',
            },
            revocation: {
                enabled: true,
                allowedPolicy: async (ctx, caller, token) => token.clientId === caller.clientId,
            },
            userinfo: { enabled: true },
            rpInitiatedLogout: { enabled: true },
        },
        // Refresh tokens come with every code exchange, without the offline_access scope and consent prompt.
        issueRefreshToken: async (ctx, c) => c.grantTypeAllowed('refresh_token'),
        interactions: { url: async (ctx, interaction) => `/interaction/${interaction.uid}` },
        // The test clients are first-party: consent is given on the account's behalf.
        loadExistingGrant: async (ctx) => {
            const grantId = ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
            if (grantId) {
                return ctx.oidc.provider.Grant.find(grantId);
            }
            if (!testClients.has(ctx.oidc.client.clientId) || !ctx.oidc.session.accountId) {
                return undefined;
            }
            const grant = new ctx.oidc.provider.Grant({
                clientId: ctx.oidc.client.clientId,
                accountId: ctx.oidc.session.accountId,
            });
            grant.addOIDCScope('openid offline_access email profile');
            grant.addOIDCClaims(['email', 'email_verified', 'name', 'given_name', 'family_name', 'preferred_username']);
            await grant.save();
            return grant;
        },
        findAccount: async (ctx, sub) => {
            if (sub !== account.sub) {
                return undefined;
            }
            return {
                accountId: sub,
                claims: async () => ({
                    sub,
                    email: account.email,
                    email_verified: true,
                    name: account.name,
                    given_name: account.given_name,
                    family_name: account.family_name,
                    preferred_username: account.login,
                }),
            };
        },
    };
}

function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function loginPage(uid, message) {
    return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Sign-in</title></head><body>
<h1>Sign-in</h1>${message ? `<p role="alert">${escapeHtml(message)}</p>` : ''}
<form method="post" action="/interaction/${escapeHtml(uid)}/login">
<input name="login" autocomplete="username" autofocus> <input name="password" type="password">
<button type="submit">Sign in</button></form>
<p><a href="/interaction/${escapeHtml(uid)}/abort">Cancel</a></p></body></html>`;
}

function send(res, status, body, type = 'text/html; charset=utf-8') {
    res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(body);
}

async function readForm(req) {
    let size = 0;
    const chunks = [];
    for await (const chunk of req) {
        size += chunk.length;
        if (size > 16384) {
            throw new Error('form too large');
        }
        chunks.push(chunk);
    }
    return new URLSearchParams(Buffer.concat(chunks).toString('utf8'));
}

async function interaction(provider, req, res, uid, action) {
    const details = await provider.interactionDetails(req, res);
    if (details.uid !== uid) {
        send(res, 400, 'interaction does not match its cookie', 'text/plain');
        return;
    }
    if (action === '/abort') {
        await provider.interactionFinished(req, res, {
            error: 'access_denied',
            error_description: 'the user cancelled the sign-in',
        }, { mergeWithLastSubmission: false });
        return;
    }
    if (details.prompt.name !== 'login') {
        send(res, 501, `unexpected prompt ${details.prompt.name}`, 'text/plain');
        return;
    }
    if (req.method === 'GET' && !action) {
        send(res, 200, loginPage(uid));
        return;
    }
    if (req.method === 'POST' && action === '/login') {
        const form = await readForm(req);
        if (!sameText(form.get('login') ?? '', account.login) || !sameText(form.get('password') ?? '', account.password)) {
            send(res, 401, loginPage(uid, 'Invalid login or password.'));
            return;
        }
        await provider.interactionFinished(req, res, { login: { accountId: account.sub } }, {
            mergeWithLastSubmission: false,
        });
        return;
    }
    send(res, 405, 'method not allowed', 'text/plain');
}

let provider;
let handle;
const interactionPath = /^\/interaction\/([A-Za-z0-9_-]+)(\/login|\/abort)?$/;

const server = createServer(async (req, res) => {
    if (!handle) {
        send(res, 503, 'starting', 'text/plain');
        return;
    }
    const match = interactionPath.exec(new URL(req.url, 'http://127.0.0.1').pathname);
    if (!match) {
        handle(req, res);
        return;
    }
    try {
        await interaction(provider, req, res, match[1], match[2]);
    } catch (err) {
        if (!res.headersSent) {
            send(res, err.statusCode || err.status || 500, `${err.name}: ${err.message}`, 'text/plain');
        }
    }
});

server.on('error', (err) => {
    console.error(`server.mjs: ${err.code || ''} ${err.message}`);
    process.exit(3);
});

server.listen(Number(env.OIDC_PORT || 0), host, () => {
    const { port } = server.address();
    const issuer = `http://${host}:${port}`;
    provider = new Provider(issuer, configuration());
    provider.on('server_error', (ctx, err) => console.error('server_error', err));
    handle = provider.callback();
    if (env.OIDC_STATE_FILE) {
        writeFileSync(`${env.OIDC_STATE_FILE}.tmp`, `PORT=${port}\nISSUER=${issuer}\n`, { mode: 0o600 });
        renameSync(`${env.OIDC_STATE_FILE}.tmp`, env.OIDC_STATE_FILE);
    }
    console.log(`listening on ${issuer} after ${Date.now() - startedAt} ms`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
    process.on(signal, () => {
        server.close();
        server.closeAllConnections?.();
        process.exit(0);
    });
}
