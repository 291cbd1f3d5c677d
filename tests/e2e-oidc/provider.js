// A local OpenID Connect provider for the end-to-end test of the code exchange: HTTPS on
// loopback, one confidential client that authenticates with its secret in the request body, and
// the token route where the service expects it. Its own login and consent forms accept anyone.
//
// Usage: node provider.js KEY_FILE CERT_FILE   (client id and secret in OIDC_CLIENT_ID and
// OIDC_CLIENT_SECRET; OIDC_JWT_ACCESS_TOKENS=1 for JWT access tokens). Prints the port once
// listening.
import fs from 'node:fs';
import https from 'node:https';

import Provider from 'oidc-provider';

const [keyFile, certFile] = process.argv.slice(2);
const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) });

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const provider = new Provider(`https://127.0.0.1:${port}`, {
    clients: [{
      client_id: process.env.OIDC_CLIENT_ID,
      client_secret: process.env.OIDC_CLIENT_SECRET,
      redirect_uris: ['http://localhost:8080/callback', 'http://localhost:8080/oauth/redirect'],
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_post',
    }],
    routes: { token: '/auth/v1/oauth2.0/accessToken' },
    // The service is a confidential client without PKCE.
    pkce: { required: () => false },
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
