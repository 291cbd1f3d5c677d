"""Black-box fixtures: start the real binary in a scratch directory and talk to it on port 8080.

Every test that starts the service registers the secrets and tokens it used; when the test ends,
the fixture checks that none of them appears in what the service wrote to standard output or
standard error. `certs` and `endpoint` give the code-exchange tests a throwaway CA and a local HTTPS
token endpoint. Constants and helpers that are not fixtures live in common.py.
"""
import os
import pathlib
import shutil
import socket
import subprocess
import time
import uuid

import pytest

from token_endpoint import TOKEN_PATH, Certificates, TokenEndpoint

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROVIDER_DIR = ROOT / "tests" / "e2e-oidc"
# The one client the test authorization server knows.
E2E_CLIENT_ID = "voq-e2e-client-a"
E2E_CLIENT_SECRET = "E2eSecret0123456"
BINARY = pathlib.Path(os.environ.get("OAUTH_VOQ_BIN", ROOT / "build" / "oauth-voq"))
PORT = 8080
BASE = f"http://127.0.0.1:{PORT}"


def port_open(port=PORT, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


class Service:
    """One run of the service binary, its console captured to files."""

    def __init__(self, workdir, env=None, template=True, preexec=None):
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        if template is True and not (self.workdir / "template").exists():
            shutil.copytree(ROOT / "template", self.workdir / "template")
        self.env = dict(os.environ)
        for name in ("OAUTH_CLIENT_ID", "OAUTH_CLIENT_SECRET", "OAUTH_REDIRECT_URI", "OAUTH_TOKEN_URL"):
            self.env.pop(name, None)
        self.env.update(env or {})
        self.preexec = preexec
        self.proc = None
        self.secrets = set()
        self.stdout_path = self.workdir / "stdout.txt"
        self.stderr_path = self.workdir / "stderr.txt"

    def start(self, wait=True, args=None):
        self.stdout_file = open(self.stdout_path, "wb")
        self.stderr_file = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            args or [str(BINARY)],
            cwd=self.workdir,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=self.stdout_file,
            stderr=self.stderr_file,
            preexec_fn=self.preexec,
        )
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"service exited with {self.proc.returncode}: {self.stderr()!r}")
            if port_open():
                return
            time.sleep(0.01)
        raise AssertionError("service did not start listening")

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in ("stdout_file", "stderr_file"):
            if hasattr(self, f):
                getattr(self, f).close()

    def stdout(self):
        return self.stdout_path.read_bytes()

    def stderr(self):
        return self.stderr_path.read_bytes()

    def wait_output(self, needle, stream="stderr", timeout=5):
        """Waits until `needle` (bytes) shows in the stream, since output is written asynchronously."""
        deadline = time.monotonic() + timeout
        read = self.stderr if stream == "stderr" else self.stdout
        while time.monotonic() < deadline:
            data = read()
            if needle in data:
                return data
            time.sleep(0.01)
        raise AssertionError(f"{needle!r} not in {stream}: {read()[-2000:]!r}")

    def wait_quiet(self, timeout=10):
        """Sends a marker request (a 404 that only logs its line) and waits until its log line is
        on standard error: what the service wrote before it, on either stream, is then out.
        Returns standard error as it is then."""
        marker = f"/marker?{uuid.uuid4().hex}".encode()
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
            s.sendall(b"GET " + marker + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
        return self.wait_output(b"[GET] " + marker + b"\n", timeout=timeout)

    def remember_secret(self, value):
        """Registers a secret or token that must never appear in the console output."""
        if value:
            self.secrets.add(value.encode() if isinstance(value, str) else value)

    def check_no_secrets(self):
        out, err = self.stdout(), self.stderr()
        for secret in self.secrets:
            assert secret not in out, f"secret {secret[:12]!r}... on standard output"
            assert secret not in err, f"secret {secret[:12]!r}... on standard error"


@pytest.fixture
def make_service(tmp_path):
    """Factory: make_service(env=..., template=...) -> Service, stopped and checked at the end."""
    made = []

    def make(workdir=None, **kwargs):
        svc = Service(workdir or tmp_path / f"run{len(made)}", **kwargs)
        made.append(svc)
        return svc

    yield make
    for svc in made:
        svc.stop()
        svc.check_no_secrets()


@pytest.fixture
def service(make_service):
    """A running service with no exchange settings, in a fresh directory."""
    return make_service().start()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A throwaway CA and a server certificate for loopback, shared by one test file."""
    return Certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def endpoint(certs):
    """A local HTTPS token endpoint that replies as the test tells it."""
    ep = TokenEndpoint(certs)
    yield ep
    ep.close()


@pytest.fixture
def provider(tmp_path, request):
    """A real authorization server (oidc-provider on loopback over HTTPS): (issuer, certs). An
    indirect parameter adds to its environment (OIDC_JWT_ACCESS_TOKENS)."""
    if not (PROVIDER_DIR / "node_modules" / "oidc-provider").is_dir():
        # Reached only under CI (OAUTH_VOQ_CI=1): elsewhere the tests that need it are skipped.
        pytest.fail("oidc-provider is not installed: tests/e2e-oidc/prepare could not install it "
                    "(OAUTH_VOQ_CI=1: CI must run the end-to-end tests)", pytrace=False)
    certs = Certificates(tmp_path / "certs")
    env = dict(os.environ, OIDC_CLIENT_ID=E2E_CLIENT_ID, OIDC_CLIENT_SECRET=E2E_CLIENT_SECRET,
               **getattr(request, "param", {}))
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


@pytest.fixture
def provider_service(provider, make_service):
    """provider_service(redirect_uri=None) -> the service started as the provider's client."""
    issuer, certs = provider

    def start(redirect_uri=None):
        env = {"OAUTH_CLIENT_ID": E2E_CLIENT_ID, "OAUTH_CLIENT_SECRET": E2E_CLIENT_SECRET,
               "OAUTH_TOKEN_URL": issuer + TOKEN_PATH, "SSL_CERT_FILE": str(certs.ca),
               "SSL_CERT_DIR": "", "HTTPS_PROXY": "", "https_proxy": ""}
        if redirect_uri:
            env["OAUTH_REDIRECT_URI"] = redirect_uri
        svc = make_service(env=env)
        svc.remember_secret(E2E_CLIENT_SECRET)
        return svc.start()
    return start
