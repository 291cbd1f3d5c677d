"""The index page in headless chromium, driven by tests/browser/index-page.mjs."""
import os
import shutil
import subprocess

import pytest

from conftest import BASE, ROOT

BROWSER_DIR = ROOT / "tests" / "browser"
SECRET = "browser-test-secret-7f3a"


def test_index_page_in_chromium(service, tmp_path):
    if not all((BROWSER_DIR / "node_modules" / p).is_file()
               for p in ("playwright-core/package.json", "axe-core/axe.min.js")):
        pytest.skip("tests/browser/node_modules is missing: run tests/browser/prepare (npm ci) "
                    "while the npm registry can be reached")
    node = shutil.which("node")
    assert node, "node not on PATH (scripts/install-deps test installs it)"
    assert shutil.which("chromium") or os.environ.get("CHROMIUM"), \
        "chromium not on PATH (scripts/install-deps test installs it)"
    service.remember_secret(SECRET)

    # The screenshot goes beside the test's other files; SCREENSHOT=docs/index-page.png refreshes
    # the README's picture.
    env = dict(os.environ, INDEX_BASE=BASE, TEST_SECRET=SECRET,
               SCREENSHOT=os.environ.get("SCREENSHOT", str(tmp_path / "index-page.png")))
    run = subprocess.run([node, "index-page.mjs"], cwd=BROWSER_DIR, env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
    for line in run.stdout.splitlines():
        if line.startswith("token "):
            service.remember_secret(line[len("token "):])
    assert run.returncode == 0, f"stdout:\n{run.stdout}\nstderr:\n{run.stderr}"
