"""UCSPI mode: one connection on standard input and output, under ucspi-tcp's
tcpserver and over plain pipes."""
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from certs import Chain
from conftest import binary, clean_env, free_port

OFFLINE = ("-pypi", f"http://127.0.0.1:{free_port()}/simple/", "-pypi-json", "")
FILE = b"release bytes over ucspi\n"
GET = b"GET /simple/pkg/pkg-1.0.tar.gz HTTP/1.1\r\nHost: t\r\n\r\n"
UCSPI_VARS = ("TCPLOCALIP", "TCPLOCALPORT", "TCPREMOTEIP", "TCPREMOTEPORT")


@pytest.fixture
def tree(root):
    (root / "pkg").mkdir()
    (root / "pkg" / "pkg-1.0.tar.gz").write_bytes(FILE)
    return root


def ucspi_env(**vars):
    env = clean_env()
    for k in UCSPI_VARS:
        env.pop(k, None)
    env.update(vars)
    return env


def run_piped(root, data, *args, env=None, timeout=20):
    return subprocess.run([binary(), "-ucspi", *OFFLINE, *args, str(root)], input=data, capture_output=True,
                          timeout=timeout, env=env or ucspi_env())


def split_response(out):
    head, _, body = out.partition(b"\r\n\r\n")
    return head.decode(), body


@pytest.mark.parametrize("env, addr", [
    ({"TCPREMOTEIP": "::1", "TCPREMOTEPORT": "5000", "TCPLOCALIP": "::1", "TCPLOCALPORT": "80"}, "::1:5000"),
    ({"TCPREMOTEIP": "192.0.2.9", "TCPREMOTEPORT": "40001"}, "192.0.2.9:40001"),
    ({}, ":"),
])
def test_pipes_one_request_whole_response_exit_0(tree, env, addr):
    p = run_piped(tree, GET, env=ucspi_env(**env))
    assert p.returncode == 0, p.stderr
    head, body = split_response(p.stdout)
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    assert "\r\nConnection: close\r\n" in head + "\r\n"
    assert f"\r\nContent-Length: {len(FILE)}" in head
    assert body == FILE  # the log is not on standard output
    log = p.stderr.decode()
    assert re.search(rf"^router\.cpp:\d+: {re.escape(addr)} get pkg-1\.0\.tar\.gz$", log, re.M), log
    assert "ready:" not in log


def test_pipes_keep_alive_is_off(tree):
    p = run_piped(tree, GET + GET)
    assert p.returncode == 0
    assert p.stdout.count(b"HTTP/1.1 ") == 1 and p.stdout.endswith(FILE)


def test_pipes_open_input_still_ends_after_the_response(tree):
    proc = subprocess.Popen([binary(), "-ucspi", *OFFLINE, str(tree)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ucspi_env())
    try:
        proc.stdin.write(GET)
        proc.stdin.flush()  # and keep it open, as a client that waits would
        out = proc.stdout.read()
        assert out.endswith(FILE)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.stdin.close()
        proc.wait()


def test_sigterm_ends_at_once_by_default_action(tree):
    proc = subprocess.Popen([binary(), "-ucspi", *OFFLINE, str(tree)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ucspi_env())
    time.sleep(0.5)
    proc.send_signal(signal.SIGTERM)
    try:
        assert proc.wait(timeout=10) == -signal.SIGTERM
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.stdin.close()
        proc.wait()
    assert b"shutting down" not in proc.stderr.read()


def test_tls_options_are_paired_but_unused(tree, tmp_path):
    chain = Chain(tmp_path / "ca")
    p = run_piped(tree, GET, "-tls-cert", str(chain.cert), "-tls-key", str(chain.key))
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith(b"HTTP/1.1 200 OK\r\n") and p.stdout.endswith(FILE)
    p = run_piped(tree, GET, "-tls-cert", str(chain.cert))
    assert p.returncode == 1
    assert b"Both -tls-cert and -tls-key are required" in p.stderr
    assert p.stdout == b""


class TCPServer:
    """ucspi-tcp's tcpserver on a loopback port, running tarnwick -ucspi per connection."""

    def __init__(self, root, tmp_path, *args):
        if not shutil.which("tcpserver"):
            pytest.skip("no tcpserver (ucspi-tcp)")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.logpath = tmp_path / "ucspi.log"
        self.logfile = open(self.logpath, "wb")
        cmd = ["tcpserver", "-q", "127.0.0.1", str(self.port), binary(), "-ucspi", *OFFLINE, *args, str(root)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.logfile, env=ucspi_env())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                # A probe is a connection too: tcpserver starts a child that sees EOF at once.
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("tcpserver did not start")

    def log(self):
        self.logfile.flush()
        return self.logpath.read_text(errors="replace")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.logfile.close()


@pytest.fixture
def tcpserver(tree, tmp_path):
    srv = TCPServer(tree, tmp_path)
    yield srv
    srv.stop()


def test_tcpserver_sequential_curl_requests(tcpserver):
    ports = []
    for _ in range(4):
        p = subprocess.run(["curl", "-sS", "-D", "-", "--noproxy", "*",
                            f"{tcpserver.url}/simple/pkg/pkg-1.0.tar.gz", "-w", "\n%{local_port}"],
                           capture_output=True, timeout=30, env=clean_env())
        assert p.returncode == 0, p.stderr
        out, _, port = p.stdout.rpartition(b"\n")
        head, body = split_response(out)
        assert head.startswith("HTTP/1.1 200 OK\r\n")
        assert "\r\nConnection: close\r\n" in head + "\r\n"
        assert body == FILE
        ports.append(port.decode())
    # Each child logs its own client as tcpserver reports it.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and tcpserver.log().count(" get ") < 4:
        time.sleep(0.05)
    logged = re.findall(r"^router\.cpp:\d+: 127\.0\.0\.1:(\d+) get pkg-1\.0\.tar\.gz$", tcpserver.log(), re.M)
    assert sorted(logged) == sorted(ports)


def test_tcpserver_pip_installs(root, tmp_path):
    from piptree import make_tree, make_venv, pip_install
    name, version = make_tree(root)
    srv = TCPServer(root, tmp_path)
    try:
        venv = make_venv(tmp_path / "venv")
        r = pip_install(venv, f"{srv.url}/norefresh/", f"{name}=={version}")
    finally:
        srv.stop()
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"Successfully installed {name}-{version}" in r.stdout
