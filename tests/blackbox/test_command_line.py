"""The command line: --help, -h and --version answer and exit before anything is opened; every
other argument is ignored."""
import re
import socket
import subprocess

import pytest
import requests

from conftest import BASE, BINARY, PORT, ROOT

SETTINGS = ["OAUTH_CLIENT_ID", "OAUTH_CLIENT_SECRET", "OAUTH_REDIRECT_URI", "OAUTH_TOKEN_URL",
            "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
            "NO_PROXY", "no_proxy"]


def project_version():
    return re.search(r"project\(oauth_voq VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--version"], ["ignored", "-h", "--version"]])
def test_help_and_version_open_neither_the_database_nor_the_port(tmp_path, args):
    # Port 8080 is taken: a service that went on to serve would fail to bind and exit with 1, and
    # it would have made auth.db first.
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past earlier tests' TIME_WAIT
        taken.bind(("0.0.0.0", PORT))
        taken.listen(1)
        run = subprocess.run([str(BINARY), *args], cwd=tmp_path, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=10)
    assert run.returncode == 0, run
    assert run.stderr == b""
    assert list(tmp_path.iterdir()) == []
    if args[-1] == "--version" and "-h" not in args:
        assert run.stdout == f"oauth-voq {project_version()}\n".encode()
        return
    text = run.stdout.decode()
    assert text.startswith("oauth-voq: ") and "OAuth VOQ" not in text
    for word in SETTINGS + ["8080", "http://localhost:8080/callback", "auth.db", "template/jwt.html",
                            "GET  /index", "POST /test", "GET  /oauth/redirect", "POST /oauth/refresh",
                            "--version"]:
        assert word in text, word


def test_other_arguments_are_ignored(make_service):
    svc = make_service().start(args=[str(BINARY), "--port", "9999", "-v"])
    assert requests.get(f"{BASE}/index", timeout=5).status_code == 200
    assert svc.stdout().startswith(b"OAuth VOQ\n")
    assert (svc.workdir / "auth.db").exists()
