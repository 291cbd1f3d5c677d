"""GET /oauth/redirect when the authorization server sends the browser back without a code."""
import pytest
import requests

from common import E2E_CLIENT_ID, assert_never_cached, needs_provider, run_browser_script
from conftest import BASE

CASES = [
    ("error and description", "error=access_denied&error_description=the+user+denied",
     b'{"error":"authorization server refused: access_denied (the user denied)"}\n'),
    ("error alone", "error=access_denied",
     b'{"error":"authorization server refused: access_denied"}\n'),
    ("empty description", "error=invalid_scope&error_description=",
     b'{"error":"authorization server refused: invalid_scope"}\n'),
    ("first of repeated", "error=server_error&error=access_denied&state=xyz",
     b'{"error":"authorization server refused: server_error"}\n'),
    ("escaped as JSON", "error=%3Cb%3E&error_description=%22%C3%A9%22+%26+%5C%0A%E2%80%A8%FF",
     b'{"error":"authorization server refused: \\u003cb\\u003e'
     b' (\\"\xc3\xa9\\" \\u0026 \\\\\\n\\u2028\\ufffd)"}\n'),
    ("no error, no code", "state=xyz", b'{"error":"missing code parameter"}\n'),
    ("empty error", "error=&error_description=why", b'{"error":"missing code parameter"}\n'),
    ("description alone", "error_description=why", b'{"error":"missing code parameter"}\n'),
]


@pytest.mark.parametrize("query,body", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refusal_is_reported_in_the_400_reply(service, query, body):
    reply = requests.get(f"{BASE}/oauth/redirect?{query}", timeout=5)
    assert reply.status_code == 400
    assert_never_cached(reply)
    assert reply.headers["Content-Type"] == "application/json"
    assert reply.content == body


def test_a_code_beside_an_error_goes_to_the_exchange(service):
    # Without client settings the exchange itself is refused: the code, not the error, decided.
    reply = requests.get(f"{BASE}/oauth/redirect?error=access_denied&code=abc", timeout=5)
    assert reply.status_code == 500
    assert b"refused" not in reply.content


@needs_provider
def test_the_page_reports_a_sign_in_cancelled_at_the_provider(provider, provider_service):
    issuer, _ = provider
    svc = provider_service()
    assert run_browser_script("code-flow.mjs", svc, MODE="refused", ISSUER=issuer, CLIENT_ID=E2E_CLIENT_ID,
                              INDEX_BASE="http://localhost:8080") == []
    assert b"/oauth/redirect" not in svc.stderr()   # the page sent the refusal nowhere
