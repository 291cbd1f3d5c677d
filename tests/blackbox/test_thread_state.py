"""Low memory and thread state: glibc ends the process when a thread's variable with a destructor is
first used while memory is short, so every thread makes its own before it serves; and a thread the
system refuses is answered for.

The service runs with thread_state_guard.c preloaded, which ends it the way glibc does whenever a
thread that has begun network I/O first uses such a variable; every kind of work then runs on every
loop thread and on the client's thread.
"""
import concurrent.futures
import os
import pathlib
import resource
import shutil
import subprocess

import pytest

from common import FORM, assert_never_cached, exchange_settings, session, with_option
from conftest import BASE, BINARY
from test_deep_json import AS_ROOT, NOBODY, open_dir  # noqa: F401 (open_dir: the fixture)
from token_endpoint import json_reply

GUARD_SOURCE = pathlib.Path(__file__).with_name("thread_state_guard.c")
CLIENT_SECRET = "Tq4Wm8Ks2Lp6Rx0Z"
TOKEN = "tok-thread-state"
KEY = "key-thread-state-9x"


@pytest.fixture(scope="module")
def guard(tmp_path_factory):
    gcc = shutil.which("gcc")
    assert gcc, "gcc not on PATH (scripts/install-deps test installs it)"
    library = tmp_path_factory.mktemp("guard") / "thread_state_guard.so"
    subprocess.run([gcc, "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", "-o", library,
                    GUARD_SOURCE, "-ldl"], check=True)
    return library


def one_connection():
    """Each kind of work on one kept-alive connection: the replies' statuses, whether the POSTs
    gave tokens, the page's size, and what the code exchange gave."""
    with session() as s:
        posts = [s.post(f"{BASE}/test", data=f"sub=u{i}&id_entreprise=acme&voqPartnerId=p{i}&secret={KEY}",
                        headers={"Content-Type": FORM}, timeout=30) for i in range(2)]
        page = s.get(f"{BASE}/index", timeout=30)
        exchanged = s.get(f"{BASE}/oauth/redirect?code=good", timeout=30)
        failed = s.get(f"{BASE}/oauth/redirect?code=fail", timeout=30)  # logged
        missing = s.get(f"{BASE}/nowhere", timeout=30)
    replies = [*posts, page, exchanged, failed, missing]
    return ([r.status_code for r in replies], all(p.content.startswith(b'"ey') for p in posts),
            len(page.content) > 0, exchanged.content)


def test_no_thread_first_uses_a_thread_variable_while_serving(make_service, certs, endpoint, guard):
    def reply(rec):
        if b"code=fail" in rec.body:
            raise ConnectionError("closed without a reply")
        return json_reply({"access_token": TOKEN})
    endpoint.reply = reply

    # Under AddressSanitizer, whose runtime would otherwise refuse to come after the library.
    asan = with_option("ASAN_OPTIONS", "verify_asan_link_order=0")
    env = {**exchange_settings(endpoint.url(), certs.ca, CLIENT_SECRET), "SSL_CERT_DIR": "",
           "LD_PRELOAD": str(guard), **asan}
    svc = make_service(env=env)
    for secret in (CLIENT_SECRET, KEY, TOKEN):
        svc.remember_secret(secret)
    svc.start()
    # The loops take connections in turn: each gets several of every round.
    connections = 4 * len(os.sched_getaffinity(svc.proc.pid))

    def each_connection_once():
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            futures = [pool.submit(one_connection) for _ in range(connections)]
        try:
            return [f.result() for f in futures]
        except OSError as e:
            pytest.fail(f"{e!r}; the service's standard error ends with "
                        + svc.stderr()[-3000:].decode(errors="replace"))

    statuses = [200, 200, 200, 200, 502, 404]
    token_reply = f'"{TOKEN}"\n'.encode()
    assert each_connection_once() == [(statuses, True, True, token_reply)] * connections
    # A page that cannot be parsed: every loop logs that it cannot render it.
    (svc.workdir / "template" / "jwt.html").write_text("{{#open}} never closed")
    assert each_connection_once() == [(statuses, True, False, token_reply)] * connections

    stderr = svc.wait_quiet()
    assert svc.proc.poll() is None
    assert b"Fatal glibc error" not in stderr
    assert stderr.count(b"[GET] /nowhere\n") == 2 * connections
    # The failed exchange's line names what curl saw, which a closed TLS connection does not fix.
    assert stderr.count(f'Post "{endpoint.url()}": '.encode()) == 2 * connections
    assert stderr.count(b"parse template/jwt.html") == connections


@AS_ROOT
def test_an_exchange_without_a_thread_for_it_is_answered_and_tried_again(open_dir, make_service, certs,
                                                                        endpoint):
    # As nobody, whose threads the system counts: with its limit of threads lowered below what it
    # has, the client's thread, made for the first exchange, cannot be had.
    ca = open_dir / "ca.pem"
    shutil.copy(certs.ca, ca)
    os.chmod(ca, 0o644)
    svc = make_service(workdir=open_dir / "run", env=exchange_settings(endpoint.url(), ca, CLIENT_SECRET))
    os.chmod(svc.workdir, 0o777)
    svc.remember_secret(CLIENT_SECRET)
    svc.start(args=NOBODY + [str(BINARY)])
    # Once a request is answered, the loops' threads are all made (the port opens before).
    assert session().get(f"{BASE}/nothing", timeout=30).status_code == 404
    # Only a process of the same user may change the service's limits without CAP_SYS_RESOURCE.
    def set_limit(soft):
        subprocess.run(NOBODY + ["prlimit", f"--pid={svc.proc.pid}", f"--nproc={soft}:"], check=True)
    soft = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    set_limit(1)
    try:
        refused = [session().get(f"{BASE}/oauth/redirect?code=c{i}", timeout=30) for i in range(2)]
    finally:
        set_limit("unlimited" if soft == resource.RLIM_INFINITY else soft)
    error = (f'Post "{endpoint.url()}": no thread to run the exchange on: '
             "resource temporarily unavailable")
    for r in refused:
        assert (r.status_code, r.headers["Content-Type"], r.json()) == (503, "application/json",
                                                                        {"error": error})
        assert_never_cached(r)
    assert endpoint.requests == []
    # With threads to be had again, the next exchange makes the client's thread.
    exchanged = session().get(f"{BASE}/oauth/redirect?code=after", timeout=30)
    assert (exchanged.status_code, exchanged.content) == (200, b'"default-token"\n')
    assert svc.wait_quiet().count(error.encode() + b"\n") == 2
    assert svc.proc.poll() is None
