// Drives /index in headless chromium: mints tokens through the form and through the copied curl
// command, reads the decoded claims and the signature checks (HS256, HS384, HS512 against Node's
// own HMAC), feeds the decoder each kind of paste and malformed tokens, edits and re-signs claims,
// builds an authorize link, looks at the page on a phone, in the dark and without JavaScript, and
// saves a screenshot of the page.
//
// Settings from the environment: INDEX_BASE (default http://127.0.0.1:8080), SCREENSHOT (default
// docs/index-page.png), TEST_SECRET (the signing secret to use), CHROMIUM (the browser; default:
// chromium found on PATH). Prints each minted token as "token <text>" so that the caller can check
// the service never logs it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const base = process.env.INDEX_BASE || "http://127.0.0.1:8080";
const screenshot = process.env.SCREENSHOT || path.join(here, "..", "..", "docs", "index-page.png");
const secret = process.env.TEST_SECRET || "bench-secret-1";
const roles = ["VOQ_PORTAIL_CABINET", "E_RELEVE_ADM_GEST", "E_DOSSIER_GEST", "E_ENQUETE_GEST"];

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

function b64url(text) {
  return Buffer.from(text).toString("base64url");
}

// A token signed here, independently of the page: alg is HS256, HS384 or HS512.
function signed(alg, claims, key, header = {}) {
  const input = `${b64url(JSON.stringify({ alg, typ: "JWT", ...header }))}.${b64url(JSON.stringify(claims))}`;
  return `${input}.${createHmac(`sha${alg.slice(2)}`, key).update(input).digest("base64url")}`;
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

async function textOf(page, selector) {
  return (await page.locator(selector).textContent()).trim();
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

const executablePath = process.env.CHROMIUM || findOnPath(["chromium", "chromium-browser"]);
assert.ok(executablePath, "no chromium on PATH (set CHROMIUM to the browser's path)");
const isRoot = process.getuid?.() === 0;
const profile = mkdtempSync(path.join(tmpdir(), "index-page-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath,
  headless: true,
  // Playwright adds --no-sandbox unless asked for the sandbox, which root cannot have.
  chromiumSandbox: !isRoot,
  args: [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
  viewport: { width: 1280, height: 800 },
  locale: "en-GB",
  timezoneId: "Europe/Paris",
});

try {
  const page = context.pages()[0] || (await context.newPage());
  context.setDefaultTimeout(10000);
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

  // The curl command mints the same token again, whatever the shell would make of the fields.
  const awkward = { "mint-sub": "o'neil & co=1 #x", "mint-entreprise": "a+b %41 \"q\"", "mint-partner": "é $(true)",
    "mint-secret": `${secret} '!` };
  const awkwardToken = await mint(page, awkward);
  await page.getByRole("button", { name: "Copy as curl command" }).click();
  await announced(page, /Copied as curl command\.$/);
  const command = await clipboard();
  assert.match(command, /^curl -sS -d /);
  const again = JSON.parse(execFileSync("sh", ["-c", command], { encoding: "utf8", timeout: 10000 }));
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

  // The authorize link: the typed redirect URI, state and nonce, extra parameters.
  assert.match(await textOf(page, "#redirect-rule"), /redirect_uri must be the service's OAUTH_REDIRECT_URI\..*http:\/\/localhost:8080\/callback, is not a route of this service/s);
  assert.equal(await page.inputValue("#az-redirect"), "http://localhost:8080/callback");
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
  assert.match(state, /^[0-9a-f]{24}$/);
  assert.match(nonce, /^[0-9a-f]{24}$/);
  assert.equal(`${link.origin}${link.pathname}`, "https://auth.example.test/oauth2/authorize");
  assert.deepEqual([...link.searchParams], [["tenant", "t 1"], ["response_type", "code"], ["client_id", "my-client-id"],
    ["redirect_uri", "http://127.0.0.1:8080/oauth/redirect"], ["scope", "openid profile"], ["state", state],
    ["nonce", nonce], ["prompt", "login"], ["audience", "https://api.example.test/ & more"]]);
  assert.match(await textOf(page, "#run-command"), /OAUTH_REDIRECT_URI=http:\/\/127\.0\.0\.1:8080\/oauth\/redirect make run$/);
  await page.getByRole("button", { name: "Remove parameter 2" }).click();
  assert.equal(new URL(await page.locator("#az-link").getAttribute("href")).searchParams.get("audience"), null);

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
  const stored = await page.evaluate(async () => ({
    local: localStorage.length,
    session: sessionStorage.length,
    cookie: document.cookie,
    databases: (await indexedDB.databases()).length,
  }));
  assert.deepEqual(stored, { local: 0, session: 0, cookie: "", databases: 0 });
  assert.deepEqual(pageErrors, []);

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
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
