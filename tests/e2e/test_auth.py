"""Request authentication under load: the 401 challenge, the verifier budget
and its queue, and absent logins that cost what present ones do."""
import base64
import concurrent.futures
import hashlib
import http.client
import os
import shutil
import statistics
import subprocess
import time

import pytest

CHALLENGE = 'Basic realm="Tarnwick", charset="UTF-8"'


def argon2i_verifier(password, m_log2, t):
    """A verifier made by Debian's argon2 tool, one lane."""
    if not shutil.which("argon2"):
        pytest.skip("no argon2 tool")
    out = subprocess.run(["argon2", "somesalt", "-i", "-m", str(m_log2), "-t", str(t), "-p", "1", "-e"],
                         input=password.encode(), capture_output=True, check=True, timeout=60)
    return out.stdout.decode().strip()


def sha256_verifier(password):
    return "$sha256$" + hashlib.sha256(password.encode()).hexdigest()


def request(server, method="GET", path="/simple/", auth=None, timeout=60):
    """(status, headers, body, seconds) of one request on its own connection."""
    headers = {}
    if auth:
        headers["Authorization"] = "Basic " + base64.b64encode(f"{auth[0]}:{auth[1]}".encode()).decode()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    try:
        start = time.monotonic()
        conn.request(method, path, body=b"" if method == "POST" else None, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, resp.headers, body, time.monotonic() - start
    finally:
        conn.close()


def serve_with_users(tmp_path, root, start_server, lines, *args):
    fifo = tmp_path / "passwd.fifo"
    os.mkfifo(fifo)
    server = start_server(root, "-passwd", str(fifo), *args)
    with open(fifo, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    deadline = time.monotonic() + 20
    want = [f"adding password for: {line.split(':')[0]}" for line in lines]
    while not all(w in server.log() for w in want):
        assert time.monotonic() < deadline, server.log()
        time.sleep(0.02)
    return server


def test_every_401_carries_the_challenge(tmp_path, root, start_server):
    server = serve_with_users(tmp_path, root, start_server, [f"alice:{sha256_verifier('pw')}"])
    cases = [
        ("wrong password", "GET", ("alice", "nope"), b"unauthenticated\n"),
        ("absent login", "GET", ("bob", "pw"), b"unauthenticated\n"),
        ("upload without credentials", "POST", None, b"unauthorised\n"),
    ]
    for what, method, auth, body in cases:
        status, headers, got, _ = request(server, method, auth=auth)
        assert (status, got) == (401, body), what
        assert headers.get_all("WWW-Authenticate") == [CHALLENGE], what
    status, headers, _, _ = request(server, auth=("alice", "pw"))
    assert status == 200 and "WWW-Authenticate" not in headers
    log = server.log()
    assert "unauthenticated alice\n" in log and "unauthenticated bob\n" in log


def concurrently(n, fn):
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        return list(pool.map(lambda _: fn(), range(n)))


def test_budget_serialises_checks_and_queue_overflow_gets_503(tmp_path, root, start_server):
    # A 1 MiB verifier against a 1 MiB budget: one check at a time.
    verifier = argon2i_verifier("pw", 10, 2)
    server = serve_with_users(tmp_path, root, start_server, [f"alice:{verifier}"], "-auth-memory", "1")
    one = min(request(server, auth=("alice", "nope"))[3] for _ in range(3))

    start = time.monotonic()
    results = concurrently(6, lambda: request(server, auth=("alice", "nope")))
    elapsed = time.monotonic() - start
    assert [r[0] for r in results] == [401] * 6
    assert elapsed > 4 * one, f"6 checks took {elapsed:.3f}s, one {one:.3f}s: not serialised"

    # An anonymous request needs no check and does not queue.
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        flood = pool.submit(concurrently, 90, lambda: request(server, auth=("alice", "nope")))
        time.sleep(3 * one)
        status, _, _, anon = request(server)
        results = flood.result()
    assert status == 200 and anon < max(one, 0.1), f"anonymous request took {anon:.3f}s"
    statuses = [r[0] for r in results]
    assert set(statuses) == {401, 503}, statuses
    assert statuses.count(401) >= 65  # one running and 64 waiting at the least
    busy = next(r for r in results if r[0] == 503)
    assert busy[2] == b"too many password checks waiting\n"
    assert busy[1]["Retry-After"] == "1"
    assert "error 127.0.0.1:" in server.log() and " auth alice too many password checks waiting" in server.log()


def test_absent_login_costs_what_a_present_one_does(tmp_path, root, start_server):
    lines = [f"alice:{argon2i_verifier('pw', 11, 2)}", f"carol:{sha256_verifier('pw')}"]
    server = serve_with_users(tmp_path, root, start_server, lines)
    known, absent = [], []
    for _ in range(7):
        known.append(request(server, auth=("alice", "nope"))[3])
        absent.append(request(server, auth=("nobody", "nope"))[3])
    ratio = statistics.median(absent) / statistics.median(known)
    assert 0.7 < ratio < 1.4, (known, absent)
