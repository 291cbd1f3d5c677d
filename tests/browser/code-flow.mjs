// Runs the authorization-code flow from /index in headless chromium against an authorization
// server: the page opens the authorize link in a new window, the user signs in and consents
// there, and the page shows what came back.
//
// Settings from the environment: INDEX_BASE (the service, on the redirect URI's origin), ISSUER
// (the authorization server, whose origin is the service's token endpoint's), CLIENT_ID (the
// service's), REDIRECT_URI (the service's OAUTH_REDIRECT_URI), and MODE:
//   oauth-redirect  the real server, a client that requires PKCE, the window landing on
//                   /oauth/redirect: the builder starts from the service's settings and discovers
//                   the issuer; a landing with a forged state and one with another iss are refused
//                   by the service before any trade (their codes still work afterwards); the
//                   sign-in gives the whole reply, its id_token checked; Back and Reload of the
//                   landing get the service's refusal; refresh and userinfo, and a userinfo
//                   endpoint without CORS named as such;
//   callback        the same client landing on /callback, which the page trades itself: a forged
//                   state and another iss are refused by the page, which then trades the genuine
//                   landing; the same code is never sent again; a code_verifier that does not fit
//                   and a made-up code get the authorization server's words and the likely causes,
//                   not the code-works-once hint; a window cut off by Cross-Origin-Opener-Policy is
//                   finished from its pasted address; a window left on the authorization server
//                   (an unregistered redirect_uri) gets a note naming it;
//   refused         the user cancels at the authorization server;
//   jwt             the access token is a JWT (landing on /callback): the page decodes it, and checks
//                   its signature with the JWKS it fetches from the authorization server;
//   crafted         a test endpoint plays the authorization server and crafts an id_token whose
//                   nonce and at_hash are wrong: the page names both, and passes the other checks.
// Prints each access token the provider should still hold active as "token <text>".
import assert from "node:assert/strict";

import { launchChromium, noAxeViolations, storedBy, textOf } from "./browser.mjs";

const base = process.env.INDEX_BASE || "http://localhost:8080";
const issuer = process.env.ISSUER;
const clientId = process.env.CLIENT_ID;
const redirectUri = process.env.REDIRECT_URI || `${base}/callback`;
const mode = process.env.MODE || "callback";
assert.ok(issuer && clientId, "ISSUER and CLIENT_ID are needed");

// Forgets the level of a status line, so that the next wait sees the next verdict.
async function unsay(page, id) {
  await page.evaluate((which) => { document.getElementById(which).className = "status"; }, id);
}

// The status line `id` once it says `level` (ok, bad, warn); the text it shows.
async function statusOf(page, id, level, timeout = undefined) {
  try {
    await page.locator(`#${id}.${level}`).waitFor({ timeout });
  } catch (e) {
    throw new Error(`no "${level}" in #${id}; the page says: ${await textOf(page, `#${id}`)}`);
  }
  return textOf(page, `#${id}`);
}

const flowStatus = (page, level, timeout) => statusOf(page, "flow-status", level, timeout);

// Starts the flow and gives the new window, with the addresses it went through.
async function startFlow(page) {
  // A new sign-in each time: the authorization server's session of the last one is dropped.
  await page.context().clearCookies();
  await unsay(page, "flow-status");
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

// Sends the browser to (await change(landing)) instead of the landing the authorization server
// gives; the genuine one is kept in .genuine. Redirects are not routed, so the hop within the
// authorization server after each form is followed here, to see where it leads.
async function rewriteLanding(context, change) {
  const rewrite = { genuine: null };
  const handler = async (route) => {
    let reply = await route.fetch({ maxRedirects: 0 });  // the browser follows redirects itself
    const next = reply.headers().location && new URL(reply.headers().location, route.request().url()).href;
    if (route.request().method() === "POST" && next && next.startsWith(issuer)) {
      const hop = await context.request.get(next, { maxRedirects: 0 });
      const landingUrl = hop.headers().location || "";
      if (landingUrl.startsWith(redirectUri)) {
        rewrite.genuine = landingUrl;
        const instead = await change(new URL(landingUrl));
        await route.fulfill({ response: hop, headers: { ...hop.headers(), location: instead.href } });
        return;
      }
      reply = hop;
    }
    await route.fulfill({ response: reply });
  };
  const atIssuer = (url) => url.href.startsWith(issuer);
  await context.route(atIssuer, handler);
  rewrite.off = () => context.unroute(atIssuer, handler);
  return rewrite;
}

function withParam(url, name, value) {
  const changed = new URL(url.href);
  changed.searchParams.set(name, value);
  return changed;
}

// The lines of the id_token's checks, each "OK: ..." or "Error: ...", once checked.
async function idChecks(page) {
  await page.waitForFunction(() => !/Checking/.test(document.getElementById("flow-id-checks").textContent));
  return page.locator("#flow-id-checks li").allTextContents();
}

// The members of the reply shown, by name.
async function members(page) {
  return page.locator("#flow-members tbody td:first-child").allTextContents();
}

function assertAllOk(lines, what) {
  assert.ok(lines.length === 7 && lines.every((l) => l.startsWith("OK: ")), `${what}: ${JSON.stringify(lines)}`);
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
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });

  // The builder starts from the service's settings: its client, its redirect URI, and the origin of
  // its token endpoint as the issuer's first guess.
  assert.equal(await page.inputValue("#az-client"), clientId);
  assert.equal(await page.inputValue("#az-redirect"), redirectUri);
  assert.equal(await page.inputValue("#az-issuer"), new URL(issuer).origin);
  assert.equal(await page.inputValue("#az-pkce"), "S256");

  // Discovery, on its button: the authorize endpoint, the keys, the userinfo endpoint; the token
  // endpoint is the service's.
  async function discover() {
    await page.click("#az-discover");
    assert.match(await statusOf(page, "discover-status", "ok"),
      /^Discovered .*: the authorize endpoint, its PKCE methods, \d+ scopes?, the userinfo endpoint and its JWKS \(\d+ keys?\)\.$/);
    assert.equal(await page.inputValue("#az-endpoint"), `${issuer}/auth`);
    assert.ok((await page.locator("#discover-notes li").allTextContents()).some((l) =>
      l.startsWith("OK: token_endpoint: the one the service trades codes at")));
    assert.equal(await page.inputValue("#az-scope"), "openid");
  }

  if (mode === "refused" || mode === "jwt") {
    await page.fill("#az-endpoint", `${issuer}/auth`);
    await page.fill("#az-scope", "openid");
  } else {
    await discover();
    assert.deepEqual(await page.locator("#service-notes li").allTextContents(),
      [`OK: The link fits the service: it trades codes as ${JSON.stringify(clientId)} with redirect_uri ${redirectUri} at ` +
        `${issuer}/auth/v1/oauth2.0/accessToken.`]);
    assert.match(await textOf(page, "#run-intro"), /^The service runs with the client's settings/);
  }
  await page.getByRole("button", { name: "New random nonce" }).click();
  const link = new URL(await page.locator("#az-link").getAttribute("href"));
  assert.equal(link.searchParams.get("state"), await page.inputValue("#az-state"));
  assert.equal(link.searchParams.get("code_challenge_method"), "S256");

  // The access token shown after a sign-in: opaque here, named so, copyable as a header.
  async function shownToken() {
    const token = await page.locator("#flow-token").getAttribute("data-copy-text");
    assert.equal(await textOf(page, "#flow-kind"), "An opaque token: not a JWT: only its issuer can introspect it.");
    assert.ok(await page.locator("#flow-panes").isHidden());
    const copy = page.getByRole("button", { name: "Copy the access token as Authorization header" });
    await copy.click();
    await page.locator('button[data-copy="flow-token"][data-copy-as="bearer"]', { hasText: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `Authorization: Bearer ${token}`);
    // Back to its own name, so that the next copy finds it by that name again.
    await page.locator('button[data-copy="flow-token"][data-copy-as="bearer"]', { hasText: "Copied" }).waitFor({ state: "detached" });
    return token;
  }

  // The whole reply the real server gave, its id_token checked line by line. A refresh may leave
  // the refresh token out, which then stays as it was.
  async function wholeReply(what, refreshed = false) {
    const kept = (names) => names.filter((m) => !refreshed || m !== "refresh_token").sort();
    assert.deepEqual(kept(await members(page)),
      kept(["access_token", "expires_in", "id_token", "refresh_token", "scope", "token_type"]), what);
    const reply = JSON.parse(await page.locator("#flow-reply").getAttribute("data-copy-text"));
    const lines = await idChecks(page);
    assertAllOk(lines, what);
    assert.deepEqual(lines.map((l) => l.split(":")[1].trim()), ["signature", "iss", "aud", "nonce", "exp", "iat", "at_hash"]);
    return reply;
  }

  const nonce = () => page.inputValue("#az-nonce");

  if (mode === "refused") {
    const state = await page.inputValue("#az-state");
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
  } else if (mode === "crafted") {
    // The test endpoint signs in at once and sends the window back to /callback.
    await unsay(page, "flow-status");
    await page.click("#flow-start");
    assert.match(await flowStatus(page, "ok"), /^Signed in: the state matched and the service traded the code; /);
    const lines = await idChecks(page);
    assert.deepEqual(lines.filter((l) => !l.startsWith("OK: ")).map((l) => l.replace(/"[^"]*"/g, "\"...\"")), [
      'Error: nonce: "..." is not the one sent, "...": this id_token was not made for this sign-in (a replay?)',
      'Error: at_hash: "..." does not fit the access token (its hash gives "..."): the two were not issued together']);
    const passed = lines.filter((l) => l.startsWith("OK: "));
    assert.deepEqual(passed.slice(0, 3), [`OK: signature: valid: RS256 with key 1 of 1 in the issuer's JWKS (kid "crafted-1")`,
      `OK: iss: the issuer, ${issuer}`, `OK: aud: the client_id, ${JSON.stringify(clientId)}`]);
    assert.match(passed[3], /^OK: exp: expires in (5 min 00 s|4 min \d\d s)$/);
    assert.match(passed[4], /^OK: iat: issued (now|\d+ s ago)$/);
    assert.equal(passed.length, 5);
    // On a phone, the reply fits the screen's width.
    await page.setViewportSize({ width: 390, height: 844 });
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    assert.ok(widths[0] <= widths[1], `the reply on a phone: ${widths[0]} px wide in ${widths[1]} px`);
    await page.setViewportSize({ width: 1280, height: 800 });
    await noAxeViolations(page, "an id_token that fails two checks");

    // A configuration whose token endpoint is not the service's: said, with what follows.
    const config = `${issuer}/.well-known/openid-configuration`;
    await page.route(config, async (route) => {
      const reply = await route.fetch();
      await route.fulfill({ response: reply, json: { ...(await reply.json()), token_endpoint: `${issuer}/other/token` } });
    });
    await unsay(page, "discover-status");
    await page.click("#az-discover");
    assert.match(await statusOf(page, "discover-status", "warn"), /^Discovered .* See the errors below\.$/);
    assert.ok((await page.locator("#discover-notes li").allTextContents()).includes(`Error: token_endpoint: the issuer's is ` +
      `${issuer}/other/token, and the service trades codes at ${issuer}/auth/v1/oauth2.0/accessToken (its OAUTH_TOKEN_URL): ` +
      "codes of this issuer go elsewhere. Start the service with the issuer's (step 2), unless its own stands for it"));
  } else if (mode === "oauth-redirect") {
    const printed = [];
    const print = (token) => { printed.push(token); console.log(`token ${token}`); };

    // A landing whose state, then whose iss, is not the sign-in's: the service refuses it before
    // anything goes to the token endpoint, so the genuine landing's code still works afterwards.
    let popup;
    for (const [name, value, refusal] of [
      ["state", "forged", "state does not match the one this browser sent"],
      ["iss", "https://evil.example", "iss does not match the issuer this browser expects"],
    ]) {
      const rewrite = await rewriteLanding(context, (url) => withParam(url, name, value));
      ({ popup } = await startFlow(page));
      await signIn(popup);
      const said = await flowStatus(page, "bad");
      assert.ok(said.startsWith(`The ${name} does not match: `) && said.endsWith(`, so the service refused it too: ${refusal}.`), said);
      await rewrite.off();
      const tab = await context.newPage();
      const genuine = await tab.goto(rewrite.genuine);
      assert.equal(genuine.status(), 200, await genuine.text());
      const reply = await genuine.json();
      assert.equal(typeof reply.id_token, "string");
      print(reply.access_token);
      await tab.close();
    }

    // A landing loaded twice, as a reload before the page reads it does: the first load trades the
    // code (here from this script), the window's gets the service's refusal, and the page says
    // that the tokens of the first trade stay valid.
    const rewrite = await rewriteLanding(context, async (url) => {
      const firstLoad = await context.request.get(url.href);
      print((await firstLoad.json()).access_token);
      return url;
    });
    ({ popup } = await startFlow(page));
    await signIn(popup);
    assert.match(await flowStatus(page, "bad"), /^GET \/oauth\/redirect answered in the window 400: this code was traded at .*; a code works only once\. The tokens of the first trade stay valid: /);
    await rewrite.off();

    // The sign-in: the window lands on the service, which trades the code with the verifier; the
    // page takes the whole reply from it and checks the id_token.
    let visited;
    ({ popup, visited } = await startFlow(page));
    const sentNonce = await nonce();
    await signIn(popup);
    assert.equal(await flowStatus(page, "ok"), "Signed in: the state matched and the service traded the code; the token " +
      "endpoint's reply is below.");
    assert.ok(popup.isClosed());
    const landed = landing(visited);
    assert.ok(landed.startsWith(`${base}/oauth/redirect?`) && new URL(landed).searchParams.get("iss") === issuer, visited);
    assert.deepEqual(exchanges, [], "the window traded the code, not the page");
    const first = await wholeReply("the sign-in");
    assert.equal(JSON.parse(await page.locator("#flow-id-claims").getAttribute("data-copy-text")).nonce, sentNonce);
    print(await shownToken());
    await noAxeViolations(page, "the flow's result");

    // Reload, and Back onto the landing: the service refuses the code it traded, and sends nothing.
    const tab = await context.newPage();
    for (const load of [() => tab.goto(landed), () => tab.reload(), async () => { await tab.goto(`${base}/index`); return tab.goBack(); }]) {
      const again = await load();
      assert.equal(again.url(), landed);
      assert.equal(again.status(), 400);
      assert.match((await again.json()).error, /^this code was traded at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ; a code works only once$/);
    }
    await tab.close();
    // The landing pasted into the page: the page knows it traded the code, and sends nothing.
    await page.fill("#flow-landing", landed);
    await unsay(page, "flow-status");
    await page.click("#flow-landing-use");
    assert.match(await flowStatus(page, "bad"), /^A code works only once: this page traded this one at /);
    assert.deepEqual(exchanges, []);

    // Refresh: new tokens through POST /oauth/refresh, checked as the first.
    await page.click("#flow-refresh");
    assert.equal(await statusOf(page, "flow-refresh-status", "ok"), "POST /oauth/refresh answered 200: new tokens, shown and checked above.");
    const refreshed = await wholeReply("the refresh", true);
    assert.notEqual(refreshed.access_token, first.access_token);
    assert.match(await textOf(page, "#flow-reply-title"), /^Token reply of the refresh at /);
    print(refreshed.access_token);

    // Userinfo from the page, with the access token.
    await page.click("#flow-userinfo");
    assert.equal(await statusOf(page, "flow-userinfo-status", "ok"), "The userinfo endpoint answered; its sub is the id_token's.");
    assert.equal(JSON.parse(await page.locator("#flow-userinfo-json").getAttribute("data-copy-text")).sub, "alice");
    // A userinfo endpoint whose CORS policy refuses the page (the provider refuses requests that
    // carry x-e2e-no-cors): the refusal is named as one.
    const userinfo = (url) => url.href.startsWith(`${issuer}/me`);
    await context.route(userinfo, (route) => route.continue({ headers: { ...route.request().headers(), "x-e2e-no-cors": "1" } }));
    await unsay(page, "flow-userinfo-status");
    await page.click("#flow-userinfo");
    assert.match(await statusOf(page, "flow-userinfo-status", "bad"), new RegExp(`^${issuer}/me answered, but its CORS ` +
      "policy does not let this page read the reply \\(it allows no requests from http://localhost:8080 with an " +
      "Authorization header, "));
    await context.unroute(userinfo);
    // The two genuine landings, the first load of the landing loaded twice, the sign-in and the
    // refresh: each access token stays active.
    assert.equal(printed.length, 5);
  } else {
    // The window lands on /callback, no route of the service: the page trades the code itself.
    // A landing with a forged state is not traded; the genuine one is, afterwards.
    const state = await page.inputValue("#az-state");
    const sentNonce = await nonce();
    const rewrite = await rewriteLanding(context, (url) => withParam(url, "state", "forged"));
    let { popup } = await startFlow(page);
    await signIn(popup);
    assert.equal(await flowStatus(page, "bad"), `The state does not match: this page sent ${JSON.stringify(state)} and ` +
      'the window came back with "forged". This answer is not for this sign-in, so its code was not traded.');
    await rewrite.off();
    assert.deepEqual(exchanges, []);
    const genuine = new URL(rewrite.genuine);
    assert.equal(genuine.searchParams.get("iss"), issuer);

    // Another iss on the genuine landing: not traded either.
    await page.fill("#flow-landing", withParam(genuine, "iss", "https://evil.example").href);
    await unsay(page, "flow-status");
    await page.click("#flow-landing-use");
    assert.equal(await flowStatus(page, "bad"), `The iss does not match: this page expects the issuer ${issuer}, and the ` +
      'window came back with "https://evil.example". The answer may come from another authorization server (a mix-up), ' +
      "so its code was not traded.");
    assert.deepEqual(exchanges, []);

    // The genuine landing: traded through GET /oauth/redirect, the flow cookie carrying the verifier.
    await page.fill("#flow-landing", genuine.href);
    await unsay(page, "flow-status");
    await page.click("#flow-landing-use");
    assert.match(await flowStatus(page, "ok"), /^Signed in: the state matched and the service traded the code; /);
    const code = genuine.searchParams.get("code");
    assert.deepEqual(exchanges.map((u) => [...new URL(u).searchParams]), [[["code", code], ["state", state], ["iss", issuer]]]);
    await wholeReply("the sign-in");
    assert.equal(JSON.parse(await page.locator("#flow-id-claims").getAttribute("data-copy-text")).nonce, sentNonce);
    console.log(`token ${await shownToken()}`);
    await noAxeViolations(page, "the flow's result");

    // The same landing again, as a reload gives it: the page sends nothing, and the service, asked
    // from elsewhere, refuses the code it traded.
    await page.fill("#flow-landing", genuine.href);
    await unsay(page, "flow-status");
    await page.click("#flow-landing-use");
    assert.match(await flowStatus(page, "bad"), /^A code works only once: this page traded this one at .*Sign in again for a new code\.$/);
    assert.equal(exchanges.length, 1);
    const elsewhere = await page.evaluate(async (query) => {
      const r = await fetch(`/oauth/redirect?${query}`, { credentials: "omit" });
      return [r.status, await r.json()];
    }, genuine.search.slice(1));
    assert.equal(elsewhere[0], 400);
    assert.match(elsewhere[1].error, /; a code works only once$/);

    // A code_verifier that does not fit the challenge: the authorization server's words and the
    // likely causes, PKCE first, and no code-works-once hint.
    ({ popup } = await startFlow(page));
    const [cookie] = (await context.cookies(`${base}/oauth/redirect`)).filter((c) => c.name === "oauth_flow");
    const fields = new URLSearchParams(cookie.value);
    fields.set("code_verifier", "x".repeat(43));
    await context.addCookies([{ ...cookie, value: fields.toString() }]);
    await signIn(popup);
    let said = await flowStatus(page, "bad");
    assert.match(said, /^GET \/oauth\/redirect answered 502: token endpoint answered 400 Bad Request: invalid_grant \(grant request is invalid\)\. Likely causes: the code_verifier does not fit the code_challenge of the link/);
    assert.ok(!said.includes("works only once"), said);
    // A made-up code, with the state of this sign-in: the same words, and the code unknown among the causes.
    const madeUp = withParam(withParam(genuine, "code", "made-up-code"), "state", fields.get("state"));
    await page.fill("#flow-landing", madeUp.href);
    await unsay(page, "flow-status");
    await page.click("#flow-landing-use");
    said = await flowStatus(page, "bad");
    assert.match(said, /^GET \/oauth\/redirect answered 502: token endpoint answered 400 Bad Request: invalid_grant .*Likely causes: .*the authorization server does not know the code: it was made up/);
    assert.ok(!said.includes("works only once"), said);

    // An authorization server that sends Cross-Origin-Opener-Policy cuts the window off from the
    // page: the user pastes the address it lands on, and the page goes on from there.
    const coop = (url) => url.href.startsWith(issuer);
    await context.route(coop, async (route) => {
      const reply = await route.fetch({ maxRedirects: 0 });  // the browser follows them itself
      await route.fulfill({ response: reply, headers: { ...reply.headers(), "cross-origin-opener-policy": "same-origin" } });
    });
    ({ popup } = await startFlow(page));
    assert.match(await flowStatus(page, "warn"), /^The sign-in window is out of this page's reach: .*Cross-Origin-Opener-Policy/);
    await signIn(popup);
    await popup.waitForURL((url) => url.href.startsWith(redirectUri));
    await page.fill("#flow-landing", popup.url());
    await popup.close();
    await unsay(page, "flow-status");
    await page.click("#flow-landing-use");
    assert.match(await flowStatus(page, "ok"), /^Signed in: the state matched/);
    console.log(`token ${await shownToken()}`);
    await context.unroute(coop);

    // A redirect_uri the client did not register: the authorization server keeps the window, and
    // after a while the page says what is most likely wrong.
    const unregistered = `${base}/elsewhere`;
    await page.fill("#az-redirect", unregistered);
    assert.ok((await page.locator("#service-notes li").allTextContents()).some((l) => l.startsWith(`Error: redirect_uri: the link names ${unregistered}`)));
    ({ popup } = await startFlow(page));
    said = await flowStatus(page, "warn", 30000);
    assert.match(said, new RegExp(`^The sign-in window is still on the authorization server after \\d+ s\\. .*this page sent ${unregistered},`));
    assert.ok(!popup.isClosed());
    await popup.close();
    await page.fill("#az-redirect", redirectUri);
  }

  // Nothing kept but the flow cookie, and that only while a sign-in is under way.
  assert.deepEqual(await storedBy(page), { local: 0, session: 0, cookie: "", databases: 0 });
  const kept = (await context.cookies(`${base}/oauth/redirect`)).map((c) => `${c.name} ${c.path}`);
  assert.ok(kept.every((c) => c === "oauth_flow /oauth/redirect"), kept);
  if (mode === "oauth-redirect" || mode === "crafted") assert.deepEqual(kept, [], "the service cleared the cookie");
  assert.deepEqual(pageErrors, []);
} finally {
  await browser.close();
}
