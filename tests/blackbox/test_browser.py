"""The index page in headless chromium, driven by tests/browser/index-page.mjs."""
import os

from common import run_browser_script
from conftest import BASE

SECRET = "browser-test-secret-7f3a"


def test_index_page_in_chromium(service, tmp_path):
    service.remember_secret(SECRET)
    # The screenshot goes beside the test's other files; SCREENSHOT=docs/index-page.png refreshes
    # the README's picture.
    run_browser_script("index-page.mjs", service, INDEX_BASE=BASE, TEST_SECRET=SECRET,
                       SCREENSHOT=os.environ.get("SCREENSHOT", str(tmp_path / "index-page.png")))
