// Drives /index in headless chromium: mints tokens through the form and through the copied curl
// command, reads the decoded claims and the signature checks (HS256, HS384, HS512 against Node's
// own HMAC; RS, PS, ES and EdDSA against Node's own signatures, with PEM keys, certificates, JWKs
// and JWKS, fetched or pasted), feeds the decoder each kind of paste and malformed tokens, edits
// and re-signs claims, builds an authorize link, runs axe, looks at the page on a phone, in the
// dark and without JavaScript, and saves a screenshot of the page.
//
// Settings from the environment: INDEX_BASE (default http://127.0.0.1:8080), SCREENSHOT (default
// docs/index-page.png), TEST_SECRET (the signing secret to use), CHROMIUM (the browser; default:
// chromium found on PATH). Prints each minted token as "token <text>" so that the caller can check
// the service never logs it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { constants as cryptoConstants, createHash, createHmac, generateKeyPairSync, randomBytes, sign as nodeSign,
  verify as nodeVerify } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { launchChromium, noAxeViolations, storedBy, textOf } from "./browser.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const base = process.env.INDEX_BASE || "http://127.0.0.1:8080";
const screenshot = process.env.SCREENSHOT || path.join(here, "..", "..", "docs", "index-page.png");
const secret = process.env.TEST_SECRET || "bench-secret-1";
const roles = ["VOQ_PORTAIL_CABINET", "E_RELEVE_ADM_GEST", "E_DOSSIER_GEST", "E_ENQUETE_GEST"];

function b64url(text) {
  return Buffer.from(text).toString("base64url");
}

// A token signed here, independently of the page: alg is HS256, HS384 or HS512.
function signed(alg, claims, key, header = {}) {
  const input = `${b64url(JSON.stringify({ alg, typ: "JWT", ...header }))}.${b64url(JSON.stringify(claims))}`;
  return `${input}.${createHmac(`sha${alg.slice(2)}`, key).update(input).digest("base64url")}`;
}

// The public-key families, each signed and checked by Node's crypto independently of the page.
function nodeOptions(alg, key) {
  const options = { key };
  if (alg.startsWith("PS")) {
    Object.assign(options, { padding: cryptoConstants.RSA_PKCS1_PSS_PADDING, saltLength: Number(alg.slice(2)) / 8 });
  }
  if (alg.startsWith("ES")) options.dsaEncoding = "ieee-p1363";
  return options;
}

function nodeHash(alg) { return alg === "EdDSA" ? null : `sha${alg.slice(2)}`; }

function nodeSigned(alg, privateKey, claims, header = {}) {
  const input = `${b64url(JSON.stringify({ alg, typ: "JWT", ...header }))}.${b64url(JSON.stringify(claims))}`;
  return `${input}.${nodeSign(nodeHash(alg), Buffer.from(input), nodeOptions(alg, privateKey)).toString("base64url")}`;
}

function nodeValid(alg, publicKey, token) {
  const [h, c, sig] = token.split(".");
  return nodeVerify(nodeHash(alg), Buffer.from(`${h}.${c}`), nodeOptions(alg, publicKey), Buffer.from(sig, "base64url"));
}

// The same token with other claims and the old signature.
function tampered(token, claims) {
  const [h, , sig] = token.split(".");
  return `${h}.${b64url(JSON.stringify(claims))}.${sig}`;
}

function keyPair(kind) {
  const options = { rsa: { modulusLength: 2048 }, "rsa-pss": { modulusLength: 2048 },
    "P-256": { namedCurve: "P-256" }, "P-384": { namedCurve: "P-384" }, "P-521": { namedCurve: "P-521" }, ed25519: {} };
  return generateKeyPairSync(kind.startsWith("P-") ? "ec" : kind, options[kind]);
}

// A self-signed certificate of the key, made by the openssl command.
function certificateOf(privateKey, dir, name) {
  const keyFile = path.join(dir, `${name}.key`);
  writeFileSync(keyFile, privateKey.export({ type: "pkcs8", format: "pem" }));
  return execFileSync("openssl", ["req", "-x509", "-new", "-key", keyFile, "-subj", `/CN=${name}`, "-days", "1"],
    { encoding: "utf8" });
}

// A JWKS server on loopback: the OpenID configuration and the keys with CORS, and the keys again
// at /closed/jwks without it; other paths are 404 without CORS. Counts what it is asked.
async function jwksServer() {
  const served = { jwks: { keys: [] }, asked: [] };
  const server = http.createServer((req, res) => {
    served.asked.push(req.url);
    const open = { "Access-Control-Allow-Origin": "*", "Content-Type": "application/json" };
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === "/.well-known/openid-configuration") {
      res.writeHead(200, open).end(JSON.stringify({ issuer: base, jwks_uri: `${base}/jwks`,
        authorization_endpoint: `${base}/authorize`, token_endpoint: `${base}/token`, userinfo_endpoint: `${base}/userinfo`,
        code_challenge_methods_supported: ["S256"], scopes_supported: ["openid", "email"] }));
    } else if (req.url === "/jwks") {
      res.writeHead(200, open).end(JSON.stringify(served.jwks));
    } else if (req.url === "/closed/jwks") {
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(served.jwks));
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  served.base = `http://127.0.0.1:${server.address().port}`;
  served.close = () => new Promise((resolve) => server.close(resolve));
  return served;
}

function claimsOf(token) {
  return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString());
}

async function announced(page, pattern) {
  await page.waitForFunction((source) => new RegExp(source).test(document.getElementById("announce").textContent),
    pattern.source);
  return textOf(page, "#announce");
}

async function noSideScroll(page, what) {
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  assert.ok(widths[0] <= widths[1], `${what}: page ${widths[0]} px wide in a ${widths[1]} px window`);
}

async function classOf(page, selector) {
  return page.locator(selector).getAttribute("class");
}

async function jsonOf(page, selector) {
  return JSON.parse(await page.locator(selector).getAttribute("data-copy-text"));
}

async function mint(page, fields) {
  for (const [id, value] of Object.entries(fields)) await page.fill(`#${id}`, value);
  // A verdict left from the last mint must not be taken for this one's.
  await page.evaluate(() => { document.getElementById("mint-signature").className = "status"; });
  const reply = page.waitForResponse((r) => r.url() === `${base}/test`);
  await page.click("#mint-submit");
  assert.equal((await reply).status(), 200);
  await page.locator("#mint-signature.ok, #mint-signature.bad, #mint-signature.warn").waitFor();
  const token = await page.locator("#mint-token").getAttribute("data-copy-text");
  console.log(`token ${token}`);
  return token;
}

async function decode(page, text) {
  await page.fill("#decode-input", text);
  return page.locator("#decode-problems li .text").allTextContents();
}

// Waits for the signature check's verdict on what is in the decoder now.
async function verdict(page, level) {
  try {
    await page.locator(`#verify-status.${level}`).waitFor();
  } catch (e) {
    throw new Error(`no "${level}" verdict; the page says: ${await textOf(page, "#verify-status")}`);
  }
  return textOf(page, "#verify-status");
}


const browser = await launchChromium();
const { context } = browser;

try {
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  const requests = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("console", (m) => m.type() === "error" && pageErrors.push(m.text()));
  page.on("request", (r) => requests.push({ method: r.method(), url: r.url(), body: r.postData() || "" }));

  // The page and its two values.
  const reply = await page.goto(`${base}/index`);
  assert.equal(reply.status(), 200);
  assert.equal(reply.headers()["content-type"], "text/html");
  assert.equal(await textOf(page, "#who-name"), "Varnok");
  assert.equal(await textOf(page, "#who-other"), "Dans le fichier");

  // The empty secret, which Web Crypto cannot take as a key as it is.
  await mint(page, { "mint-sub": "x", "mint-entreprise": "", "mint-partner": "", "mint-secret": "" });
  assert.match(await textOf(page, "#mint-signature"), /^Signature valid: HS256 with the secret you gave \(empty\)\.$/);
  assert.match(await announced(page, /^Token minted/), /^Token minted\. Signature valid: HS256 with the secret you gave \(empty\)\.$/);

  // A token with every field, checked by the page and by us.
  const before = Math.floor(Date.now() / 1000);
  const token = await mint(page, {
    "mint-sub": "alice@example.test",
    "mint-entreprise": "1234",
    "mint-partner": "partner-42",
    "mint-secret": secret,
  });
  const after = Math.floor(Date.now() / 1000);
  const [h, c, s] = token.split(".");
  assert.equal(s, createHmac("sha256", secret).update(`${h}.${c}`).digest("base64url"));
  assert.deepEqual(await jsonOf(page, "#mint-header"), { alg: "HS256", typ: "JWT" });
  const claims = await jsonOf(page, "#mint-claims");
  assert.deepEqual(Object.keys(claims), ["sub", "idEntreprise", "voqPartnerId", "roles", "exp"]);
  assert.equal(claims.sub, "alice@example.test");
  assert.equal(claims.idEntreprise, "1234");
  assert.equal(claims.voqPartnerId, "partner-42");
  assert.deepEqual(claims.roles, roles);
  assert.ok(claims.exp >= before + 18000 && claims.exp <= after + 18000, `exp ${claims.exp}`);
  assert.equal(await classOf(page, "#mint-signature"), "status ok");
  assert.match(await textOf(page, "#mint-countdown"), /^(4 h 59 min \d\d s|5 h 00 min 00 s) left$/);
  assert.match(await textOf(page, "#mint-exp-local"), /\(Europe\/Paris\)$/);

  // The secret fields are masked until shown, and the toggle says which it is.
  assert.equal(await page.getAttribute("#mint-secret", "type"), "password");
  const reveal = page.getByRole("button", { name: "Show the mint secret" });
  await reveal.click();
  assert.equal(await page.getAttribute("#mint-secret", "type"), "text");
  assert.equal(await reveal.getAttribute("aria-pressed"), "true");
  await reveal.click();
  assert.equal(await page.getAttribute("#mint-secret", "type"), "password");
  assert.equal(await reveal.getAttribute("aria-pressed"), "false");

  // Copy, as it is and as an Authorization header, each button named for what it copies.
  const copyNames = await page.locator("button.copy").evaluateAll((all) => all.map((b) => b.getAttribute("aria-label")));
  assert.ok(copyNames.every((n) => /^Copy (the|as) /.test(n)), copyNames);
  assert.equal(new Set(copyNames).size, copyNames.length, copyNames);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  await page.getByRole("button", { name: "Copy the minted token" }).click();
  await page.locator('button[data-copy="mint-token"]', { hasText: "Copied" }).waitFor();
  assert.equal(await clipboard(), token);
  assert.match(await announced(page, /Copied the minted token\./), /Copied the minted token\.$/);
  await page.getByRole("button", { name: "Copy as Authorization header" }).click();
  await announced(page, /^Copied as Authorization header\.$/);
  assert.equal(await clipboard(), `Authorization: Bearer ${token}`);

  // The curl command mints the same token again, whatever the shell would make of the fields. The
  // secret is not in it: curl reads it from standard input, here typed with its line break.
  const awkward = { "mint-sub": "o'neil & co=1 #x", "mint-entreprise": "a+b %41 \"q\"", "mint-partner": "é $(true)",
    "mint-secret": `${secret} '!&%` };
  const awkwardToken = await mint(page, awkward);
  await page.getByRole("button", { name: "Copy as curl command" }).click();
  await announced(page, /Copied as curl command\.$/);
  const command = await clipboard();
  assert.match(command, /^tr -d '\\r\\n' \| curl -sS -d .* --data-urlencode secret@- /);
  assert.ok(!command.includes(secret), command);
  assert.ok(await page.locator("#mint-curl-note").isVisible());
  assert.match(await textOf(page, "#mint-curl-note"), /^The curl command leaves the secret out of the command line/);
  const again = JSON.parse(execFileSync("sh", ["-c", command], { input: `${awkward["mint-secret"]}\n`, encoding: "utf8",
    timeout: 10000 }));
  console.log(`token ${again}`);
  const againClaims = claimsOf(again);
  const awkwardClaims = claimsOf(awkwardToken);
  assert.deepEqual({ ...againClaims, exp: 0 }, { ...awkwardClaims, exp: 0 });
  assert.equal(againClaims.sub, awkward["mint-sub"]);
  assert.equal(againClaims.voqPartnerId, awkward["mint-partner"]);
  assert.ok(Math.abs(againClaims.exp - awkwardClaims.exp) <= 5);
  const [ah, ac, as] = again.split(".");
  assert.equal(as, createHmac("sha256", awkward["mint-secret"]).update(`${ah}.${ac}`).digest("base64url"));

  // The first token in the decoder, and the signature check against typed secrets.
  await mint(page, { "mint-sub": "alice@example.test", "mint-entreprise": "1234", "mint-partner": "partner-42",
    "mint-secret": secret });
  await page.click("#mint-to-decoder");
  const decodedToken = await page.inputValue("#decode-input");
  assert.deepEqual(await page.locator("#decode-problems li .text").allTextContents(), ["a well-formed JWT"]);
  assert.equal((await jsonOf(page, "#decode-claims")).sub, "alice@example.test");
  assert.match(await textOf(page, "#decode-expiry"), /^Not expired: expires in /);
  assert.deepEqual(await page.locator("#decode-times td:first-child").allTextContents(), ["Expires (exp)"]);
  await page.locator("#verify-status.ok").waitFor();
  await page.fill("#verify-secret", "not-the-secret");
  await page.locator("#verify-status.bad").waitFor();
  assert.equal(await textOf(page, "#verify-status"), "Signature invalid: it does not match this secret.");
  assert.match(await announced(page, /Signature invalid/), /Signature invalid: it does not match this secret\.$/);
  await page.fill("#verify-secret", secret);
  await page.locator("#verify-status.ok").waitFor();
  assert.equal(await textOf(page, "#verify-status"), "Signature valid: HS256 with this secret.");

  // HS384 and HS512 against Node's HMAC, with the key given as base64 and base64url bytes.
  const key = randomBytes(40);
  const now = Math.floor(Date.now() / 1000);
  for (const [alg, encoding] of [["HS384", "base64"], ["HS512", "base64url"], ["HS384", "text"]]) {
    const secretText = encoding === "text" ? "plain text key" : key.toString(encoding);
    const tok = signed(alg, { sub: `checked-${alg}`, exp: now + 600 }, encoding === "text" ? secretText : key,
      alg === "HS512" ? { kid: "key-7" } : {});
    await page.fill("#decode-input", tok);
    await page.selectOption("#verify-encoding", encoding);
    await page.fill("#verify-secret", secretText);
    await page.locator("#verify-status.ok").waitFor();
    assert.equal(await textOf(page, "#verify-status"), `Signature valid: ${alg} with this secret.`, `${alg} ${encoding}`);
    await page.fill("#verify-secret", encoding === "text" ? "other key" : randomBytes(40).toString(encoding));
    await page.locator("#verify-status.bad").waitFor();
    if (alg === "HS512") {
      // The editor took these claims, and signing keeps the header's kid.
      assert.equal(await textOf(page, "#rs-header-note"), 'The header keeps "kid" of the decoded token.');
      await page.click("#rs-sign");
      await page.locator("#rs-verdict", { hasText: "HS512" }).waitFor();
      const again = await page.locator("#rs-token").getAttribute("data-copy-text");
      assert.deepEqual(JSON.parse(Buffer.from(again.split(".")[0], "base64url").toString()),
        { alg: "HS512", typ: "JWT", kid: "key-7" });
      assert.deepEqual(claimsOf(again), claimsOf(tok));
    }
  }
  await page.selectOption("#verify-encoding", "base64");
  await page.fill("#verify-secret", "not*base64");
  assert.equal(await textOf(page, "#verify-status"), "Cannot check: the secret is not base64.");
  await page.selectOption("#verify-encoding", "text");

  // A base64 secret left on "text": the page finds the encoding that fits, or says it may be one.
  // Each verdict here follows another "bad" one: the wait is for its words.
  const says = async (words) => {
    await page.locator("#verify-status.bad", { hasText: words }).waitFor();
    return textOf(page, "#verify-status");
  };
  const b64Token = signed("HS256", { sub: "b64" }, key);
  await decode(page, b64Token);
  await page.fill("#verify-secret", key.toString("base64"));
  assert.equal(await says("read as text"), "Signature invalid with the secret read as text, but valid with it read as " +
    "base64: choose base64 beside the secret.");
  await page.fill("#verify-secret", randomBytes(40).toString("base64url"));
  assert.match(await says("looks like base64"), /^Signature invalid: it does not match this secret\. The secret looks like base64: /);
  await page.fill("#verify-secret", "a wrong secret, plainly text");
  assert.equal(await says(/^Signature invalid: it does not match this secret\.$/), "Signature invalid: it does not match this secret.");
  // The verdict stands beside the token field too, in view with it on a desktop and on a phone.
  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    await page.locator("#decode-input").evaluate((e) => e.scrollIntoView({ block: "start" }));
    const [field, shownVerdict] = await Promise.all(["#decode-input", "#decode-verdict"].map((id) => page.locator(id).boundingBox()));
    assert.ok(field.y > -1 && shownVerdict.y >= field.y + field.height - 1 && shownVerdict.y + shownVerdict.height <= size.height,
      `verdict at ${JSON.stringify(shownVerdict)} beside the field at ${JSON.stringify(field)}, ${size.width} px`);
    assert.equal(await textOf(page, "#decode-verdict"), await textOf(page, "#verify-status"));
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.fill("#decode-input", decodedToken);
  await page.fill("#verify-secret", secret);

  // Pastes: a header line, a token endpoint's reply holding two tokens, milliseconds.
  let problems = await decode(page, `Authorization: Bearer ${decodedToken}`);
  assert.deepEqual(problems, ["a well-formed JWT", 'the "Authorization:" header name was left out', 'the "Bearer" prefix was left out']);
  assert.equal((await jsonOf(page, "#decode-claims")).sub, "alice@example.test");
  const idToken = signed("HS256", { iss: "https://issuer.test", sub: "id-subject", aud: "client-1", nonce: "n-1",
    iat: now, exp: now + 300 }, secret);
  const endpointReply = JSON.stringify({ access_token: decodedToken, token_type: "Bearer", expires_in: 3600,
    id_token: idToken, scope: "openid" }, null, 2);
  problems = await decode(page, endpointReply);
  assert.deepEqual(problems, ["a well-formed JWT", 'decoding "access_token" of the JSON reply (it holds 2 tokens)']);
  assert.deepEqual(await page.locator("#decode-choices label").allTextContents(), ["access_token", "id_token"]);
  assert.equal((await jsonOf(page, "#decode-claims")).sub, "alice@example.test");
  await page.getByLabel("id_token").check();
  await page.locator("#decode-problems li", { hasText: '"id_token"' }).waitFor();
  assert.equal((await jsonOf(page, "#decode-claims")).sub, "id-subject");
  assert.equal(await page.inputValue("#decode-input"), endpointReply);
  await page.locator("#verify-status.ok").waitFor();
  problems = await decode(page, '{"token_type": "Bearer", "expires_in": 3600}');
  assert.deepEqual(problems, ["this JSON object holds no token (no access_token, id_token or other JWT member)"]);
  assert.match(await announced(page, /Decode: 1 error/), /Decode: 1 error: this JSON object holds no token/);

  const ms = signed("HS256", { sub: "ms", iat: now * 1000, exp: (now + 60) * 1000 }, secret);
  problems = await decode(page, ms);
  assert.ok(problems.some((p) => /^claims: "exp" looks like milliseconds: .* as milliseconds .*; JWT times are seconds since 1970$/.test(p)), problems);
  assert.ok(problems.some((p) => p.startsWith('claims: "iat" looks like milliseconds')), problems);

  // Malformed tokens: each shows what can be read and says what is wrong.
  const header = b64url('{"alg":"HS256","typ":"JWT"}');
  problems = await decode(page, `${header.slice(0, 5)}$${header.slice(5)}.e30.AAAA`);
  assert.ok(problems.includes('header: character "$" at position 6 is not base64url'), problems);

  const stale = b64url('{"sub":"bob","exp":1516239022}');
  problems = await decode(page, `Bearer ${header}.${stale}`);
  assert.ok(problems.includes('the "Bearer" prefix was left out'), problems);
  assert.ok(problems.includes('a JWT has 3 segments separated by "."; this one has 2'), problems);
  assert.equal((await jsonOf(page, "#decode-claims")).sub, "bob");
  assert.equal(await textOf(page, "#verify-status"), "Cannot check: the token has no readable signature.");

  const claimsText = '{"sub":"carol","idEntreprise":"77","iat":1700000000,"nbf":1700000000,"exp":1700018000}';
  problems = await decode(page, `"${header}.${b64url(claimsText).slice(0, -3)}.c2lnbmF0dXJl"`);
  assert.ok(problems.includes("the surrounding quotes were left out"), problems);
  assert.ok(problems.some((p) => p.startsWith("claims: not JSON")), problems);
  assert.ok(problems.includes("signature: 9 bytes; HS256 gives 32"), problems);

  problems = await decode(page, `"${header}.${b64url(claimsText)}.c2lnbmF0dXJl"`);
  assert.deepEqual(problems, ["the surrounding quotes were left out", "signature: 9 bytes; HS256 gives 32"]);
  assert.match(await textOf(page, "#decode-expiry"), /^Expired .* ago, at .*2023/);
  assert.equal(await classOf(page, "#decode-expiry"), "status bad");
  assert.deepEqual(await page.locator("#decode-times td:first-child").allTextContents(),
    ["Expires (exp)", "Issued at (iat)", "Not before (nbf)"]);
  assert.match(await textOf(page, "#decode-times tr.expired td:nth-child(3)"), /2023/);

  // Text selected in the times table stays selected while the clock ticks.
  await page.evaluate(() => {
    const cell = document.querySelector("#decode-times td:nth-child(3)");
    window.selectedCell = cell;
    getSelection().selectAllChildren(cell);
  });
  const selected = await page.evaluate(() => getSelection().toString());
  await page.waitForTimeout(2200);
  assert.deepEqual(await page.evaluate(() => [document.contains(window.selectedCell), getSelection().toString()]),
    [true, selected]);

  // Edit and re-sign: custom claims, a past exp, HS512 under a base64 key.
  await page.fill("#decode-input", decodedToken);
  await page.click("#decode-to-editor");
  const edited = { ...claims, exp: 0, iss: "https://issuer.example.test", aud: ["api-1", "api-2"], nbf: now - 7200,
    iat: now - 7200, tenant: { id: 7, plan: "gold" }, "custom-flag": true };
  await page.fill("#rs-claims", JSON.stringify(edited));
  await page.selectOption("#rs-lifetime", "-3600");
  await page.selectOption("#rs-alg", "HS512");
  await page.selectOption("#rs-encoding", "base64");
  await page.fill("#rs-secret", key.toString("base64"));
  await page.click("#rs-sign");
  await page.locator("#rs-verdict.bad").waitFor();
  assert.match(await textOf(page, "#rs-verdict"), /^Signed with HS512 under the secret given as base64\. Expired 1 h 00 min 0\d s ago, at /);
  assert.match(await announced(page, /Re-signed\./), /Re-signed\. Signed with HS512 .* Expired /);
  const resigned = await page.locator("#rs-token").getAttribute("data-copy-text");
  const [rh, rc, rs] = resigned.split(".");
  assert.equal(rs, createHmac("sha512", key).update(`${rh}.${rc}`).digest("base64url"));
  assert.deepEqual(JSON.parse(Buffer.from(rh, "base64url").toString()), { alg: "HS512", typ: "JWT" });
  const resignedClaims = claimsOf(resigned);
  assert.ok(Math.abs(resignedClaims.exp - (now - 3600)) <= 10, `exp ${resignedClaims.exp}`);
  assert.deepEqual({ ...resignedClaims, exp: 0 }, edited);
  await page.click("#rs-to-decoder");
  assert.equal(await page.inputValue("#decode-input"), resigned);
  assert.match(await textOf(page, "#decode-expiry"), /^Expired 1 h 00 min \d\d s ago/);
  assert.equal(await classOf(page, "#decode-times tbody tr:first-child"), "expired");
  await page.locator("#verify-status.ok").waitFor();
  assert.equal(await textOf(page, "#verify-status"), "Signature valid: HS512 with this secret.");

  // A lifetime of the user's own, HS384 under a base64url key; an unreadable editor is reported.
  await page.selectOption("#rs-lifetime", "custom");
  await page.fill("#rs-amount", "3");
  await page.selectOption("#rs-unit", "86400");
  await page.selectOption("#rs-direction", "-1");
  await page.selectOption("#rs-alg", "HS384");
  await page.selectOption("#rs-encoding", "base64url");
  await page.fill("#rs-secret", key.toString("base64url"));
  await page.click("#rs-sign");
  await page.locator("#rs-verdict", { hasText: "HS384" }).waitFor();
  const threeDays = await page.locator("#rs-token").getAttribute("data-copy-text");
  assert.ok(Math.abs(claimsOf(threeDays).exp - (now - 3 * 86400)) <= 10);
  const [th, tc, ts] = threeDays.split(".");
  assert.equal(ts, createHmac("sha384", key).update(`${th}.${tc}`).digest("base64url"));
  await page.fill("#rs-claims", '{"sub": ');
  await page.click("#rs-sign");
  assert.match(await textOf(page, "#rs-error"), /^The claims are not JSON: /);
  await page.fill("#rs-claims", JSON.stringify(edited));

  // The authorize link: the typed redirect URI, state and nonce, PKCE, extra parameters. The
  // service runs without client settings, and the builder says so.
  assert.match(await textOf(page, "#redirect-rule"), /redirect_uri must be the service's OAUTH_REDIRECT_URI\..*http:\/\/localhost:8080\/callback, is not a route of this service/s);
  assert.equal(await page.inputValue("#az-redirect"), "http://localhost:8080/callback");
  assert.deepEqual([await page.inputValue("#az-client"), await page.inputValue("#az-issuer")], ["", ""]);
  assert.deepEqual(await page.locator("#service-notes li").allTextContents(), ["Warning: The service cannot trade codes " +
    "(OAUTH_CLIENT_ID, OAUTH_CLIENT_SECRET, OAUTH_TOKEN_URL are not set): GET /oauth/redirect answers 500 until it is started " +
    "with the client's settings, as in step 2."]);
  await page.fill("#az-endpoint", "https://auth.example.test/oauth2/authorize?tenant=t 1");
  await page.fill("#az-client", "my-client-id");
  await page.fill("#az-scope", "openid profile");
  await page.fill("#az-redirect", "http://127.0.0.1:8080/oauth/redirect");
  await page.getByRole("button", { name: "New random nonce" }).click();
  await page.getByLabel("Name of parameter 1").fill("prompt");
  await page.getByLabel("Value of parameter 1").fill("login");
  await page.click("#az-add");
  await page.getByLabel("Name of parameter 2").fill("audience");
  await page.getByLabel("Value of parameter 2").fill("https://api.example.test/ & more");
  const link = new URL(await page.locator("#az-link").getAttribute("href"));
  const state = await page.inputValue("#az-state");
  const nonce = await page.inputValue("#az-nonce");
  const verifier = await page.inputValue("#az-verifier");
  assert.match(state, /^[0-9a-f]{24}$/);
  assert.match(nonce, /^[0-9a-f]{24}$/);
  assert.match(verifier, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(`${link.origin}${link.pathname}`, "https://auth.example.test/oauth2/authorize");
  assert.deepEqual([...link.searchParams], [["tenant", "t 1"], ["response_type", "code"], ["client_id", "my-client-id"],
    ["redirect_uri", "http://127.0.0.1:8080/oauth/redirect"], ["scope", "openid profile"], ["state", state],
    ["nonce", nonce], ["code_challenge", createHash("sha256").update(verifier).digest("base64url")],
    ["code_challenge_method", "S256"], ["prompt", "login"], ["audience", "https://api.example.test/ & more"]]);
  assert.match(await textOf(page, "#run-command"), /OAUTH_REDIRECT_URI=http:\/\/127\.0\.0\.1:8080\/oauth\/redirect make run$/);
  assert.ok((await page.locator("#service-notes li").allTextContents()).includes("Error: redirect_uri: the link names " +
    "http://127.0.0.1:8080/oauth/redirect, and the service trades codes with http://localhost:8080/callback (its " +
    "OAUTH_REDIRECT_URI): the authorization server refuses such a code (invalid_grant). Use the service's, or start it as in step 2."));
  await page.getByRole("button", { name: "Remove parameter 2" }).click();
  assert.equal(new URL(await page.locator("#az-link").getAttribute("href")).searchParams.get("audience"), null);

  // PKCE: a verifier of the user's own is hashed again; plain sends it as it is; off sends none.
  const ownVerifier = `${"v".repeat(40)}-._~`;
  await page.fill("#az-verifier", ownVerifier);
  await page.waitForFunction((v) => new URL(document.getElementById("az-link").href).searchParams.get("code_challenge") !== v,
    link.searchParams.get("code_challenge"));
  const linkParam = async (name) => new URL(await page.locator("#az-link").getAttribute("href")).searchParams.get(name);
  assert.equal(await linkParam("code_challenge"), createHash("sha256").update(ownVerifier).digest("base64url"));
  await page.selectOption("#az-pkce", "plain");
  assert.deepEqual([await linkParam("code_challenge"), await linkParam("code_challenge_method")], [ownVerifier, "plain"]);
  await page.selectOption("#az-pkce", "off");
  assert.deepEqual([await linkParam("code_challenge"), await linkParam("code_challenge_method")], [null, null]);
  assert.ok(await page.locator("#az-verifier").isHidden());
  await page.selectOption("#az-pkce", "S256");
  await page.fill("#az-verifier", "short");
  assert.equal(await textOf(page, "#az-placeholder"), "The code_verifier must be 43 to 128 letters, digits and - . _ ~ " +
    "(RFC 7636): press New for one.");
  await page.getByRole("button", { name: "New random code_verifier" }).click();
  await page.locator("#az-link").waitFor();

  // Copying the link starts a sign-in: the flow cookie holds its state and verifier, form-encoded
  // so that a state with ";", "," or spaces stays one value, for /oauth/redirect only.
  const awkwardState = "s p;a,c=e%&\"é";
  await page.fill("#az-state", awkwardState);
  await page.getByRole("button", { name: "Copy the authorize link" }).click();
  const [flowCookie, ...otherCookies] = await context.cookies();
  assert.deepEqual(otherCookies, []);
  assert.deepEqual({ ...flowCookie, value: undefined, expires: undefined },
    { name: "oauth_flow", domain: new URL(base).hostname, path: "/oauth/redirect", httpOnly: false, secure: false,
      sameSite: "Lax", value: undefined, expires: undefined });
  assert.ok(Math.abs(flowCookie.expires - Date.now() / 1000 - 600) < 30, `expires ${flowCookie.expires}`);
  assert.match(flowCookie.value, /^[A-Za-z0-9%=&._~-]+$/);
  assert.deepEqual([...new URLSearchParams(flowCookie.value)],
    [["state", awkwardState], ["code_verifier", await page.inputValue("#az-verifier")]]);
  assert.equal(await linkParam("state"), awkwardState);

  // Text inputs show where the focus is.
  for (const id of ["#decode-input", "#verify-secret", "#az-endpoint"]) {
    await page.focus(id);
    const outline = await page.$eval(id, (e) => getComputedStyle(e).outlineStyle + " " + getComputedStyle(e).outlineWidth);
    assert.equal(outline, "solid 3px", id);
  }

  // A phone: nothing wider than the screen once tokens are decoded and re-signed.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.fill("#decode-input", `"${header}.${b64url(claimsText)}.c2lnbmF0dXJl"`);
  await noSideScroll(page, "a decoded token with three time claims");
  await page.fill("#decode-input", endpointReply);
  await noSideScroll(page, "a token endpoint reply");
  await page.fill("#decode-input", resigned);
  await noSideScroll(page, "a re-signed token");
  // Copy buttons a finger can hit.
  const copyHeights = await page.locator("button.copy").evaluateAll((all) => all.filter((b) => b.getClientRects().length)
    .map((b) => [b.getAttribute("aria-label"), b.getBoundingClientRect().height]));
  assert.ok(copyHeights.length >= 5 && copyHeights.every(([, h]) => h >= 44), JSON.stringify(copyHeights));
  await page.setViewportSize({ width: 1280, height: 800 });

  // A dark theme when the system asks for one.
  const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.emulateMedia({ colorScheme: "dark" });
  const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.notEqual(dark, light);
  await page.emulateMedia({ colorScheme: "light" });

  // Offline, nothing kept, the secret only in the POSTs to /test.
  assert.ok(requests.every((r) => r.url.startsWith(`${base}/`)), JSON.stringify(requests));
  assert.deepEqual(requests.map((r) => `${r.method} ${new URL(r.url).pathname}`),
    ["GET /index", "POST /test", "POST /test", "POST /test", "POST /test"]);
  assert.ok(requests[2].body.includes(`secret=${secret}`));
  assert.ok(requests.every((r) => !r.body.includes("not-the-secret")));
  assert.deepEqual(await storedBy(page), { local: 0, session: 0, cookie: "", databases: 0 });
  assert.deepEqual((await context.cookies()).map((c) => `${c.name} ${c.path}`), ["oauth_flow /oauth/redirect"]);
  assert.deepEqual(pageErrors, []);

  // Problems start with their kind as text, which a screen reader reads with them.
  await decode(page, `Bearer ${header}.${b64url('{"exp":10000000000000}')}`);
  assert.deepEqual((await page.locator("#decode-problems li").allTextContents()).map((t) => t.split(" ")[0]),
    ["Note:", "Error:", "Warning:"]);

  // Public-key signatures: each family signed by Node's crypto, checked by the page and by Node,
  // valid and with the claims changed under the signature, the key given in each form.
  const keyDir = mkdtempSync(path.join(tmpdir(), "index-keys-"));
  const jwks = await jwksServer();
  try {
    const families = [
      ["RS256", "rsa", "pem"], ["RS384", "rsa", "certificate"], ["RS512", "rsa", "jwk"],
      ["PS256", "rsa", "jwks by kid"], ["PS384", "rsa-pss", "pem"], ["PS512", "rsa", "jwks, each tried"],
      ["ES256", "P-256", "certificate"], ["ES384", "P-384", "jwk"], ["ES512", "P-521", "jwks by kid"],
      ["EdDSA", "ed25519", "pem"],
    ];
    const decoyOf = {};
    for (const [alg, kind, form] of families) {
      const { publicKey, privateKey } = keyPair(kind);
      decoyOf[kind] ||= keyPair(kind).publicKey;
      const jwkOf = (key) => key.export({ format: "jwk" });  // not for rsa-pss keys, which Node cannot give so
      const byKid = form === "jwks by kid";
      const claims = { iss: "https://issuer.test", sub: `checked-${alg}`, exp: now + 600 };
      const token = nodeSigned(alg, privateKey, claims, byKid ? { kid: "k-2" } : {});
      const forged = tampered(token, { ...claims, sub: "mallory" });
      assert.ok(nodeValid(alg, publicKey, token) && !nodeValid(alg, publicKey, forged), `${alg}: Node's own verdicts`);
      const keyText = form === "pem" ? publicKey.export({ type: "spki", format: "pem" })
        : form === "certificate" ? certificateOf(privateKey, keyDir, alg)
        : form === "jwk" ? JSON.stringify({ ...jwkOf(publicKey), use: "sig", alg, kid: "only" })
        : JSON.stringify({ keys: byKid
          ? [{ ...jwkOf(decoyOf[kind]), kid: "k-1" }, { ...jwkOf(publicKey), kid: "k-2" }, { ...jwkOf(decoyOf[kind]), kid: "k-3" }]
          : [{ ...jwkOf(decoyOf[kind]), kid: "decoy" }, { ...jwkOf(publicKey), use: "sig" }] });
      const used = { pem: "the PEM public key", certificate: "the certificate's key", jwk: "the JWK",
        "jwks by kid": 'key 2 of 3 in the JWKS (kid "k-2")',
        "jwks, each tried": "key 2 of 2 in the JWKS, found by trying each: the token names no kid" }[form];

      await decode(page, token);
      await page.fill("#verify-key", "");
      assert.ok(await page.locator("#verify-hmac").isHidden(), `${alg}: no secret field`);
      assert.match(await verdict(page, "info"), new RegExp(`^Paste the issuer's public key .* this ${alg} signature\\.$`));
      await page.fill("#verify-key", keyText);
      assert.equal(await verdict(page, "ok"), `Signature valid: ${alg} with ${used}.`, `${alg} ${form}`);
      assert.deepEqual(await page.locator("#decode-problems li .text").allTextContents(), ["a well-formed JWT"], alg);
      await page.fill("#decode-input", forged);
      assert.match(await verdict(page, "bad"), /^Signature invalid: it (does not match|matches none of the)/, `${alg} forged`);
    }

    // A key of the wrong type, and a private key, are refused with the reason.
    const rsaKey = keyPair("rsa");
    await decode(page, nodeSigned("ES256", keyPair("P-256").privateKey, { sub: "x" }));
    await page.fill("#verify-key", rsaKey.publicKey.export({ type: "spki", format: "pem" }));
    assert.equal(await verdict(page, "bad"), "Cannot check: ES256 needs an EC P-256 key, and this is an RSA key.");
    await page.fill("#verify-key", rsaKey.privateKey.export({ type: "pkcs8", format: "pem" }));
    assert.match(await verdict(page, "bad"), /^Cannot check: this is a private key: paste the public key/);
    const ecPrivate = keyPair("P-256").privateKey.export({ format: "jwk" });
    await page.fill("#verify-key", JSON.stringify({ keys: [rsaKey.publicKey.export({ format: "jwk" }), ecPrivate] }));
    assert.match(await verdict(page, "bad"), /^Cannot check: this is a private key: paste the public key/);
    await page.fill("#verify-key", JSON.stringify({ kty: "oct", k: randomBytes(32).toString("base64url") }));
    assert.match(await verdict(page, "bad"), /^Cannot check: this is a secret key \(kty "oct"\): type its bytes as base64url/);

    // Re-signing a public-key token under a secret drops its kid, which names the issuer's key.
    await decode(page, nodeSigned("RS256", rsaKey.privateKey, { sub: "rs" }, { kid: "rsa-1", cty: "x" }));
    await page.click("#decode-to-editor");
    assert.equal(await textOf(page, "#rs-header-note"), 'The header keeps "cty" of the decoded token. It drops "kid" of the ' +
      "decoded RS256 token: it names the issuer's public key, which an HS signature made here does not use.");
    await page.selectOption("#rs-alg", "HS256");
    await page.selectOption("#rs-encoding", "text");
    await page.fill("#rs-secret", secret);
    await page.click("#rs-sign");
    await page.locator("#rs-verdict", { hasText: "HS256" }).waitFor();
    const fromRs = await page.locator("#rs-token").getAttribute("data-copy-text");
    assert.deepEqual(JSON.parse(Buffer.from(fromRs.split(".")[0], "base64url").toString()), { alg: "HS256", typ: "JWT", cty: "x" });

    // The JWKS is fetched only when asked, through the OpenID configuration; a server whose CORS
    // policy keeps the reply from the page is named as such.
    const { publicKey, privateKey } = keyPair("P-384");
    jwks.jwks = { keys: [{ ...decoyOf["P-384"].export({ format: "jwk" }), kid: "a" },
      { ...publicKey.export({ format: "jwk" }), kid: "b", alg: "ES384" }] };
    await page.fill("#verify-key", "");
    await decode(page, nodeSigned("ES384", privateKey, { sub: "fetched" }, { kid: "b" }));
    await page.fill("#jwks-url", `${jwks.base}/.well-known/openid-configuration`);
    assert.deepEqual(jwks.asked, []);
    await page.click("#jwks-fetch");
    assert.equal(await verdict(page, "ok"), 'Signature valid: ES384 with key 2 of 2 in the JWKS (kid "b").');
    assert.equal(await textOf(page, "#jwks-status"), `Fetched 2 keys from ${jwks.base}/jwks.`);
    assert.deepEqual(jwks.asked, ["/.well-known/openid-configuration", "/jwks"]);
    // Another origin (localhost is not 127.0.0.1) that lets the page read nothing: a refusal.
    const closed = `${jwks.base.replace("127.0.0.1", "localhost")}/closed/jwks`;
    await page.fill("#jwks-url", closed);
    await page.click("#jwks-fetch");
    await page.locator("#jwks-status.bad").waitFor();
    assert.match(await textOf(page, "#jwks-status"),
      new RegExp(`^${closed} answered, but its CORS policy does not let this page read the reply`));
    // A 404 on a server that let the page read its keys: a wrong address, not CORS.
    await page.fill("#jwks-url", `${jwks.base}/jwks.json`);
    await page.click("#jwks-fetch");
    await page.locator("#jwks-status.bad", { hasText: "jwks.json" }).waitFor();
    assert.equal(await textOf(page, "#jwks-status"), `${jwks.base}/jwks.json answered, but with no reply this page may read, ` +
      `though the same server let it read ${jwks.base}/jwks: the address is most likely wrong (a 404 or another error ` +
      "reply seldom carries the CORS headers a server sends where it serves something). Open it in a tab to see what it answers.");

    // Discovery from the issuer, on its button only: the authorize endpoint, PKCE methods, scopes,
    // userinfo and keys; the service runs without a token endpoint, which is said.
    jwks.asked.length = 0;
    await page.fill("#az-issuer", jwks.base);
    await page.fill("#az-scope", "");
    assert.deepEqual(jwks.asked, []);
    await page.click("#az-discover");
    await page.locator("#discover-status.ok, #discover-status.warn, #discover-status.bad").waitFor();
    assert.equal(await textOf(page, "#discover-status"), `Discovered ${jwks.base}: the authorize endpoint, its PKCE methods, ` +
      "2 scopes, the userinfo endpoint and its JWKS (2 keys).");
    assert.deepEqual(jwks.asked, ["/.well-known/openid-configuration", "/jwks"]);
    assert.equal(await page.inputValue("#az-endpoint"), `${jwks.base}/authorize`);
    assert.equal(await page.inputValue("#az-scope"), "openid");
    assert.deepEqual(await page.locator("#discover-notes li").allTextContents(), [
      `Warning: token_endpoint: ${jwks.base}/token; the service runs without OAUTH_TOKEN_URL: start it with this one (step 2)`,
      "Note: PKCE: the issuer supports S256", "Note: scopes_supported: openid email"]);
    assert.match(await textOf(page, "#run-command"), new RegExp(`OAUTH_TOKEN_URL=${jwks.base}/token `));
    await page.selectOption("#az-pkce", "plain");
    await page.locator("#discover-notes li", { hasText: "not plain" }).waitFor();
    assert.equal(await textOf(page, "#discover-notes li:last-child"), "Error: PKCE: the issuer supports S256, not plain: choose S256.");
    await page.selectOption("#az-pkce", "S256");
    // Chromium reports the refusal on the console; nothing else may be there.
    assert.ok(pageErrors.length > 0 && pageErrors.every((e) => /CORS policy|Failed to load resource|ERR_FAILED/.test(e)),
      JSON.stringify(pageErrors));
    pageErrors.length = 0;
  } finally {
    await jwks.close();
    rmSync(keyDir, { recursive: true, force: true });
  }

  // A token endpoint's reply with opaque tokens beside a JWT: the JWT is selected, the opaque
  // ones are named and never decoded.
  const opaque = randomBytes(32).toString("base64url");
  const rsIdToken = nodeSigned("RS256", keyPair("rsa").privateKey, { sub: "id-subject", exp: now + 300 });
  const realReply = JSON.stringify({ access_token: opaque, token_type: "Bearer", id_token: rsIdToken,
    refresh_token: randomBytes(24).toString("base64url") });
  problems = await decode(page, realReply);
  assert.deepEqual(problems, ["a well-formed JWT", 'decoding "id_token" of the JSON reply (it holds 3 tokens)']);
  assert.deepEqual(await page.locator("#decode-choices label").allTextContents(),
    ["access_token (not a JWT)", "id_token", "refresh_token (not a JWT)"]);
  assert.ok(await page.getByLabel("id_token").isChecked());
  assert.equal((await jsonOf(page, "#decode-claims")).sub, "id-subject");
  await page.getByLabel("access_token (not a JWT)").check();
  await page.locator("#decode-problems li", { hasText: "introspect" }).waitFor();
  assert.deepEqual(await page.locator("#decode-problems li .text").allTextContents(),
    ['decoding "access_token" of the JSON reply (it holds 3 tokens)', '"access_token" is not a JWT: only its issuer can introspect it']);
  assert.ok(await page.locator("#decode-output").isHidden());
  assert.equal(await textOf(page, "#verify-status"), "Cannot check: this token is not a JWT; only its issuer can introspect it.");
  assert.deepEqual(await decode(page, opaque), ["this token is not a JWT: only its issuer can introspect it"]);
  // One random token in 256 starts with the byte of "{": still opaque.
  const braced = Buffer.concat([Buffer.from("{\u00e9"), randomBytes(30)]).toString("base64url");
  assert.deepEqual(await decode(page, braced), ["this token is not a JWT: only its issuer can introspect it"]);

  // Characters that would act on the text around them show as escapes, and are copied as they are.
  const sly = { sub: "\u202eevil", note: "a\u200bb\u0085c\u2028d\u0007", "k\u2066ey": 1 };
  problems = await decode(page, signed("HS256", sly, secret));
  assert.ok(problems.includes("claims: holds invisible or control characters, shown escaped: \\u202e \\u200b \\u0085 \\u2028 \\u0007 \\u2066"),
    problems);
  // Written as JSON escapes, they are the same characters, and warned of just the same.
  const escapedClaims = '{"sub":"\\u202eevil","n":"\\u0000"}';
  problems = await decode(page, `${b64url('{"alg":"HS256"}')}.${b64url(escapedClaims)}.c2ln`);
  assert.ok(problems.includes("claims: holds invisible or control characters, shown escaped: \\u202e \\u0000"), problems);
  problems = await decode(page, signed("HS256", sly, secret));
  const shown = await textOf(page, "#decode-claims");
  assert.ok(!/[\u202e\u200b\u0085\u2028\u2066]/.test(shown), JSON.stringify(shown));
  for (const code of ["\\u202eevil", "a\\u200bb\\u0085c\\u2028d\\u0007", "k\\u2066ey"]) assert.ok(shown.includes(code), `${code} in ${shown}`);
  await page.getByRole("button", { name: "Copy the decoded claims JSON" }).click();
  await announced(page, /Copied the decoded claims JSON\./);
  assert.deepEqual(JSON.parse(await clipboard()), sly);
  await noAxeViolations(page, "escaped characters shown");

  // Prose is not taken for an opaque token.
  assert.deepEqual(await decode(page, "please sign in again"), ["this is text with spaces, not a token: a token holds no spaces"]);
  assert.equal(await textOf(page, "#verify-status"), "Cannot check: this text is not a token.");

  // The mends: "None" is unsigned too, "at+jwt" needs no note, an iat ahead is flagged, a JWE is
  // not read past its header, and claims that cannot be edited say so.
  problems = await decode(page, `${b64url('{"alg":"None","typ":"at+jwt"}')}.${b64url(JSON.stringify({ sub: "n", iat: now + 3600 }))}.`);
  assert.ok(problems.includes('header: "alg" is "None", an unsigned token ("none" in another case, which some libraries take as it)'), problems);
  assert.ok(!problems.some((p) => p.includes('"typ"')), problems);
  assert.ok(problems.some((p) => /^claims: "iat" is in the future: issued at .* \(in (1 h 00 min 00 s|59 min \d\d s)\); the issuer's clock or this machine's is wrong$/.test(p)), problems);
  problems = await decode(page, `${b64url('{"alg":"RSA-OAEP","enc":"A256GCM"}')}.a2V5.aXY.Y2lwaGVy.dGFn`);
  assert.deepEqual(problems, ["5 segments: this is an encrypted token (JWE), which cannot be read without its key"]);
  assert.equal(await textOf(page, "#verify-status"), "Cannot check: an encrypted token (JWE) is opened with its key, not checked.");
  await decode(page, `${header}.!!!.c2ln`);
  await page.click("#decode-to-editor");
  assert.equal(await textOf(page, "#decode-editor-note"), "The decoded token has no claims to edit.");
  assert.ok(await page.$eval("#rs-claims", (claimsBox) =>
    !!(claimsBox.compareDocumentPosition(document.getElementById("rs-sign")) & Node.DOCUMENT_POSITION_FOLLOWING)),
    "Sign comes after the claims editor");

  // axe, on the page with a decoded token, a public-key check and a mint shown, light and dark.
  await decode(page, rsIdToken);
  await noAxeViolations(page, "light");
  await page.emulateMedia({ colorScheme: "dark" });
  await noAxeViolations(page, "dark");
  await page.emulateMedia({ colorScheme: "light" });

  // The README's picture: the page after a mint, at 1280x800.
  await page.fill("#decode-input", "");
  await mint(page, { "mint-sub": "alice@example.test", "mint-entreprise": "1234", "mint-partner": "partner-42",
    "mint-secret": secret });
  await page.evaluate(() => window.scrollTo(0, 0));
  mkdirSync(path.dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot });
  console.log(`screenshot ${screenshot}`);

  // Without JavaScript the page says what still works, and the form mints through its plain POST.
  const plain = await context.newPage();
  const cdp = await context.newCDPSession(plain);
  await cdp.send("Emulation.setScriptExecutionDisabled", { value: true });
  await plain.goto(`${base}/index`);
  assert.match(await textOf(plain, "#noscript"), /^JavaScript is off\. Minting still works: the form below posts to\s+POST \/test/);
  for (const id of ["#decode", "#resign", "#authorize-form"]) assert.ok(await plain.locator(id).isHidden(), `${id} without JavaScript`);
  // No box shown empty, no placeholder promising what only JavaScript would bring, no step that
  // leads to a hidden part; step 2 names the redirect URI the service runs with.
  assert.deepEqual(await plain.evaluate(() => Array.from(document.querySelectorAll("body *")).filter((e) =>
    e.getClientRects().length && !e.closest(".visually-hidden") && !/^(INPUT|TEXTAREA|SELECT|BUTTON|BR|OPTION)$/.test(e.tagName) &&
    !e.textContent.trim()).map((e) => `${e.tagName}#${e.id}.${e.className}`)), []);
  assert.deepEqual(await plain.locator(".placeholder").evaluateAll((all) => all.filter((e) => e.getClientRects().length)
    .map((e) => e.textContent)), []);
  assert.ok(!/\bbelow\b/.test(await plain.locator("#oauth").innerText()), await plain.locator("#oauth").innerText());
  assert.match(await textOf(plain, "#run-command"), /OAUTH_REDIRECT_URI=http:\/\/localhost:8080\/callback make run$/);
  await plain.fill("#mint-sub", "no-script");
  await plain.fill("#mint-secret", secret);
  const [posted] = await Promise.all([plain.waitForNavigation(), plain.click("#mint-submit")]);
  assert.equal(posted.status(), 200);
  const plainToken = JSON.parse(await plain.locator("body").textContent());
  console.log(`token ${plainToken}`);
  assert.equal(claimsOf(plainToken).sub, "no-script");
  await plain.close();
  assert.deepEqual(pageErrors, []);
} finally {
  await browser.close();
}
