"""Shared fixtures: start the real binary on a loopback port and stop it by PID."""
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = REPO.parent / "shared" / "fixtures" / "pypi"


def binary():
    path = os.environ.get("TARNWICK_BIN") or str(REPO / "build-test" / "tarnwick")
    if not os.path.exists(path):
        pytest.skip(f"no binary at {path}")
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(extra=None):
    """The environment without the variables that point clients elsewhere."""
    env = dict(os.environ)
    for k in ("PIP_FIND_LINKS", "PIP_CERT", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "PIP_INDEX_URL",
              "PIP_EXTRA_INDEX_URL", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(k, None)
    env["TARNWICK_NO_SYNC"] = "1"
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    if extra:
        env.update(extra)
    return env


def make_venv(d):
    """A fresh venv made by Debian's own python3, so that it gets Debian's pip."""
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(d)], check=True, env=clean_env(), timeout=300)
    return d


class Server:
    def __init__(self, root, args=(), env=None, ready=True, bind="127.0.0.1:{port}"):
        self.root = pathlib.Path(root)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.logpath = self.root.parent / f"tarnwick-{self.port}.log"
        self.logfile = open(self.logpath, "wb")
        cmd = [binary(), "-bind", bind.format(port=self.port), *args, str(self.root)]
        self.proc = subprocess.Popen(cmd, stdout=self.logfile, stderr=subprocess.STDOUT,
                                     env=clean_env(env))
        if ready:
            self.wait_ready()

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}:\n{self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start listening:\n" + self.log())

    def log(self):
        self.logfile.flush()
        return self.logpath.read_text(errors="replace")

    def stop(self, timeout=70):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.logfile.close()
        return self.proc.returncode


def run_binary(*args, timeout=30, env=None):
    """Runs the binary to completion (one-shot modes, start-up failures)."""
    return subprocess.run([binary(), *args], capture_output=True, text=True, timeout=timeout,
                          env=clean_env(env))


@pytest.fixture
def root(tmp_path):
    r = tmp_path / "packages"
    r.mkdir()
    return r


@pytest.fixture
def start_server():
    started = []

    def start(root, *args, env=None, ready=True, bind="127.0.0.1:{port}"):
        s = Server(root, args, env=env, ready=ready, bind=bind)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
