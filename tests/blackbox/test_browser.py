"""The index page in headless chromium, driven by tests/browser/index-page.mjs; and the page's
checks of an id_token that a test endpoint, playing the authorization server, crafts wrong."""
import base64
import hashlib
import json
import os
import secrets
import time
import urllib.parse

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa

from common import exchange_settings, run_browser_script
from conftest import BASE
from token_endpoint import TOKEN_PATH, Reply, json_reply

SECRET = "browser-test-secret-7f3a"


def test_index_page_in_chromium(service, tmp_path):
    service.remember_secret(SECRET)
    # The screenshot goes beside the test's other files; SCREENSHOT=docs/index-page.png refreshes
    # the README's picture.
    run_browser_script("index-page.mjs", service, INDEX_BASE=BASE, TEST_SECRET=SECRET,
                       SCREENSHOT=os.environ.get("SCREENSHOT", str(tmp_path / "index-page.png")))


def half_hash(text):
    """at_hash of an RS256 id_token: the left half of the SHA-256 of `text`, in base64url."""
    digest = hashlib.sha256(text.encode()).digest()
    return base64.urlsafe_b64encode(digest[:16]).rstrip(b"=").decode()


def test_the_page_catches_a_replayed_nonce_and_a_wrong_at_hash(make_service, certs, endpoint):
    """The endpoint signs a user in at once and answers the trade with an id_token properly signed,
    for the right issuer and client, whose nonce is not the one sent and whose at_hash belongs to
    another access token: the page names exactly those two. The trade carried the code_verifier
    of the link's code_challenge, from the page's flow cookie."""
    client_id, client_secret = "voq-crafted-clnt", "CraftedSecret016"
    issuer = f"https://127.0.0.1:{endpoint.port}"
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    jwk = {**json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(key.public_key())), "kid": "crafted-1", "use": "sig"}
    asked = {}       # code -> the authorization request's parameters
    issued = []      # the token replies sent
    cors = [("Access-Control-Allow-Origin", "*")]

    def reply(rec):
        url = urllib.parse.urlsplit(rec.path)
        if url.path == "/.well-known/openid-configuration":
            return json_reply({"issuer": issuer, "authorization_endpoint": f"{issuer}/auth",
                               "token_endpoint": issuer + TOKEN_PATH, "jwks_uri": f"{issuer}/jwks",
                               "userinfo_endpoint": f"{issuer}/me", "code_challenge_methods_supported": ["S256"],
                               "scopes_supported": ["openid"]}, headers=cors)
        if url.path == "/jwks":
            return json_reply({"keys": [jwk]}, headers=cors)
        if url.path == "/auth":
            query = dict(urllib.parse.parse_qsl(url.query))
            code = secrets.token_urlsafe(16)
            asked[code] = query
            landing = query["redirect_uri"] + "?" + urllib.parse.urlencode(
                {"code": code, "state": query["state"], "iss": issuer})
            return Reply(302, b"", [("Location", landing)])
        if rec.method == "POST" and url.path == TOKEN_PATH:
            form = dict(urllib.parse.parse_qsl(rec.body.decode()))
            query = asked[form["code"]]
            now = int(time.time())
            access_token = secrets.token_urlsafe(24)
            id_token = jwt.encode({"iss": issuer, "sub": "crafted-user", "aud": client_id, "iat": now, "exp": now + 300,
                                   "nonce": query["nonce"] + "-replayed", "at_hash": half_hash("another access token")},
                                  key, algorithm="RS256", headers={"kid": "crafted-1"})
            sent = {"access_token": access_token, "token_type": "Bearer", "expires_in": 300, "scope": "openid",
                    "id_token": id_token}
            issued.append(sent)
            return json_reply(sent)
        return Reply(404)

    endpoint.reply = reply
    svc = make_service(env=exchange_settings(endpoint.url(), certs.ca, client_secret, client_id))
    svc.remember_secret(client_secret)
    svc.start()
    run_browser_script("code-flow.mjs", svc, MODE="crafted", ISSUER=issuer, CLIENT_ID=client_id,
                       INDEX_BASE="http://localhost:8080")
    for sent in issued:
        svc.remember_secret(sent["access_token"])
        svc.remember_secret(sent["id_token"])

    [trade] = [r for r in endpoint.requests if r.method == "POST"]
    form = dict(urllib.parse.parse_qsl(trade.body.decode()))
    query = asked[form["code"]]
    challenge = base64.urlsafe_b64encode(hashlib.sha256(form["code_verifier"].encode()).digest()).rstrip(b"=")
    assert (query["code_challenge_method"], query["code_challenge"]) == ("S256", challenge.decode())
    assert sorted(form) == ["client_id", "client_secret", "code", "code_verifier", "grant_type", "redirect_uri"]
