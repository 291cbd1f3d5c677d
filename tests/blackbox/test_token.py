"""POST /test: test tokens checked with an independent JWT library and rebuilt byte for byte."""
import hashlib
import hmac
import json
import re
import time

import jwt
import pytest
import requests

from common import (FIELD_LIMIT, FORM, FORM_LIMIT, FORM_TOO_LARGE, PART_LIMIT, ROLES, b64url, decode_token,
                    unb64url, unverified_claims)
from conftest import BASE
from rawhttp import Connection, request

HEADER_SEGMENT = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"  # {"alg":"HS256","typ":"JWT"}
KEY = "key-7f3q-test"  # long enough that it cannot turn up in the console by chance


@pytest.fixture(autouse=True)
def key_never_shown(service):
    service.remember_secret(KEY)


def expected_token(sub_json, ide_json, partner_json, exp, secret):
    claims = ('{"sub":%s,"idEntreprise":%s,"voqPartnerId":%s,"roles":%s,"exp":%d}'
              % (sub_json, ide_json, partner_json, json.dumps(ROLES, separators=(",", ":")), exp))
    signing_input = HEADER_SEGMENT + "." + b64url(claims.encode())
    signature = hmac.new(secret, signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64url(signature)


def mint(data=b"", query="", content_type=FORM, headers=None):
    h = {"Content-Type": content_type} if content_type else {}
    h.update(headers or {})
    reply = requests.post(f"{BASE}/test{'?' + query if query else ''}", data=data, headers=h, timeout=30)
    return reply


def token_of(reply):
    assert reply.status_code == 200
    assert reply.headers["Content-Type"] == "application/json"
    assert reply.content.startswith(b'"') and reply.content.endswith(b'"\n')
    return json.loads(reply.content)


def exp_of(token):
    return unverified_claims(token)["exp"]


def test_token_verifies_and_is_exactly_predictable(service):
    service.remember_secret("s3cr3t-key")
    before = int(time.time())
    token = token_of(mint(b"sub=alice&id_entreprise=acme&voqPartnerId=p-1&secret=s3cr3t-key"))
    after = int(time.time())
    service.remember_secret(token)

    claims = decode_token(token, "s3cr3t-key")
    assert claims == {"sub": "alice", "idEntreprise": "acme", "voqPartnerId": "p-1", "roles": ROLES,
                      "exp": claims["exp"]}
    assert before + 18000 <= claims["exp"] <= after + 18000
    assert jwt.get_unverified_header(token) == {"alg": "HS256", "typ": "JWT"}
    assert token == expected_token('"alice"', '"acme"', '"p-1"', claims["exp"], b"s3cr3t-key")
    with pytest.raises(jwt.InvalidSignatureError):
        decode_token(token, "another-key")


def test_empty_body_gives_empty_claims_signed_with_the_empty_key(service):
    token = token_of(mint(b"", content_type=None))
    assert token == expected_token('""', '""', '""', exp_of(token), b"")


def test_same_fields_in_the_same_second_give_the_same_token(service):
    body = b"sub=a&secret=" + KEY.encode()
    service.remember_secret(KEY)
    for _ in range(5):
        first, second = token_of(mint(body)), token_of(mint(body))
        if exp_of(first) == exp_of(second):
            break
    assert first == second
    time.sleep(1.05)
    assert exp_of(token_of(mint(body))) > exp_of(first)


# sub as sent (percent-encoded in the body) and as it must stand in the claims JSON
SUBS = [
    ("plain", "alice", '"alice"'),
    ("quote and backslash", "a%22b%5Cc", r'"a\"b\\c"'),
    ("line breaks and tab", "a%0Ab%0Dc%09d", r'"a\nb\rc\td"'),
    ("other control bytes", "%00%01%1F%7F", '"\\u0000\\u0001\\u001f\x7f"'),
    ("html characters", "%3Cscript%3E%26", r'"\u003cscript\u003e\u0026"'),
    ("line and paragraph separators", "%E2%80%A8%E2%80%A9", r'"\u2028\u2029"'),
    ("multi-byte UTF-8", "%C3%A9t%C3%A9+%F0%9F%94%91", '"\u00e9t\u00e9 \U0001f511"'),
    ("invalid UTF-8", "a%FFb%80", r'"a\ufffdb\ufffd"'),
    ("truncated sequence", "%E2%82", r'"\ufffd\ufffd"'),
]


@pytest.mark.parametrize("sent,as_json", [s[1:] for s in SUBS], ids=[s[0] for s in SUBS])
def test_sub_goes_through_the_json_form(service, sent, as_json):
    token = token_of(mint(("sub=" + sent + "&secret=" + KEY).encode()))
    claims_text = unb64url(token.split(".")[1]).decode("utf-8")
    assert claims_text.startswith('{"sub":' + as_json + ',"idEntreprise":""')
    assert token == expected_token(as_json, '""', '""', exp_of(token), KEY.encode())


def test_body_comes_before_query_and_first_value_wins(service):
    token = token_of(mint(b"sub=body&sub=second&secret=" + KEY.encode(),
                          query="sub=query&id_entreprise=from-query&voqPartnerId=q1&voqPartnerId=q2"))
    claims = decode_token(token, KEY)
    assert (claims["sub"], claims["idEntreprise"], claims["voqPartnerId"]) == ("body", "from-query", "q1")


def test_fields_from_the_query_alone(service):
    service.remember_secret("query-secret")
    token = token_of(mint(b"", query="sub=q&secret=query-secret", content_type=None))
    assert decode_token(token, "query-secret")["sub"] == "q"
    service.wait_output(b"[POST] /test?sub=q&secret=REDACTED\n")


def test_multipart_text_fields_are_read_and_files_ignored(service):
    files = {"sub": (None, "multi part"), "id_entreprise": (None, "acme"),
             "voqPartnerId": ("upload.txt", b"not a field", "text/plain"), "secret": (None, "mp-secret")}
    service.remember_secret("mp-secret")
    reply = requests.post(f"{BASE}/test?voqPartnerId=from-query", files=files, timeout=10)
    claims = decode_token(token_of(reply), "mp-secret")
    assert (claims["sub"], claims["idEntreprise"], claims["voqPartnerId"]) == ("multi part", "acme", "from-query")


def test_url_encoded_body_at_10_mib_is_read(service):
    head = b"sub=from-body&secret=" + KEY.encode() + b"&pad="
    at_limit = head + b"x" * (FORM_LIMIT - len(head))
    claims = decode_token(token_of(mint(at_limit, query="sub=from-query")), KEY)
    assert claims["sub"] == "from-body"


def multipart_body(*parts, end=b"--b--\r\n"):
    return b"".join(b'--b\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % p for p in parts) + end


MULTIPART = "multipart/form-data; boundary=b"
MANY = b"&".join([b"f=1"] * (FIELD_LIMIT + 1))

# id: (body, content type, query, status, error); status 200: a token, from what the form holds
FORM_CASES = {
    "escape in a body value": (b"sub=a&secret=fifty%off", FORM, "", 400,
                               'form body: field "secret" has an invalid escape'),
    "escape in a query value": (b"sub=a&secret=k", FORM, "secret=fifty%off", 400,
                                'query string: field "secret" has an invalid escape'),
    "lone % in the query alone": (b"", None, "sub=q&secret=%", 400,
                                  'query string: field "secret" has an invalid escape'),
    "escape in a name": (b"s%zzub=a", FORM, "", 400, "form body: a field name has an invalid escape"),
    "';' in a body value": (b"sub=a;b&secret=k", FORM, "", 400, "form body: field \"sub\" holds a ';'"),
    "';' in a query name": (b"sub=a", FORM, "voqPartnerId;=x", 400, "query string: a field name holds a ';'"),
    "query broken, body fine": (b"sub=ok&secret=k", FORM, "x=%g0", 400,
                                'query string: field "x" has an invalid escape'),
    "10,001 body fields": (MANY, FORM, "", 413, f"form body: more than {FIELD_LIMIT} fields"),
    "10,001 query fields": (b"", FORM, MANY.decode(), 413, f"query string: more than {FIELD_LIMIT} fields"),
    "multipart without boundary": (b"--b--\r\n", "multipart/form-data", "", 400, "multipart body: no boundary"),
    "multipart cut short": (multipart_body((b"sub", b"a"), end=b"--b\r\nContent-Disposition: form-data; "
                                           b'name="secret"\r\n\r\nsec'), MULTIPART, "", 400,
                            'multipart body: cut short in field "secret"'),
    "multipart empty": (b"", MULTIPART, "", 400, "multipart body: cut short"),
    "multipart part header": (b"--b\r\nContent-Disposition: attachment\r\n\r\nx\r\n--b--\r\n", MULTIPART,
                              "", 400, "multipart body: malformed part header"),
    "multipart 1001 parts": (multipart_body(*[(b"f", b"1")] * (PART_LIMIT + 1)), MULTIPART, "", 413,
                             f"multipart body: more than {PART_LIMIT} parts"),
    "repeated parameter": (b"sub=a&secret=k", FORM + "; a=1; a=2", "", 400, "form body: unreadable Content-Type"),
    "parameter without a value": (b"sub=a", FORM + "; charset", "", 400, "form body: unreadable Content-Type"),
    "parameter without a name": (b"sub=a", FORM + "; =utf-8", "", 400, "form body: unreadable Content-Type"),
    "two boundaries": (multipart_body((b"sub", b"m")), MULTIPART + "; boundary=c", "", 400,
                       "form body: unreadable Content-Type"),
    "unreadable, empty body": (b"", MULTIPART + "; boundary", "", 400, "form body: unreadable Content-Type"),
    # Forms that read whole, and bodies that are no form, keep to what they always gave.
    "empty pieces": (b"&&sub=ok&", FORM, "&id_entreprise=q&", 200, ("ok", "q")),
    "text body not read": (b"sub=a&secret=fifty%off", "text/plain", "sub=q", 200, ("q", "")),
    "unreadable text type not read": (b"sub=a", "text/plain; a=1; a=2", "sub=q", 200, ("q", "")),
    "multipart with a file": (multipart_body((b"sub", b"m")), MULTIPART, "id_entreprise=q", 200, ("m", "q")),
}


@pytest.mark.parametrize("case", FORM_CASES)
def test_form_that_cannot_be_read_whole_is_refused(service, case):
    body, content_type, query, status, expect = FORM_CASES[case]
    # Sent raw: an ordinary client would mend the query's escapes.
    reply = request(f"POST /test{'?' + query if query else ''} HTTP/1.1\r\nHost: x\r\n".encode()
                    + (f"Content-Type: {content_type}\r\n".encode() if content_type else b"")
                    + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    assert reply.status == status, reply.body[:200]
    assert reply.header("Content-Type") == "application/json"
    if status == 200:
        claims = decode_token(json.loads(reply.body), "")
        assert (claims["sub"], claims["idEntreprise"]) == expect
        return
    assert json.loads(reply.body) == {"error": expect}
    # Refused before anything is traced, but logged as every request is.
    service.wait_output(b"[POST] /test")
    service.wait_quiet()
    assert service.stdout() == b"OAuth VOQ\n"


def test_form_announced_past_its_limit_is_refused_before_its_body(service):
    head = (b"POST /test HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n\r\n" % (FORM_LIMIT + 1))
    chunked_head = (b"POST /test HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    b"Transfer-Encoding: chunked\r\n\r\n")
    mib = b"x" * (1 << 20)
    chunks = b"".join(b"100000\r\n" + mib + b"\r\n" for _ in range(FORM_LIMIT // len(mib))) + b"1\r\nx\r\n"
    # The body never ends: the reply comes as the limit is passed.
    for sent in (head, head.replace(b"Host: x", b"Host: x\r\nExpect: 100-continue"), chunked_head + chunks):
        with Connection(timeout=10) as c:
            c.send(sent)
            reply = c.read_reply()
            assert reply.status == 413, reply.status_line
            assert json.loads(reply.body) == {"error": FORM_TOO_LARGE}
            assert reply.header("Connection") == "close"
            assert c.closed_by_peer()
    service.wait_output(b"[POST] /test\n")
    service.wait_quiet()
    assert service.stderr().count(b" [POST] /test\n") == 3


def test_console_traces(service):
    service.remember_secret("trace-secret")
    mint(b"sub=al+ice&id_entreprise=acme&voqPartnerId=p1&secret=trace-secret")
    mint(b"")
    out = service.wait_output(b"voqPartnerID claims &{", stream="stdout")
    out = service.wait_output(b"false}", stream="stdout") if out.count(b"false}") < 2 else out
    service.wait_quiet()
    out = service.stdout()
    pattern = (rb"OAuth VOQ\nsub\nsub al iceidEntreprise acmevoqPartnerID p1"
               rb"claims &\{al ice acme p1 \[VOQ_PORTAIL_CABINET E_RELEVE_ADM_GEST E_DOSSIER_GEST E_ENQUETE_GEST\] "
               rb"\{ (\d+)  0  0 \}\}"
               rb"token &\{ 0x[0-9a-f]+ map\[alg:HS256 typ:JWT\] 0x[0-9a-f]+  false\}"
               rb"sub\nsub idEntreprise voqPartnerID "
               rb"claims &\{   \[VOQ_PORTAIL_CABINET E_RELEVE_ADM_GEST E_DOSSIER_GEST E_ENQUETE_GEST\] "
               rb"\{ (\d+)  0  0 \}\}"
               rb"token &\{ 0x[0-9a-f]+ map\[alg:HS256 typ:JWT\] 0x[0-9a-f]+  false\}")
    assert re.fullmatch(pattern, out), out


def test_secret_in_query_is_redacted_in_the_log(service):
    service.remember_secret("q-secret-1")
    service.remember_secret("q-secret-2")
    # Sent raw: an ordinary client would unescape the %65 before sending.
    reply = request(b"POST /test?sub=a&secret=q-secret-1&s%65cret=q-secret-2 HTTP/1.1\r\nHost: x\r\n"
                    b"Content-Length: 0\r\n\r\n")
    service.remember_secret(json.loads(reply.body))
    err = service.wait_output(b"[POST] /test?")
    assert b"[POST] /test?sub=a&secret=REDACTED&s%65cret=REDACTED\n" in err


def test_concurrent_traces_keep_each_piece_whole(service):
    import concurrent.futures
    subs = [f"user{i:03d}" for i in range(60)]
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        tokens = list(pool.map(lambda s: token_of(mint(f"sub={s}&secret={KEY}".encode())), subs))
    assert [decode_token(t, KEY)["sub"] for t in tokens] == subs
    service.wait_quiet()
    out = service.stdout().decode()
    for s in subs:
        assert out.count(f"sub {s}") == 1
        assert out.count(f"claims &{{{s}  ") == 1
