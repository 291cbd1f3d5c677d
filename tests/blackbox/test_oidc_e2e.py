"""End to end: a real authorization server (oidc-provider on loopback over HTTPS) issues a code
through its own login and consent pages, and GET /oauth/redirect trades it for the access token."""
import html.parser
import os
import pathlib
import subprocess
import urllib.parse

import pytest
import requests

from common import assert_never_cached
from conftest import BASE
from token_endpoint import TOKEN_PATH, Certificates

HERE = pathlib.Path(__file__).resolve().parent
PROVIDER_DIR = HERE.parent / "e2e-oidc"
CLIENT_ID = "voq-e2e-client-a"
CLIENT_SECRET = "E2eSecret0123456"
REDIRECT_URI = "http://localhost:8080/callback"

pytestmark = pytest.mark.skipif(
    not (PROVIDER_DIR / "node_modules" / "oidc-provider").is_dir(),
    reason="oidc-provider is not installed: run tests/e2e-oidc/prepare (needs the npm registry)")


class Forms(html.parser.HTMLParser):
    """The forms of a page: action, method and the named inputs with their values."""

    def __init__(self, text):
        super().__init__()
        self.forms = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form":
            self.forms.append({"action": attrs.get("action", ""),
                               "method": attrs.get("method", "get").lower(), "fields": {}})
        elif tag == "input" and self.forms and attrs.get("name"):
            self.forms[-1]["fields"][attrs["name"]] = attrs.get("value", "")


@pytest.fixture
def provider(tmp_path):
    certs = Certificates(tmp_path / "certs")
    env = dict(os.environ, OIDC_CLIENT_ID=CLIENT_ID, OIDC_CLIENT_SECRET=CLIENT_SECRET)
    proc = subprocess.Popen(["node", "provider.js", str(certs.key), str(certs.cert)],
                            cwd=PROVIDER_DIR, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline()
        assert line.strip().isdigit(), f"provider did not start: {line!r}"
        yield f"https://127.0.0.1:{int(line)}", certs
    finally:
        proc.kill()
        proc.wait()


def authorization_code(issuer, ca):
    """Walks the authorization endpoint as a browser would, up to the redirect carrying the code."""
    with requests.Session() as browser:
        browser.trust_env = False     # no proxies, and no CA bundle from the environment
        browser.verify = str(ca)
        r = browser.get(f"{issuer}/auth", params={
            "client_id": CLIENT_ID, "response_type": "code", "redirect_uri": REDIRECT_URI,
            "scope": "openid", "state": "e2e-state"}, allow_redirects=False, timeout=10)
        for _ in range(10):
            location = r.headers.get("Location")
            if location:
                target = urllib.parse.urljoin(r.url, location)
                if target.startswith(REDIRECT_URI):
                    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
                    assert query["state"] == ["e2e-state"]
                    return query["code"][0]
                r = browser.get(target, allow_redirects=False, timeout=10)
                continue
            assert r.status_code == 200, r.text
            [form] = Forms(r.text).forms           # the login page, then the consent page
            fields = form["fields"]
            if "login" in fields:
                fields.update(login="alice", password="anything")
            r = browser.post(urllib.parse.urljoin(r.url, form["action"]), data=fields,
                             allow_redirects=False, timeout=10)
        raise AssertionError("no code after ten steps")


def test_code_from_a_real_provider_is_exchanged_once(provider, make_service):
    issuer, certs = provider
    code = authorization_code(issuer, certs.ca)
    svc = make_service(env={
        "OAUTH_CLIENT_ID": CLIENT_ID, "OAUTH_CLIENT_SECRET": CLIENT_SECRET,
        "OAUTH_TOKEN_URL": issuer + TOKEN_PATH, "SSL_CERT_FILE": str(certs.ca),
        "SSL_CERT_DIR": "", "HTTPS_PROXY": "", "https_proxy": ""})
    svc.remember_secret(CLIENT_SECRET)
    svc.start()

    r = requests.get(f"{BASE}/oauth/redirect", params={"code": code}, timeout=30)
    assert r.status_code == 200, r.content
    assert_never_cached(r)
    token = r.json()
    assert isinstance(token, str) and token
    svc.remember_secret(token)

    # The provider itself vouches for the token.
    info = requests.post(f"{issuer}/token/introspection", verify=str(certs.ca), timeout=10, data={
        "token": token, "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET}).json()
    assert info["active"] is True and info["client_id"] == CLIENT_ID and info["sub"] == "alice"

    again = requests.get(f"{BASE}/oauth/redirect", params={"code": code}, timeout=30)
    assert again.status_code == 502
    assert_never_cached(again)
    assert "invalid_grant" in again.json()["error"]
    out = svc.wait_output(b"response Status: 400 Bad Request\n", stream="stdout")
    assert b"response Status: 200 OK\n" in out
