// Drives /index in headless chromium: mints tokens through the form, reads the decoded claims and
// the signature checks, feeds the decoder malformed tokens and saves a screenshot of the page.
//
// Settings from the environment: INDEX_BASE (default http://127.0.0.1:8080), SCREENSHOT (default
// docs/index-page.png), TEST_SECRET (the signing secret to use), CHROMIUM (the browser; default:
// chromium found on PATH). Prints each minted token as "token <text>" so that the caller can check
// the service never logs it.
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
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
  return page.locator("#decode-problems li").allTextContents();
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
  viewport: { width: 1280, height: 900 },
  locale: "en-GB",
  timezoneId: "Europe/Paris",
});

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

  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  await page.click('button[data-copy="mint-token"]');
  await page.locator('button[data-copy="mint-token"]', { hasText: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);

  // The same token in the decoder, and the signature check against typed secrets.
  await page.click("#mint-to-decoder");
  assert.equal(await page.inputValue("#decode-input"), token);
  assert.deepEqual(await page.locator("#decode-problems li").allTextContents(), ["a well-formed JWT"]);
  assert.deepEqual(await jsonOf(page, "#decode-claims"), claims);
  assert.match(await textOf(page, "#decode-expiry"), /^Not expired: expires in /);
  assert.deepEqual(await page.locator("#decode-times td:first-child").allTextContents(), ["Expires (exp)"]);
  await page.fill("#verify-secret", "not-the-secret");
  await page.locator("#verify-status.bad").waitFor();
  assert.equal(await textOf(page, "#verify-status"), "Signature invalid: it does not match this secret.");
  await page.fill("#verify-secret", secret);
  await page.locator("#verify-status.ok").waitFor();
  assert.equal(await textOf(page, "#verify-status"), "Signature valid: HS256 with this secret.");

  // Malformed tokens: each shows what can be read and says what is wrong.
  const header = b64url('{"alg":"HS256","typ":"JWT"}');
  let problems = await decode(page, `${header.slice(0, 5)}$${header.slice(5)}.e30.AAAA`);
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

  // Offline, nothing kept, the secret only in the POST to /test.
  assert.ok(requests.every((r) => r.url.startsWith(`${base}/`)), JSON.stringify(requests));
  assert.deepEqual(requests.map((r) => `${r.method} ${new URL(r.url).pathname}`),
    ["GET /index", "POST /test", "POST /test"]);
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

  await page.locator('button[data-copy="mint-token"]', { hasText: /^Copy$/ }).waitFor();
  await page.evaluate(() => window.scrollTo(0, 0));
  mkdirSync(path.dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`screenshot ${screenshot}`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
