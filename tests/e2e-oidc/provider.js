// A local OpenID Connect provider for the end-to-end test of the code exchange: HTTPS on
// loopback, confidential clients that authenticate with their secret in the request body, and
// the token route where the service expects it. Its own login and consent forms accept anyone.
//
// Usage: node provider.js KEY_FILE CERT_FILE. The first client (OIDC_CLIENT_ID, OIDC_CLIENT_SECRET)
// needs no PKCE; the second (OIDC_PKCE_CLIENT_ID, OIDC_PKCE_CLIENT_SECRET, when set) requires it,
// gets a refresh token with each code, and may call the userinfo endpoint from the page's origin,
// http://localhost:8080. OIDC_JWT_ACCESS_TOKENS=1 gives JWT access tokens. Prints the port once
// listening.
import fs from 'node:fs';
import https from 'node:https';

import Provider from 'oidc-provider';

const [keyFile, certFile] = process.argv.slice(2);
const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) });

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const redirectUris = ['http://localhost:8080/callback', 'http://localhost:8080/oauth/redirect'];
  const pkceClient = process.env.OIDC_PKCE_CLIENT_ID;
  const provider = new Provider(`https://127.0.0.1:${port}`, {
    clients: [{
      client_id: process.env.OIDC_CLIENT_ID,
      client_secret: process.env.OIDC_CLIENT_SECRET,
      redirect_uris: redirectUris,
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_post',
    }, ...(pkceClient ? [{
      client_id: pkceClient,
      client_secret: process.env.OIDC_PKCE_CLIENT_SECRET,
      redirect_uris: redirectUris,
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_post',
    }] : [])],
    routes: { token: '/auth/v1/oauth2.0/accessToken' },
    // The first client is the service as a confidential client without PKCE; the second must
    // send a code_challenge, and its code_verifier with the code.
    pkce: { required: (ctx, client) => client.clientId === pkceClient },
    issueRefreshToken: (ctx, client) => client.grantTypeAllowed('refresh_token'),
    // The userinfo endpoint answers the page's own requests, for the second client's tokens, but
    // for requests a test marks with x-e2e-no-cors, as a server whose CORS policy refuses the page.
    clientBasedCORS: (ctx, origin, client) => client.clientId === pkceClient && origin === 'http://localhost:8080' &&
      !ctx.get('x-e2e-no-cors'),
    features: {
      introspection: { enabled: true },
      // OIDC_JWT_ACCESS_TOKENS=1: access tokens are RS256 JWTs for one resource server, signed
      // with the provider's own keys (published at its jwks_uri).
      ...(process.env.OIDC_JWT_ACCESS_TOKENS === '1' ? {
        resourceIndicators: {
          enabled: true,
          defaultResource: () => 'https://api.e2e.test',
          useGrantedResource: () => true,
          getResourceServerInfo: () => ({
            scope: 'openid', audience: 'https://api.e2e.test', accessTokenFormat: 'jwt', jwt: { sign: { alg: 'RS256' } },
          }),
        },
      } : {}),
    },
    cookies: { keys: ['e2e-only-cookie-key'] },
    findAccount: (ctx, sub) => ({ accountId: sub, claims: () => ({ sub }) }),
  });
  server.on('request', provider.callback());
  console.log(port);
});
