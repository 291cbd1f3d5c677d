"""End to end: a real authorization server (oidc-provider on loopback over HTTPS) issues a code
through its own login and consent pages, and GET /oauth/redirect trades it for the access token;
the page runs the whole flow there with a client that requires PKCE."""
import html.parser
import urllib.parse

import jwt
import pytest
import requests

from common import (E2E_CLIENT_ID as CLIENT_ID, E2E_CLIENT_SECRET as CLIENT_SECRET, assert_never_cached,
                    needs_provider, run_browser_script)
from conftest import BASE
from token_endpoint import TOKEN_PATH

REDIRECT_URI = "http://localhost:8080/callback"
# The provider's second client: it requires PKCE and gets refresh tokens.
PKCE_CLIENT_ID = "voq-e2e-client-p"
PKCE_CLIENT_SECRET = "E2ePkceSecret012"
PKCE_PROVIDER = {"OIDC_PKCE_CLIENT_ID": PKCE_CLIENT_ID, "OIDC_PKCE_CLIENT_SECRET": PKCE_CLIENT_SECRET}

pytestmark = needs_provider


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


def test_code_from_a_real_provider_is_exchanged_once(provider, provider_service):
    issuer, certs = provider
    code = authorization_code(issuer, certs.ca)
    svc = provider_service()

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


def introspected(issuer, ca, token, client_id=CLIENT_ID, client_secret=CLIENT_SECRET):
    return requests.post(f"{issuer}/token/introspection", verify=str(ca), timeout=10, data={
        "token": token, "client_id": client_id, "client_secret": client_secret}).json()


@pytest.mark.parametrize("provider", [PKCE_PROVIDER], indirect=True)
@pytest.mark.parametrize("landing", ["callback", "oauth-redirect"])
def test_the_page_runs_the_flow_with_pkce(provider, make_service, landing):
    """The page's sign-in window with a client that requires PKCE, landing on /callback (the page
    trades the code) or on /oauth/redirect (the service trades it in the window): forged states and
    iss never reach the token endpoint, the whole reply comes with its id_token checked, Back,
    Reload and a second paste of the landing trade nothing, refresh and userinfo work; see
    tests/browser/code-flow.mjs."""
    issuer, certs = provider
    redirect = f"http://localhost:8080/{'callback' if landing == 'callback' else 'oauth/redirect'}"
    svc = make_service(env={"OAUTH_CLIENT_ID": PKCE_CLIENT_ID, "OAUTH_CLIENT_SECRET": PKCE_CLIENT_SECRET,
                            "OAUTH_TOKEN_URL": issuer + TOKEN_PATH, "OAUTH_REDIRECT_URI": redirect,
                            "SSL_CERT_FILE": str(certs.ca), "SSL_CERT_DIR": "", "HTTPS_PROXY": "", "https_proxy": ""})
    svc.remember_secret(PKCE_CLIENT_SECRET)
    svc.start()
    tokens = run_browser_script("code-flow.mjs", svc, MODE=landing, ISSUER=issuer, CLIENT_ID=PKCE_CLIENT_ID,
                                REDIRECT_URI=redirect, INDEX_BASE="http://localhost:8080")
    # Every token a sign-in gave is still active: no code was traded twice, so the provider revoked
    # nothing (a code used twice has it revoke what the first use gave, RFC 6749, 4.1.2).
    assert len(tokens) == (2 if landing == "callback" else 5), tokens
    for token in tokens:
        info = introspected(issuer, certs.ca, token, PKCE_CLIENT_ID, PKCE_CLIENT_SECRET)
        assert info["active"] is True and info["client_id"] == PKCE_CLIENT_ID and info["sub"] == "alice", info


@pytest.mark.parametrize("provider", [{"OIDC_JWT_ACCESS_TOKENS": "1"}], indirect=True)
def test_a_jwt_access_token_is_decoded_and_checked_with_the_providers_jwks(provider, provider_service):
    issuer, certs = provider
    svc = provider_service()
    [token] = run_browser_script("code-flow.mjs", svc, MODE="jwt", ISSUER=issuer, CLIENT_ID=CLIENT_ID,
                                 INDEX_BASE="http://localhost:8080")
    # PyJWT agrees with the page: the token is signed with a key of the provider's JWKS.
    discovery = requests.get(f"{issuer}/.well-known/openid-configuration", verify=str(certs.ca), timeout=10).json()
    keys = requests.get(discovery["jwks_uri"], verify=str(certs.ca), timeout=10).json()["keys"]
    [key] = [k for k in keys if k.get("kid") == jwt.get_unverified_header(token)["kid"]]
    claims = jwt.decode(token, jwt.PyJWK(key).key, algorithms=["RS256"], audience="https://api.e2e.test")
    assert (claims["sub"], claims["client_id"], claims["iss"]) == ("alice", CLIENT_ID, issuer)
