// What the browser tests share: Debian's chromium started through playwright-core with a
// throwaway profile, and a few page helpers.
import assert from "node:assert/strict";
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));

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

// The browser, from CHROMIUM or the PATH; close() also removes its profile.
export async function launchChromium(options = {}) {
  const executablePath = process.env.CHROMIUM || findOnPath(["chromium", "chromium-browser"]);
  assert.ok(executablePath, "no chromium on PATH (set CHROMIUM to the browser's path)");
  const isRoot = process.getuid?.() === 0;
  const profile = mkdtempSync(path.join(tmpdir(), "browser-test-"));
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
    ...options,
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function textOf(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

export async function noAxeViolations(page, what) {
  await page.addScriptTag({ path: path.join(here, "node_modules", "axe-core", "axe.min.js") });
  const violations = await page.evaluate(async () => (await window.axe.run(document)).violations.map((v) =>
    `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
  assert.deepEqual(violations, [], `axe, ${what}`);
}

// Storage of every kind the origin could keep, as the page in `page` sees it.
export async function storedBy(page) {
  return page.evaluate(async () => ({
    local: localStorage.length,
    session: sessionStorage.length,
    cookie: document.cookie,
    databases: (await indexedDB.databases()).length,
  }));
}
