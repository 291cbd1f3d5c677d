"""Memory that runs out: the requests that cannot get it fail, the service goes on serving."""
import os
import resource
import socket
import threading

import pytest
import requests

from common import post_head
from conftest import BASE

BODY = 9 << 20          # url-encoded, under the service's limit for one body
CLIENTS = 24            # together far past the room the service is given
ROOM = 48 << 20         # address space allowed beyond what the service has mapped at rest


def vm_size(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def post_large_form(results):
    body = b"sub=a&filler=" + b"x" * BODY
    try:
        with socket.create_connection(("127.0.0.1", 8080), timeout=30) as s:
            s.sendall(post_head(len(body)) + body)
            status = s.recv(64).split(b" ")[1:2]
            results.append(int(status[0]) if status else "closed")
    except OSError as e:
        results.append(type(e).__name__)


def test_allocation_failures_end_only_their_connections(make_service):
    # One malloc arena for all threads: what the service may still map is then the room it has,
    # not the address space each thread's arena has reserved already.
    service = make_service(env={"MALLOC_ARENA_MAX": "1"}).start()
    pid = service.proc.pid
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    if "libasan" in maps or "libtsan" in maps:
        pytest.skip("a sanitizer's allocator ends the process when memory runs out, never throws")
    # A service that has served: each event loop has had a connection.
    for _ in range(2 * len(os.sched_getaffinity(pid))):
        requests.post(f"{BASE}/test", data={"sub": "warm"}, headers={"Connection": "close"},
                      timeout=10)
    limit = vm_size(pid) + ROOM
    resource.prlimit(pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    results = []
    try:
        clients = [threading.Thread(target=post_large_form, args=(results,)) for _ in range(CLIENTS)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(60)
    finally:
        resource.prlimit(pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    assert service.proc.poll() is None, service.stderr()[-2000:]
    assert len(results) == CLIENTS
    assert any(r != 200 for r in results), results      # the limit was reached
    r = requests.post(f"{BASE}/test", data={"sub": "after", "secret": "oom-secret"}, timeout=10)
    service.remember_secret("oom-secret")
    assert r.status_code == 200
