"""Constants and helpers the black-box tests share; the fixtures live in conftest.py."""
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import time

import jwt
import pytest
import requests

from conftest import E2E_CLIENT_ID, E2E_CLIENT_SECRET, PORT, PROVIDER_DIR, ROOT  # noqa: F401 (shared)

MiB = 1 << 20
# The most a request head may hold; one byte more is refused with 431.
HEAD_LIMIT = MiB + 4096
# The most a url-encoded form body may hold, the text a multipart body may carry, and a token
# endpoint's reply.
FORM_LIMIT = 10 * MiB
MULTIPART_LIMIT = 32 * MiB
REPLY_LIMIT = 16 * MiB
# The most fields a form body or a query string may have, and parts a multipart body.
FIELD_LIMIT = 10_000
PART_LIMIT = 1000
# The error a url-encoded body past FORM_LIMIT is refused with.
FORM_TOO_LARGE = f"form body: larger than {FORM_LIMIT} bytes"
# What the service holds for outsiders, all of it together.
BUDGET = 1024 * MiB
# The bytes of a token endpoint's error and error_description that are echoed.
ECHO_LIMIT = 512
FORM = "application/x-www-form-urlencoded"
# The roles every token carries, in the order it carries them.
ROLES = ["VOQ_PORTAIL_CABINET", "E_RELEVE_ADM_GEST", "E_DOSSIER_GEST", "E_ENQUETE_GEST"]
# The date and time that start every log line on standard error.
LOG_PREFIX = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
# Proxy settings blanked, so that a proxy set around the test run never carries the exchange.
NO_PROXIES = {name: "" for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                    "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy")}


def log_messages(stderr):
    """The messages of the log lines in `stderr`, their date and time taken off."""
    return [m.group(1) for m in re.finditer(LOG_PREFIX + rb"(.*)\n", stderr)]


BROWSER_DIR = ROOT / "tests" / "browser"

# CI (.ci/run) sets OAUTH_VOQ_CI=1: there a test whose Node packages could not be installed fails,
# since a skip would let the browser and end-to-end tests go unnoticed; a developer without npm or
# the registry gets a skip that says why.
PACKAGES_REQUIRED = os.environ.get("OAUTH_VOQ_CI") == "1"


def packages_missing(reason):
    """Skips the test for want of its Node packages, or fails it under CI."""
    if PACKAGES_REQUIRED:
        pytest.fail(f"{reason} (OAUTH_VOQ_CI=1: CI must run this test)", pytrace=False)
    pytest.skip(reason)


needs_provider = pytest.mark.skipif(
    not PACKAGES_REQUIRED and not (PROVIDER_DIR / "node_modules" / "oidc-provider").is_dir(),
    reason="oidc-provider is not installed: run tests/e2e-oidc/prepare (needs the npm registry)")


def run_browser_script(script, service, **env):
    """Runs tests/browser/`script` with `env` added to the environment and gives the tokens it
    printed ("token <text>" lines), each registered as a secret the service must never write."""
    if not all((BROWSER_DIR / "node_modules" / p).is_file()
               for p in ("playwright-core/package.json", "axe-core/axe.min.js")):
        packages_missing("tests/browser/node_modules is missing: run tests/browser/prepare (npm ci) "
                         "while the npm registry can be reached")
    node = shutil.which("node")
    assert node, "node not on PATH (scripts/install-deps test installs it)"
    assert shutil.which("chromium") or os.environ.get("CHROMIUM"), \
        "chromium not on PATH (scripts/install-deps test installs it)"
    run = subprocess.run([node, script], cwd=BROWSER_DIR, env=dict(os.environ, **env),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240)
    tokens = [line[len("token "):] for line in run.stdout.splitlines() if line.startswith("token ")]
    for token in tokens:
        service.remember_secret(token)
    assert run.returncode == 0, f"stdout:\n{run.stdout}\nstderr:\n{run.stderr}"
    return tokens


def assert_never_cached(reply):
    """Every reply of /oauth/redirect tells the browser to keep nothing of it, each field once."""
    assert reply.headers.get("Cache-Control") == "no-store", reply.headers
    assert reply.headers.get("Pragma") == "no-cache", reply.headers


def exchange_settings(token_url, ca, client_secret, client_id="voq-client-abcde"):
    """The environment that has the service exchange codes at `token_url`, trusting only `ca`."""
    return {**NO_PROXIES, "OAUTH_CLIENT_ID": client_id, "OAUTH_CLIENT_SECRET": client_secret,
            "OAUTH_TOKEN_URL": token_url, "SSL_CERT_FILE": str(ca)}


def session():
    """A requests session that takes neither proxies nor a CA bundle from the environment."""
    s = requests.Session()
    s.trust_env = False
    return s


def decode_token(token, secret):
    """The claims of an HS256 token, once its signature is checked against `secret`."""
    return jwt.decode(token, secret, algorithms=["HS256"])


# A GET /index as a raw client sends it.
INDEX_REQUEST = f"GET /index HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n".encode()


def post_head(length, content_type=FORM, query=""):
    """The head of a POST /test whose body is `length` bytes."""
    return (f"POST /test{query} HTTP/1.1\r\nHost: localhost:{PORT}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def with_option(name, option):
    """`option` added to the colon-separated options in the environment variable `name`."""
    options = os.environ.get(name, "")
    return {name: f"{options}:{option}" if options else option}


def small_quarantine():
    # AddressSanitizer keeps freed memory in quarantine (256 MiB by default), which would pass for
    # memory held; a small quarantine keeps memory bounds meaningful under it.
    return with_option("ASAN_OPTIONS", "quarantine_size_mb=16")


def status_field(pid, field):
    """A size field (VmRSS, VmHWM...) of /proc/PID/status, in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field}")


def sanitizer_of(pid):
    """"asan" or "tsan" when the process runs under that sanitizer, else None."""
    with open(f"/proc/{pid}/maps") as maps:
        libraries = maps.read()
    return "asan" if "libasan" in libraries else "tsan" if "libtsan" in libraries else None


def b64url(data):
    """Base64url of `data` without padding, as in a token's segments."""
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    """The bytes of one unpadded base64url segment."""
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def unverified_claims(token):
    """The claims a token carries, read without checking its signature."""
    return json.loads(unb64url(token.split(".")[1]))


def reset(sock):
    """Closes with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def descriptors(pid):
    """How many descriptors the process `pid` has open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for(predicate, timeout, what):
    """Waits until `predicate()` holds; fails with `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def read_large_reply(sock):
    """(status, Content-Type, body) of one reply, read into one growing buffer: the raw client's
    buffer, copied at every read, would take minutes over megabytes."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * MiB)
    data = bytearray()
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1 << 20)
        assert chunk, "closed before the head's end"
        data += chunk
    head, _, rest = bytes(data).partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(b":") for line in lines[1:])}
    body = bytearray(rest)
    if fields.get(b"transfer-encoding") == b"chunked":
        while not body.endswith(b"\r\n0\r\n\r\n"):   # one chunk, then the last one
            chunk = sock.recv(1 << 20)
            assert chunk, "closed before the body's end"
            body += chunk
        size, _, rest = bytes(body).partition(b"\r\n")
        body = rest[:int(size, 16)]
    else:
        length = int(fields[b"content-length"])
        while len(body) < length:
            chunk = sock.recv(1 << 20)
            assert chunk, "closed before the body's end"
            body += chunk
    return int(lines[0].split()[1]), fields.get(b"content-type"), bytes(body)
