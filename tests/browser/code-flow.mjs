// Runs the authorization-code flow from /index in headless chromium against a real authorization
// server: the page opens the authorize link in a new window, the user signs in and consents
// there, and the page shows what came back.
//
// Settings from the environment: INDEX_BASE (the service, on the redirect URI's origin), ISSUER
// (the authorization server), CLIENT_ID, REDIRECT_URI (the service's OAUTH_REDIRECT_URI), and
// MODE:
//   callback        the window lands on a path of no route (/callback): the page trades the code,
//                   a second use of the same landing gets the code-works-once hint, a forged
//                   state is refused, and a window cut off by Cross-Origin-Opener-Policy is
//                   finished from its pasted address;
//   oauth-redirect  the window lands on /oauth/redirect: the page takes the service's reply from
//                   it, and a landing reloaded before the page reads it gets the hint;
//   refused         the user cancels at the authorization server;
//   jwt             the access token is a JWT (landing on /callback): the page decodes it, and checks
//                   its signature with the JWKS it fetches from the authorization server.
// Prints each access token as "token <text>" for the caller to check.
import assert from "node:assert/strict";

import { launchChromium, noAxeViolations, storedBy, textOf } from "./browser.mjs";

const base = process.env.INDEX_BASE || "http://localhost:8080";
const issuer = process.env.ISSUER;
const clientId = process.env.CLIENT_ID;
const redirectUri = process.env.REDIRECT_URI || `${base}/callback`;
const mode = process.env.MODE || "callback";
assert.ok(issuer && clientId, "ISSUER and CLIENT_ID are needed");

// The status line of the flow once it says `level` (ok, bad, warn); the text it shows.
async function flowStatus(page, level) {
  try {
    await page.locator(`#flow-status.${level}`).waitFor();
  } catch (e) {
    throw new Error(`no "${level}" flow status; the page says: ${await textOf(page, "#flow-status")}`);
  }
  return textOf(page, "#flow-status");
}

// Starts the flow and gives the new window, with the addresses it went through.
async function startFlow(page) {
  // A new sign-in each time: the authorization server's session of the last one is dropped.
  await page.context().clearCookies();
  const [popup] = await Promise.all([page.waitForEvent("popup"), page.click("#flow-start")]);
  const visited = [];
  popup.on("framenavigated", (frame) => { if (frame === popup.mainFrame()) visited.push(frame.url()); });
  return { popup, visited };
}

// Signs in and consents on the authorization server's own pages, as a user would.
async function signIn(popup) {
  await popup.locator('input[name="login"]').fill("alice");
  await popup.locator('input[name="password"]').fill("any password");
  await popup.locator('button[type="submit"]').click();
  await popup.getByRole("button", { name: "Continue" }).click();
}

function landing(visited) {
  return visited.find((url) => url.startsWith(redirectUri));
}

const browser = await launchChromium({ ignoreHTTPSErrors: true });
const { context } = browser;
try {
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  const exchanges = [];  // GET /oauth/redirect asked by the page itself
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("request", (r) => { if (r.url().startsWith(`${base}/oauth/redirect`)) exchanges.push(r.url()); });

  await page.goto(`${base}/index`);
  await page.fill("#az-endpoint", `${issuer}/auth`);
  await page.fill("#az-client", clientId);
  await page.fill("#az-scope", "openid");
  await page.fill("#az-redirect", redirectUri);
  await page.getByRole("button", { name: "New random nonce" }).click();
  const state = await page.inputValue("#az-state");
  const link = new URL(await page.locator("#az-link").getAttribute("href"));
  assert.equal(link.searchParams.get("state"), state);

  // The access token shown after a sign-in: opaque here, named so, copyable as a header.
  async function shownToken() {
    const token = await page.locator("#flow-token").getAttribute("data-copy-text");
    console.log(`token ${token}`);
    assert.equal(await textOf(page, "#flow-kind"), "An opaque token: not a JWT: only its issuer can introspect it.");
    assert.ok(await page.locator("#flow-panes").isHidden());
    await page.getByRole("button", { name: "Copy the access token as Authorization header" }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `Authorization: Bearer ${token}`);
    return token;
  }
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  const codeWorksOnce = /^GET \/oauth\/redirect answered 502: token endpoint answered 400 Bad Request: invalid_grant.*\. A code works only once: /;

  if (mode === "refused") {
    const { popup, visited } = await startFlow(page);
    await popup.getByRole("link", { name: "[ Cancel ]" }).click();
    assert.equal(await flowStatus(page, "bad"),
      "The authorization server refused the sign-in: access_denied (End-User aborted interaction).");
    assert.ok(popup.isClosed(), "the page closes the window");
    assert.equal(new URL(landing(visited)).searchParams.get("state"), state);
    assert.deepEqual(exchanges, [], "a refusal is not sent to the service");
    assert.ok(await page.locator("#flow-result").isHidden());
  } else if (mode === "jwt") {
    const { popup } = await startFlow(page);
    await signIn(popup);
    assert.match(await flowStatus(page, "ok"), /^Signed in: the state matched/);
    const token = await page.locator("#flow-token").getAttribute("data-copy-text");
    console.log(`token ${token}`);
    assert.equal(await textOf(page, "#flow-kind"), "A JWT, decoded below.");
    assert.equal(JSON.parse(await page.locator("#flow-header").getAttribute("data-copy-text")).alg, "RS256");
    const claims = JSON.parse(await page.locator("#flow-claims").getAttribute("data-copy-text"));
    assert.equal(claims.sub, "alice");
    assert.equal(claims.iss, issuer);
    await noAxeViolations(page, "a decoded access token");

    // In the decoder, the signature is checked with the keys the issuer publishes, fetched when asked.
    await page.click("#flow-to-decoder");
    assert.equal(await page.inputValue("#decode-input"), token);
    await page.fill("#jwks-url", `${issuer}/.well-known/openid-configuration`);
    await page.click("#jwks-fetch");
    await page.locator("#verify-status.ok").waitFor();
    assert.match(await textOf(page, "#verify-status"), /^Signature valid: RS256 with key \d of \d in the JWKS \(kid ".+"\)\.$/);
    assert.match(await textOf(page, "#jwks-status"), new RegExp(`^Fetched \\d+ keys? from ${issuer}/jwks\\.$`));
    const [h, , sig] = token.split(".");
    await page.fill("#decode-input", `${h}.${Buffer.from(JSON.stringify({ ...claims, sub: "mallory" })).toString("base64url")}.${sig}`);
    await page.locator("#verify-status.bad").waitFor();
    assert.match(await textOf(page, "#verify-status"), /^Signature invalid: it does not match key \d of \d in the JWKS/);
  } else if (mode === "oauth-redirect") {
    // The window lands on the service, which trades the code; the page takes the reply from it.
    let { popup, visited } = await startFlow(page);
    await signIn(popup);
    assert.match(await flowStatus(page, "ok"), /^Signed in: the state matched/);
    assert.ok(popup.isClosed());
    assert.ok(landing(visited).startsWith(`${base}/oauth/redirect?`), visited);
    assert.deepEqual(exchanges, [], "the window traded the code, not the page");
    await shownToken();
    await noAxeViolations(page, "the flow's result");

    // A landing loaded a second time, as a reload does: the first load trades the code (here
    // from this script), the window's trades it again. Redirects are not routed, so the hop within
    // the authorization server after each form is followed here, to see where it leads.
    await context.route((url) => url.href.startsWith(issuer), async (route) => {
      let reply = await route.fetch({ maxRedirects: 0 });  // the browser follows redirects itself
      const next = reply.headers().location && new URL(reply.headers().location, route.request().url()).href;
      if (route.request().method() === "POST" && next && next.startsWith(issuer)) {
        const hop = await context.request.get(next, { maxRedirects: 0 });
        const landingUrl = hop.headers().location || "";
        if (landingUrl.startsWith(`${base}/oauth/redirect?`)) {
          const first = await fetch(landingUrl.replace("//localhost:", "//127.0.0.1:"));
          console.log(`token ${await first.json()}`);
        }
        reply = hop;
      }
      await route.fulfill({ response: reply });
    });
    ({ popup } = await startFlow(page));
    await signIn(popup);
    assert.match(await flowStatus(page, "bad"), codeWorksOnce);
    assert.ok(popup.isClosed());
  } else {
    // The window lands on /callback, no route of the service: the page trades the code itself.
    let { popup, visited } = await startFlow(page);
    await signIn(popup);
    assert.match(await flowStatus(page, "ok"), /^Signed in: the state matched/);
    assert.ok(popup.isClosed());
    const landed = new URL(landing(visited));
    assert.equal(landed.pathname, "/callback");
    assert.equal(landed.searchParams.get("state"), state);
    const code = landed.searchParams.get("code");
    assert.deepEqual(exchanges, [`${base}/oauth/redirect?code=${encodeURIComponent(code)}`]);
    await shownToken();
    await noAxeViolations(page, "the flow's result");

    // The same landing again, as a reload gives it: a code works only once.
    await page.fill("#flow-landing", landed.href);
    await page.click("#flow-landing-use");
    assert.match(await flowStatus(page, "bad"), codeWorksOnce);
    assert.equal(exchanges.length, 2);

    // A landing with another state is not traded.
    const forged = new URL(landed.href);
    forged.searchParams.set("state", "forged");
    await page.fill("#flow-landing", forged.href);
    await page.click("#flow-landing-use");
    assert.equal(await flowStatus(page, "bad"), `The state does not match: this page sent ${JSON.stringify(state)} and ` +
      'the window came back with "forged". This answer is not for this sign-in, so its code was not traded.');
    assert.equal(exchanges.length, 2);

    // A refusal's description comes from outside: a bidirectional override in it shows escaped.
    const refusal = new URL("/callback", base);
    refusal.search = new URLSearchParams({ error: "access_denied", error_description: "\u202eevil", state }).toString();
    await page.fill("#flow-landing", refusal.href);
    await page.click("#flow-landing-use");
    assert.equal(await flowStatus(page, "bad"),
      "The authorization server refused the sign-in: access_denied (\\u202eevil).");
    assert.equal(exchanges.length, 2);

    // An authorization server that sends Cross-Origin-Opener-Policy cuts the window off from the
    // page: the user pastes the address it lands on, and the page goes on from there.
    await context.route((url) => url.href.startsWith(issuer), async (route) => {
      const reply = await route.fetch({ maxRedirects: 0 });  // the browser follows them itself
      await route.fulfill({ response: reply, headers: { ...reply.headers(), "cross-origin-opener-policy": "same-origin" } });
    });
    ({ popup } = await startFlow(page));
    assert.match(await flowStatus(page, "warn"), /^The sign-in window is out of this page's reach: .*Cross-Origin-Opener-Policy/);
    await signIn(popup);
    await popup.waitForURL((url) => url.href.startsWith(redirectUri));
    await page.fill("#flow-landing", popup.url());
    await popup.close();
    await page.click("#flow-landing-use");
    assert.match(await flowStatus(page, "ok"), /^Signed in: the state matched/);
    await shownToken();
    assert.equal(exchanges.length, 3);
  }

  assert.deepEqual(await storedBy(page), { local: 0, session: 0, cookie: "", databases: 0 });
  assert.deepEqual(pageErrors, []);
} finally {
  await browser.close();
}
