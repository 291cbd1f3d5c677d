"""POST /test: the expiry counts from the second the request arrived in, read from the precise
clock, also in the first milliseconds after a second turns."""
import json
import time

import requests

from common import FORM, unverified_claims
from conftest import BASE


def exp_of(reply):
    assert reply.status_code == 200
    return unverified_claims(json.loads(reply.content))["exp"]


def test_expiry_right_after_a_second_turns(service):
    # The kernel's coarse clock still reads the second before for a few milliseconds after each
    # turn: requests sent just then tell an expiry taken from it from one taken from the precise
    # clock (which time.time() reads too).
    with requests.Session() as session:
        exp_of(session.post(f"{BASE}/test", data=b"", headers={"Content-Type": FORM}, timeout=5))  # connected
        for _ in range(8):
            time.sleep(1 - time.time() % 1 + 0.0002)
            sent = time.time()
            exp = exp_of(session.post(f"{BASE}/test", data=b"", headers={"Content-Type": FORM}, timeout=5))
            assert int(sent) + 18000 <= exp <= int(time.time()) + 18000, (sent, exp)
